// Our peer connection against the real Janus gateway: publish H.264 and Opus (the gateway answers
// "active", so we are the DTLS server), subscribe to our own feed (we answer "active" and are the
// client), and get our frames back intact. Signalling goes over the gateway's HTTP transport.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <random>
#include <thread>

#include "rtc/h264_rtp_depacketizer.h"
#include "rtc/h264_rtp_packetizer.h"
#include "rtc/peer_connection.h"
#include "rtc/pli_handler.h"
#include "rtc/rtcp_nack_responder.h"
#include "rtc/rtcp_receiving_session.h"
#include "rtc/rtcp_sr_reporter.h"
#include "tests/fixtures/janus_gateway.h"

namespace brevanta::rtc {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Sends generated frames from a publisher through the gateway to a subscriber and compares what
// comes back, byte for byte, with what was sent. JanusHttp carries the signalling: the test thread
// and the connections' callbacks both send requests, while events are polled on the test thread
// alone, which also feeds the gateway's candidates to the routed connections. Watch goes the other
// way, from callbacks to the waiting test. For each peer the order is attach, route, set the
// remote description, then remoteDescriptionSet, which releases the candidates held until then.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The gateway's HTTP API: requests, and a long poll that hands trickled candidates to their peer
// connection and keeps every other event.
class JanusHttp {
public:
  explicit JanusHttp(std::string base) : base_(std::move(base)) {}

  // Takes the body by value to add a transaction id to it: t1, t2 and so on. The counter is
  // mutable and atomic because const callers reach it from the connections' callback threads as
  // well as from the test thread.
  json request(const std::string& path, json body, long timeoutMs = 5000) const {
    body["transaction"] = "t" + std::to_string(++transaction_);
    return perform(base_ + path, body.dump(), timeoutMs);
  }

  // Must come before anything that builds a path, since sessionPath reads the id stored here.
  // Reply data without an id gives 0, which the test takes as failure.
  uint64_t createSession() {
    session_ = request("", {{"janus", "create"}})["data"].value("id", uint64_t{0});
    return session_;
  }
  uint64_t attach() {
    return request(sessionPath(), {{"janus", "attach"}, {"plugin", "janus.plugin.videoroom"}})["data"].value(
        "id", uint64_t{0});
  }
  // The direct HTTP reply is dropped. The plugin's outcome, an answer or an error, arrives as an
  // event and has to be fetched with waitEvent. A null jsep is left out of the message altogether.
  void message(uint64_t handle, json body, json jsep = nullptr) const {
    json m{{"janus", "message"}, {"body", std::move(body)}};
    if (!jsep.is_null()) m["jsep"] = std::move(jsep);
    request(handlePath(handle), m);
  }
  void trickle(uint64_t handle, json candidate) const {
    request(handlePath(handle), {{"janus", "trickle"}, {"candidate", std::move(candidate)}});
  }

  // Routes the gateway's trickled candidates of `handle` to `pc`, held back until it has its remote
  // description.
  void route(uint64_t handle, PeerConnection* pc) { routes_[handle] = {pc, {}}; }
  // Call it after setRemoteDescription on the routed connection: addRemoteCandidate throws before
  // that. From then on take passes candidates straight through. A handle that was never routed
  // makes at() throw.
  void remoteDescriptionSet(uint64_t handle) {
    auto& r = routes_.at(handle);
    for (const Candidate& c : r.held) r.pc->addRemoteCandidate(c);
    r.held.clear();
    r.ready = true;
  }

  // Polls until an event of `handle` satisfies `pred`; returns it, or null after `timeout`.
  json waitEvent(uint64_t handle, const std::function<bool(const json&)>& pred, std::chrono::seconds timeout = 20s) {
    // The deadline is checked only between polls, so a single long poll can carry the wait past
    // `timeout`.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->value("sender", uint64_t{0}) == handle && pred(*it)) {
          // Copied before the erase destroys the element. Events that do not match stay in the
          // list, so a later call can still find one that arrived while another was awaited.
          json found = *it;
          events_.erase(it);
          return found;
        }
      }
      // The empty body makes this a GET. The gateway ends an idle long poll with a keepalive after
      // about 30 s, so a 35 s limit lets that reply come first.
      json batch = perform(base_ + sessionPath() + "?maxev=10", "", 35000);
      // A lone event is wrapped, so that the loop below handles a single object and a batch alike.
      if (batch.is_object()) batch = json::array({batch});
      // A failed transfer gives null and unreadable text a discarded value; neither is an array,
      // and the poll is simply repeated until the deadline.
      if (!batch.is_array()) continue;
      for (json& e : batch) {
        // Candidates are handled whichever handle the caller is waiting for, so ICE can progress
        // during an unrelated wait.
        if (e.value("janus", "") == "trickle") {
          take(e);
        } else if (e.value("janus", "") != "keepalive") {
          events_.push_back(std::move(e));
        }
      }
    }
    return nullptr;
  }

private:
  // The connection is not owned: it has to stay alive for as long as events are polled. `held`
  // fills only while `ready` is false.
  struct Route {
    PeerConnection* pc = nullptr;
    std::vector<Candidate> held;
    bool ready = false;
  };

  std::string sessionPath() const { return "/" + std::to_string(session_); }
  std::string handlePath(uint64_t handle) const { return sessionPath() + "/" + std::to_string(handle); }

  // Expects an event with a "candidate" member. An end-of-candidates notice has no candidate line
  // inside it and is dropped, as are unrouted senders and lines that do not parse.
  void take(const json& e) {
    auto it = routes_.find(e.value("sender", uint64_t{0}));
    const json& c = e["candidate"];
    if (it == routes_.end() || !c.contains("candidate")) return;
    auto candidate = Candidate::parse(c.value("candidate", ""), c.value("sdpMid", ""));
    if (!candidate) return;
    if (it->second.ready) {
      it->second.pc->addRemoteCandidate(*candidate);
    } else {
      it->second.held.push_back(*candidate);
    }
  }

  // Blocks until the transfer ends or times out. Each call has its own curl handle, so calls on
  // several threads share no transfer state.
  static json perform(const std::string& url, const std::string& body, long timeoutMs) {
    CURL* curl = curl_easy_init();
    std::string response;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (!body.empty()) {
      // libcurl keeps this pointer instead of copying the text, so `body` has to live until the
      // transfer is over. Setting it also turns the request into a POST.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // The `false` makes malformed JSON a discarded value instead of an exception.
    return rc == CURLE_OK ? json::parse(response, nullptr, false) : json();
  }

  std::string base_;
  uint64_t session_ = 0;
  mutable std::atomic<uint64_t> transaction_{0};
  std::map<uint64_t, Route> routes_;
  std::vector<json> events_;
};

// Trickles a peer connection's candidates to the gateway on `handle`.
void trickleTo(PeerConnection& pc, const JanusHttp& http, uint64_t handle) {
  // Runs on the connection's thread and blocks it for the length of the request. `http` is held by
  // reference and must outlive the connection's callbacks. The index is 0 because local candidates
  // carry the first section's mid.
  pc.onLocalCandidate([&http, handle](Candidate c) {
    http.trickle(handle, {{"candidate", c.candidate()}, {"sdpMid", c.mid()}, {"sdpMLineIndex", 0}});
  });
  pc.onGatheringStateChange([&http, handle](PeerConnection::GatheringState s) {
    if (s == PeerConnection::GatheringState::Complete) http.trickle(handle, {{"completed", true}});
  });
}

// Callbacks write through update, and waitFor evaluates its predicate under the same mutex. A
// predicate must therefore not call update or waitFor, which would lock it a second time.
struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<PeerConnection::State> states;
  std::optional<Description> local;
  std::vector<binary> frames;
  int plis = 0;

  void update(const std::function<void()>& f) {
    // Woken under the lock: a waiter that returns may end the test and take this object with it.
    std::lock_guard lock(mutex);
    f();
    changed.notify_all();
  }
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
  // Takes no lock, so call it from a waitFor predicate. Only the latest state counts: Connected
  // followed by Disconnected is false.
  bool connected() { return !states.empty() && states.back() == PeerConnection::State::Connected; }
};

// Builds two units behind four-byte start codes. For index 3 they take 4+1+20 and 4+1+2503 bytes,
// 2533 in all, so the second cannot fit one ordinary datagram and has to be fragmented. Payload
// bytes run from 1 to 255: without zeros, no start code can appear inside a unit.
binary h264AccessUnit(int index, std::mt19937& random) {
  binary out;
  for (size_t size : {20u, 2500u + static_cast<unsigned>(index)}) {
    for (int b : {0, 0, 0, 1}) out.push_back(byte(b));
    out.push_back(byte(size == 20 ? 0x67 : 0x65));  // SPS-like, then IDR
    for (size_t i = 0; i < size; ++i) out.push_back(byte(1 + random() % 255));
  }
  return out;
}

TEST(PeerConnectionGateway, PublishesAndGetsItsOwnFramesBackThroughTheGateway) {
  testing::JanusGateway gateway;
  std::string error;
  ASSERT_TRUE(gateway.start(&error)) << error;
  JanusHttp http(gateway.httpUrl());
  ASSERT_NE(http.createSession(), 0u);

  // Publisher.
  Watch pub;
  const uint64_t pubHandle = http.attach();
  http.message(pubHandle, {{"request", "join"}, {"ptype", "publisher"}, {"room", "5678"}, {"display", "rtc"}});
  json joined = http.waitEvent(pubHandle, [](const json& e) {
    return e["plugindata"]["data"].value("videoroom", "") == "joined";
  });
  ASSERT_FALSE(joined.is_null()) << gateway.log();
  // Read as a string: a numeric id would make value throw. The subscriber names this feed when it
  // joins.
  const std::string feedId = joined["plugindata"]["data"].value("id", "");

  PeerConnection publisher(Configuration{{}, true});
  http.route(pubHandle, &publisher);
  Description::Video video("video", Description::Direction::SendOnly);
  // packetization-mode=1 permits fragmented units, which the large second unit of each frame
  // needs.
  video.addH264Codec(98, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f");
  video.addSSRC(4242, "brevanta-video", "brevanta", "video0");
  auto videoTrack = publisher.addTrack(video);
  // SSRC, cname and payload type repeat those of the section above, so that the packets match what
  // the offer announces.
  auto config = std::make_shared<RtpPacketizationConfig>(4242, "brevanta-video", 98, 90000);
  videoTrack->setMediaHandler(std::make_shared<H264RtpPacketizer>(NalSeparator::StartSequence, config));
  videoTrack->chainMediaHandler(std::make_shared<RtcpSrReporter>(config));
  videoTrack->chainMediaHandler(std::make_shared<RtcpNackResponder>(2048));
  videoTrack->chainMediaHandler(std::make_shared<PliHandler>([&] { pub.update([&] { ++pub.plis; }); }));
  Description::Audio audio("audio", Description::Direction::SendOnly);
  audio.addOpusCodec(111, "minptime=10;useinbandfec=1");
  audio.addSSRC(4343, "brevanta-audio", "brevanta", "audio0");
  publisher.addTrack(audio);
  publisher.onStateChange([&](PeerConnection::State s) { pub.update([&] { pub.states.push_back(s); }); });
  publisher.onLocalDescription([&](Description d) { pub.update([&] { pub.local = d; }); });
  trickleTo(publisher, http, pubHandle);
  // Comes after the callbacks are registered, because it makes the offer and starts gathering; a
  // callback set later could miss the first events.
  publisher.setLocalDescription();
  ASSERT_TRUE(pub.waitFor([&] { return pub.local.has_value(); }));
  http.message(pubHandle, {{"request", "publish"}, {"audio", true}, {"video", true}},
               {{"type", "offer"}, {"sdp", pub.local->generateSdp()}});
  json answer = http.waitEvent(pubHandle, [](const json& e) { return e.contains("jsep"); });
  ASSERT_FALSE(answer.is_null()) << gateway.log();
  publisher.setRemoteDescription(Description(answer["jsep"].value("sdp", ""), "answer"));
  http.remoteDescriptionSet(pubHandle);
  ASSERT_TRUE(pub.waitFor([&] { return pub.connected(); })) << gateway.log();
  EXPECT_FALSE(http.waitEvent(pubHandle, [](const json& e) { return e.value("janus", "") == "webrtcup"; }).is_null());

  std::atomic<bool> sending{true};
  std::mutex sentMutex;
  std::vector<binary> sent;
  // A failed ASSERT returns from the test at once, and destroying a running std::thread would end
  // the process. The destructor stops and joins it instead, before the objects declared earlier,
  // which the thread uses, are gone.
  struct Joiner {
    std::thread thread;
    std::atomic<bool>& flag;
    ~Joiner() {
      flag = false;
      if (thread.joinable()) thread.join();
    }
  } sender{std::thread([&] {
    std::mt19937 random(3);
    for (int i = 0; sending; ++i) {
      binary frame = h264AccessUnit(i, random);
      {
        std::lock_guard lock(sentMutex);
        sent.push_back(frame);
      }
      // On the 90000 Hz clock 3000 ticks are a thirtieth of a second, so frame 2 is stamped 6000;
      // the 33 ms sleep keeps roughly the same pace.
      videoTrack->sendFrame(frame, FrameInfo(static_cast<uint32_t>(i) * 3000));
      std::this_thread::sleep_for(33ms);
    }
  }), sending};

  // Subscriber to our own feed: the gateway offers, we answer.
  Watch sub;
  const uint64_t subHandle = http.attach();
  PeerConnection subscriber;
  http.route(subHandle, &subscriber);
  std::shared_ptr<Track> subVideo;
  subscriber.onTrack([&](std::shared_ptr<Track> track) {
    if (track->description().type() != "video") return;
    track->setMediaHandler(std::make_shared<H264RtpDepacketizer>());
    track->chainMediaHandler(std::make_shared<RtcpReceivingSession>());
    track->onFrame([&](binary data, FrameInfo) { sub.update([&] { sub.frames.push_back(std::move(data)); }); });
    // Written on the subscriber's thread; the test reads it only after frames have arrived through
    // `sub`.
    subVideo = track;
  });
  subscriber.onStateChange([&](PeerConnection::State s) { sub.update([&] { sub.states.push_back(s); }); });
  // Setting the remote offer makes the answer by itself, so the test never calls
  // setLocalDescription on this side.
  subscriber.onLocalDescription([&](Description d) {
    http.message(subHandle, {{"request", "start"}, {"room", "5678"}}, {{"type", "answer"}, {"sdp", d.generateSdp()}});
  });
  trickleTo(subscriber, http, subHandle);
  json offer;
  for (int attempt = 0; attempt < 20 && offer.is_null(); ++attempt) {
    http.message(subHandle, {{"request", "join"}, {"ptype", "subscriber"}, {"room", "5678"},
                             {"streams", json::array({{{"feed", feedId}}})}});
    offer = http.waitEvent(subHandle, [](const json& e) {
      return e.contains("jsep") || e["plugindata"]["data"].contains("error_code");
    });
    // Until the gateway has seen our media it answers "No such feed".
    if (!offer.contains("jsep")) {
      // Turns an error event into null, the value that both the loop condition and the assertion
      // after it look for.
      offer = nullptr;
      std::this_thread::sleep_for(250ms);
    }
  }
  ASSERT_FALSE(offer.is_null()) << gateway.log();
  subscriber.setRemoteDescription(Description(offer["jsep"].value("sdp", ""), "offer"));
  http.remoteDescriptionSet(subHandle);
  ASSERT_TRUE(sub.waitFor([&] { return sub.connected(); })) << gateway.log();
  ASSERT_TRUE(sub.waitFor([&] { return sub.frames.size() >= 5; })) << "no frames came back\n" << gateway.log();

  // The gateway passes our PLI on to the publisher.
  ASSERT_TRUE(subVideo);
  bool forwarded = false;
  for (int i = 0; i < 20 && !forwarded; ++i) {
    // Asked again every 500 ms, up to 20 times, since RTCP travels over UDP and a single request
    // can be lost.
    subVideo->requestKeyframe();
    forwarded = pub.waitFor([&] { return pub.plis > 0; }, 500ms);
  }
  EXPECT_TRUE(forwarded) << "the publisher never heard the subscriber's PLI";

  sending = false;
  // After the join `sent` is complete, and the destructor of `sender` finds nothing left to join.
  sender.thread.join();
  // The subscriber is still alive and may deliver late frames; the lock holds its callback off
  // during the comparison. Being declared later, the locks are released before the subscriber is
  // destroyed.
  std::lock_guard lock(sub.mutex);
  std::lock_guard sentLock(sentMutex);
  size_t matched = 0;
  // Frames may be missing, since the transport can lose them, but one that did arrive must equal a
  // sent frame exactly.
  for (const binary& f : sub.frames) matched += std::find(sent.begin(), sent.end(), f) != sent.end();
  EXPECT_EQ(matched, sub.frames.size()) << "a frame came back changed";
  EXPECT_GE(matched, 5u);
}

}  // namespace
}  // namespace brevanta::rtc
