/*
 * Runs a guest's whole road on one machine and measures what comes back. It starts a gateway and
 * the studio's web service, asks to join until let in, publishes a test pattern and a tone, and
 * subscribes to that same feed through a second session. A sender thread feeds the encoders, while
 * callbacks on other threads count, decode and compare what returns; they share the Received
 * counters under a mutex and pass on the first reason for a lost connection. The calling thread
 * watches progress, then stops the sender before the encoder, the decoder and the sessions, and
 * fills the report last.
 */
#include "tools/demo/loopback.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "janus/gateway_test_support.h"
#include "janus/publisher.h"
#include "janus/session.h"
#include "janus/subscriber.h"
#include "janus/web_socket_transport.h"
#include "link/bv_link_room.h"
#include "link/bv_opus_decoder.h"
#include "link/bv_opus_encoder.h"
#include "link/bv_video_decoder.h"
#include "link/bv_video_encoder.h"
#include "link/config_from_room.h"
#include "link/video_test_support.h"
#include "platform/http_client.h"
#include "platform/main_queue.h"
#include "platform/settings.h"
#include "platform/test_pattern.h"
#include "session/join_request.h"
#include "session/service_host.h"
#include "tests/fixtures/janus_gateway.h"
#include "tools/studio/local_studio.h"

namespace brevanta::demo {

namespace {

using namespace std::chrono_literals;

constexpr double kToneHz = 440.0;
constexpr int kAudioFrame = 960;  // 20 ms at 48 kHz

// An empty result means the time ran out, which callers must tell apart from an answer: the
// answers here are strings, and an empty string stands for success. get() uses up the future, so
// call this again only after a timeout.
template <class T>
std::optional<T> waitFor(std::future<T>& f, std::chrono::seconds limit) {
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// What came back through the gateway, filled on the subscriber's and the decoder's threads.
struct Received {
  // Guards the fields below. They are written from callbacks and read by the progress loop and the
  // final report.
  std::mutex m;
  int frames = 0;
  int pictures = 0;
  double psnrSum = 0;
  // Starts above any real value so that the first picture replaces it; the report gives 0 instead
  // when no picture was decoded.
  double psnrMin = 1e9;
  int audioPackets = 0;
  std::vector<float> audio;  // left channel of the decoded return audio
  // How many pictures had left the encoder when the first frame came back, taken once in
  // onVideoFrame.
  int encodedBeforeFirstFrame = 0;
};

// Where the pictures coming back sit in the sent sequence. Touched by the decoder's worker only.
struct Anchor {
  bool found = false;
  int index = 0;
  uint32_t timestamp = 0;
};

// The strongest frequency of a clean tone from its zero crossings.
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  // With PATH unset, the usual system folders are searched. A PATH that is set but empty finds
  // nothing.
  std::string rest = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= rest.size();) {
    // The last entry has no colon after it: find() returns npos and min() turns that into the end
    // of the string. `start` then becomes size + 1, which ends the loop.
    const size_t end = std::min(rest.find(':', start), rest.size());
    const std::string dir = rest.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

double toneFrequency(const std::vector<float>& samples) {
  // Less than 0.1 s at 48 kHz is too short to measure, and 0 says so.
  if (samples.size() < 4800) return 0;
  int crossings = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  // A sine changes sign twice per cycle. One second of 440 Hz has about 880 crossings, and 880 / 2
  // / 1.0 s = 440.
  return crossings / 2.0 / (static_cast<double>(samples.size()) / 48000.0);
}

}  // namespace

// Blocks until the run is over and reports failure through `error` in the result. `fps` must be at
// least 1, since frame times and timestamps are divided by it. SSL_CERT_FILE is set for the whole
// process during the run, so other HTTPS requests made meanwhile see it as well.
LoopbackReport runLoopback(const LoopbackOptions& options) {
  LoopbackReport report;
  auto say = [&](const std::string& line) {
    if (options.log) options.log(line);
  };
  // Returns a copy of the report with the reason in it. It serves only the steps before the sender
  // thread exists; later failures set report.error and go on to the teardown.
  auto fail = [&](const std::string& why) {
    report.error = why;
    return report;
  };

  // Asked first, so that a missing package gives this message and not a failed start further on.
  if (!onPath("janus")) {
    return fail("the Janus gateway is not installed: the Debian package \"janus\" is missing (scripts/install-deps "
                "installs it)");
  }
  // The studio: a private gateway and the web service that hands out its room.
  testing::JanusGateway gateway;
  std::string error;
  if (!gateway.start(&error)) return fail(error);
  say("gateway: " + gateway.wsUrl() + ", media on " + gateway.iceAddress());
  studio::LocalStudio studio;
  if (auto e = studio.start(); !e.empty()) return fail("studio: " + e);
  ::setenv("SSL_CERT_FILE", studio.certificates().authority.c_str(), 1);
  studio::RoomAnswer answer;
  answer.janusWs = gateway.wsUrl();
  answer.room = "1234";
  answer.pin = "4321";
  answer.tag = "demo";
  studio.joinDesk().setDefaultRoom(answer, /*waits=*/1);
  say("studio web service: https://" + studio.httpsHost());

  // The join request, asked again while the host keeps the guest waiting.
  Settings settings(studio.folder() / "settings.json");
  settings.setString(kServiceHostKey, studio.httpsHost());
  MainQueue queue;
  HttpClient http(queue);
  std::optional<JoinOutcome> outcome;
  // At most ten requests. Success leaves the loop, `ended` fails at once, and any other kind
  // counts as waiting and is asked again after 200 ms.
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::optional<JoinOutcome> got;
    requestJoin(http, settings, options.code, options.name, [&](JoinOutcome o) { got = std::move(o); });
    // The answer is delivered through `queue`, which belongs to this thread, so the queue has to
    // be run here for `got` to be filled.
    if (!queue.runUntil([&] { return got.has_value(); }, 30s)) return fail("join request: no answer");
    if (got->kind == JoinOutcome::Kind::success) {
      outcome = std::move(got);
      break;
    }
    if (got->kind == JoinOutcome::Kind::ended) return fail("join request ended");
    say("join request: waiting in the lobby");
    std::this_thread::sleep_for(200ms);
  }
  if (!outcome) return fail("join request: still waiting");
  const auto room = BVLinkRoom::roomFromJSON(outcome->answer);
  if (!room) return fail("join answer: not a room");
  const janus::Config config = ConfigFromRoom(*room);
  say("joined the lobby; room " + config.room + " at " + config.ws);

  // The guest's side: a session and a publisher with an encoder behind it.
  auto session = janus::testing::openSession(config, &error, 30s);
  if (!session) return fail(error);
  bool hevc = false;
  switch (options.codec) {
    case LoopbackOptions::Codec::h265:
      hevc = true;
      report.codecReason = "asked for with --h265";
      break;
    case LoopbackOptions::Codec::h264:
      report.codecReason = "asked for with --h264";
      break;
    case LoopbackOptions::Codec::automatic:
      hevc = BVVideoEncoder::hevcEncodingAvailable();
      // Only words the reason for the report. The choice itself was already made by
      // hevcEncodingAvailable() on the line before.
      report.codecReason = hevc ? "this machine encodes H.265 in real time"
                           : std::getenv("BREVANTA_FORCE_H264") ? "BREVANTA_FORCE_H264 is set"
                                                               : "this machine cannot encode H.265 in real time";
      break;
  }
  const janus::VideoCodec codec = hevc ? janus::VideoCodec::H265 : janus::VideoCodec::H264;
  report.codec = hevc ? "H.265" : "H.264";
  say("codec: " + report.codec + ", " + report.codecReason);
  auto encoder = BVVideoEncoder::initWithKind(static_cast<int64_t>(codec), options.width, options.height,
                                              options.fps, options.bitrate);
  auto opus = BVOpusEncoder::initWithChannels(2, 32000);
  if (!encoder || !opus) return fail("encoder could not be made");

  auto publisher = janus::Publisher::create(session);
  std::promise<void> upPromise;
  std::atomic<bool> up{false};
  // The encoder's frame callback further down holds the publisher, so the publisher's callbacks
  // hold the encoder only weakly. Two strong references would keep both alive for good.
  std::weak_ptr<BVVideoEncoder> weakEncoder = encoder;
  publisher->onKeyframeRequest = [weakEncoder] {
    if (auto e = weakEncoder.lock()) e->requestKeyFrame();
  };
  publisher->onBitrate = [weakEncoder, &options](uint32_t bps) {
    // The gateway can lower the bitrate but not raise it above the one asked for: with 2,000,000
    // in the options, a request for 3,000,000 sets 2,000,000.
    if (auto e = weakEncoder.lock()) e->setBitrate(static_cast<int32_t>(std::min<uint32_t>(bps, options.bitrate)));
  };
  // What ends the run early: the publication's connection going down, the subscription ending, the
  // gateway's WebSocket closing. Written on the Janus client's threads, read by the progress loop.
  auto lost = std::make_shared<std::pair<std::mutex, std::string>>();
  const auto noteLost = [lost](const std::string& why) {
    std::lock_guard<std::mutex> lock(lost->first);
    // Keeps the first reason. One failure often brings others with it, and the later ones would
    // hide the cause.
    if (lost->second.empty()) lost->second = why;
  };
  session->setOnConnectionLost([noteLost] { noteLost("the connection to the gateway was lost"); });
  janus::Publisher::Events events;
  events.onConnection = [&up, &upPromise, noteLost](bool isUp) {
    // The connection may come up more than once, but a promise takes one value and throws on a
    // second. exchange() lets only the first call through.
    if (isUp && !up.exchange(true)) upPromise.set_value();
    if (!isUp) noteLost("the publication's connection went down");
  };
  janus::Publisher::Options publisherOptions;
  publisherOptions.display = options.name;
  publisherOptions.video = true;
  publisherOptions.codec = codec;
  publisherOptions.audio = true;
  auto started = std::make_shared<std::promise<std::string>>();
  auto startedOnce = std::make_shared<std::once_flag>();
  // call_once guards the promise against a second answer, which would throw. Promise and flag are
  // shared with the callback, so an answer that comes after the wait has ended still finds them
  // alive.
  publisher->start(publisherOptions, events, [started, startedOnce](const std::string& e) {
    std::call_once(*startedOnce, [&] { started->set_value(e); });
  });
  auto startedFuture = started->get_future();
  auto startResult = waitFor(startedFuture, 30s);
  // No value means no answer within 30 s, an empty string means published, and anything else is
  // the error text.
  if (!startResult || !startResult->empty()) {
    publisher->stop();
    session->close();
    return fail("publish: " + (startResult ? *startResult : std::string("no answer")));
  }
  auto upFuture = upPromise.get_future();
  if (upFuture.wait_for(30s) != std::future_status::ready) {
    publisher->stop();
    session->close();
    return fail("publish: the peer connection never came up");
  }
  say("publishing " + report.codec + " " + std::to_string(options.width) + "x" + std::to_string(options.height) +
      " and Opus as feed " + publisher->id());
  std::atomic<int> framesEncoded{0};
  // Set only once the connection is up and before the sender starts, so the first encoded picture
  // already has somewhere to go.
  encoder->setOnFrame([publisher, &framesEncoded](const std::vector<uint8_t>& data, uint32_t timestamp, bool) {
    publisher->sendVideo(data.data(), data.size(), timestamp);
    framesEncoded++;
  });

  // The sender: a moving picture at the frame rate and a tone every 20 ms.
  std::atomic<bool> sending{true};
  std::atomic<int> framesSent{0};
  std::atomic<int> audioSent{0};
  // From here to sender.join() the function must not return: destroying a std::thread that is
  // still joinable ends the program. The thread also uses this function's locals by reference.
  std::thread sender([&] {
    const auto start = std::chrono::steady_clock::now();
    int frame = 0;
    int audioFrame = 0;
    std::vector<float> tone(kAudioFrame * 2);
    while (sending.load()) {
      const auto now = std::chrono::steady_clock::now();
      const double t = std::chrono::duration<double>(now - start).count();
      // Sends every packet that has become due, so a slow pass is made up for. At t = 0.05 s the
      // packets for 0, 0.02 and 0.04 s are due, and the one for 0.06 s waits.
      while (audioFrame * 0.02 <= t) {
        for (int i = 0; i < kAudioFrame; ++i) {
          // The sample number counts on across packets (packet 2 starts at 1920), so the sine has
          // no jump at packet borders that would add false zero crossings.
          const double s = 0.3 * std::sin(2 * M_PI * kToneHz * (audioFrame * kAudioFrame + i) / 48000.0);
          tone[2 * i] = tone[2 * i + 1] = static_cast<float>(s);
        }
        if (auto packet = opus->encode(tone.data())) {
          // The timestamp comes from the packet's number and not from the clock: it grows by 960
          // per packet, and a packet the encoder did not deliver leaves a gap of the right length.
          publisher->sendAudio(packet->data(), packet->size(), static_cast<uint32_t>(audioFrame * kAudioFrame));
          audioSent++;
        }
        ++audioFrame;
      }
      // One picture per pass at most, so that drawing and encoding do not hold up the audio for
      // long. A late sender catches up over the next passes, 2 ms apart.
      if (frame <= t * options.fps) {
        auto picture = PixelBuffer::create(PixelFormat::NV12, options.width, options.height);
        drawTestPattern(*picture, frame);
        // The time follows from the picture's number, so timestamps are evenly spaced even when
        // the thread wakes late. onPicture relies on that to find the number again.
        encoder->encode(picture, MediaTime::seconds(static_cast<double>(frame) / options.fps));
        framesSent++;
        ++frame;
      }
      std::this_thread::sleep_for(2ms);
    }
  });

  // The return road: a second session subscribes to the guest's own feed.
  auto received = std::make_shared<Received>();
  auto decoder = BVVideoDecoder::initWithKind(static_cast<int64_t>(codec));
  decoder->setNativeOutput(true);  // compared in its own format, not converted for display
  auto opusIn = std::shared_ptr<BVOpusDecoder>(BVOpusDecoder::initWithChannels(2));
  const int fps = options.fps;
  // The gateway rewrites RTP timestamps, so the first picture back is matched against the recent
  // pictures sent, and later ones follow from the timestamp distance to it.
  auto anchor = std::make_shared<Anchor>();
  decoder->setOnPicture([received, anchor, fps, &framesSent](PixelBufferRef picture, uint32_t timestamp) {
    // Video timestamps run at 90 kHz: 3000 ticks per picture at 30 fps.
    const int64_t ticksPerFrame = 90000 / fps;
    if (!anchor->found) {
      const int last = framesSent.load();
      double best = -1;
      // Looks through the last three seconds of pictures and takes the one most like the picture
      // received. At 30 fps with 100 sent, these are numbers 10 to 99. It is done once, as it
      // costs one comparison per candidate.
      for (int index = std::max(0, last - 3 * fps); index < last; ++index) {
        const double psnr = testing::lumaPsnr(*picture, index);
        if (psnr > best) {
          best = psnr;
          anchor->index = index;
        }
      }
      anchor->timestamp = timestamp;
      anchor->found = true;
    }
    // Unsigned subtraction followed by the signed cast survives the wrap of the 32-bit timestamp:
    // from 4294967000 to 2704 is a distance of 3000, one picture at 30 fps.
    const int64_t distance = static_cast<int32_t>(timestamp - anchor->timestamp);
    // Half a picture is added to round to the nearest: a distance of 2900 gives (2900 + 1500) /
    // 3000 = 1 and not 0.
    const int index = anchor->index + static_cast<int>((distance + ticksPerFrame / 2) / ticksPerFrame);
    // Compared before the lock is taken, so the subscriber's callbacks do not wait for the
    // calculation.
    const double psnr = testing::lumaPsnr(*picture, index);
    std::lock_guard<std::mutex> lock(received->m);
    received->pictures++;
    received->psnrSum += psnr;
    received->psnrMin = std::min(received->psnrMin, psnr);
  });
  auto viewerSession = janus::testing::openSession(config, &error, 30s);
  std::shared_ptr<janus::Subscriber> subscriber;
  if (viewerSession) {
    std::string subscribeError = "no answer";
    for (int attempt = 0; attempt < 10 && !subscribeError.empty(); ++attempt) {
      // Each attempt gets a new subscriber with its callbacks set again before start(); a failed
      // one is stopped and dropped below.
      subscriber = janus::Subscriber::create(viewerSession);
      std::weak_ptr<janus::Subscriber> weakSubscriber = subscriber;
      subscriber->onEnded = [noteLost] { noteLost("the subscription to our own feed ended"); };
      subscriber->onVideoFrame = [received, decoder, &framesEncoded](const std::byte* data, size_t size, uint32_t ts,
                                                                     janus::VideoCodec) {
        {
          std::lock_guard<std::mutex> lock(received->m);
          if (received->frames++ == 0) received->encodedBeforeFirstFrame = framesEncoded.load();
        }
        // Outside the lock, because the decoder's picture callback takes the same mutex.
        decoder->decodeAnnexB(reinterpret_cast<const uint8_t*>(data), size, ts);
      };
      // Opus packets hold at most 120 ms, which is 5760 samples per channel at 48 kHz, and the
      // buffer has room for two channels. The lambda owns it and is mutable, so the buffer is
      // reused for each packet.
      subscriber->onAudioPacket = [received, opusIn, pcm = std::vector<float>(5760 * 2)](
                                      const std::byte* payload, size_t size, uint32_t, uint16_t) mutable {
        const int32_t n = opusIn->decode(reinterpret_cast<const uint8_t*>(payload), size, pcm.data(), 5760);
        std::lock_guard<std::mutex> lock(received->m);
        received->audioPackets++;
        // Takes every second value, the left channel of the interleaved pair. A result of 0 or
        // below adds no samples, though the packet is still counted.
        for (int32_t i = 0; i < n; ++i) received->audio.push_back(pcm[2 * i]);
      };
      // Set again on each attempt, so the request goes to the current subscriber. The reference is
      // weak because that subscriber's frame callback already holds the decoder.
      decoder->setOnNeedKeyFrame([weakSubscriber] {
        if (auto s = weakSubscriber.lock()) s->requestKeyframe();
      });
      auto answered = std::make_shared<std::promise<std::string>>();
      auto answeredOnce = std::make_shared<std::once_flag>();
      subscriber->start(publisher->id(), [answered, answeredOnce](const std::string& e) {
        std::call_once(*answeredOnce, [&] { answered->set_value(e); });
      });
      auto answeredFuture = answered->get_future();
      auto result = waitFor(answeredFuture, 20s);
      subscribeError = result ? *result : "no answer";
      if (!subscribeError.empty()) {
        // The feed may not be announced yet ("No such feed"): try again shortly.
        subscriber->stop();
        subscriber.reset();
        std::this_thread::sleep_for(300ms);
      }
    }
    if (subscriber) {
      viewerSession->setOnConnectionLost([noteLost] { noteLost("the viewer's connection to the gateway was lost"); });
      say("subscribed to our own feed through the gateway");
      // A decoder can only begin at a key frame; asking for one saves waiting for the encoder's
      // next.
      subscriber->requestKeyframe();
    } else {
      // No return here, since the sender is running. The error makes the progress loop end before
      // its first pass, and the teardown follows as usual.
      report.error = "subscribe: " + subscribeError;
    }
  } else {
    report.error = error;
  }

  // The time counts from here, after joining and subscribing. The loop checks it once a second, so
  // 2.5 seconds lasts about 3.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.seconds);
  int behindBefore = 0;
  while (report.error.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1s);
    {
      // Read only inside this loop, so connections that go down during the teardown are not
      // reported as errors.
      std::lock_guard<std::mutex> lock(lost->first);
      if (!lost->second.empty()) report.error = lost->second;
    }
    if (report.error.empty() && !gateway.running()) report.error = "the gateway exited";
    if (!report.error.empty()) break;
    if (options.stopRequested && options.stopRequested()) {
      say("stopping early, as asked");
      break;
    }
    // A picture still in the encoder a second on is one it dropped, or will drop: it is too slow here.
    const int behind = framesSent.load() - framesEncoded.load();
    // Warns when the backlog grows by more than a tenth of a second's pictures over its highest
    // level so far. At 30 fps with 4 before, 8 behind warns (8 > 4 + 3), while 8 again a second
    // later does not.
    if (behind > behindBefore + options.fps / 10 && behind > 2) {
      say("warning: the encoder is " + std::to_string(behind) + " pictures behind (" +
          std::to_string(behind - behindBefore) + " more in the last second): it drops pictures at " +
          std::to_string(options.width) + "x" + std::to_string(options.height) + " " + report.codec +
          " on this machine");
    }
    behindBefore = std::max(behindBefore, behind);
    std::lock_guard<std::mutex> lock(received->m);
    say("sent " + std::to_string(framesSent.load()) + " frames, " + std::to_string(audioSent.load()) +
        " audio packets; back " + std::to_string(received->frames) + " frames, " +
        std::to_string(received->pictures) + " pictures decoded, " + std::to_string(received->audioPackets) +
        " audio packets");
  }
  // The sender uses the encoders and the publisher, so it has to finish before any of them is shut
  // down.
  sending = false;
  sender.join();
  encoder->invalidate();
  std::this_thread::sleep_for(300ms);  // the last frames in flight

  // The byte counts are read while the publisher and the subscriber are still running, before
  // either is stopped.
  report.publisherBytesSent = publisher->bytesSent();
  if (subscriber) {
    report.subscriberBytesReceived = subscriber->bytesReceived();
    subscriber->stop();
  }
  decoder->invalidate();
  publisher->stop();
  if (viewerSession) viewerSession->close();
  session->close();
  ::unsetenv("SSL_CERT_FILE");

  std::lock_guard<std::mutex> lock(received->m);
  report.framesSent = framesSent.load();
  report.audioPacketsSent = audioSent.load();
  report.framesEncoded = framesEncoded.load();
  report.framesDropped = std::max(0, report.framesSent - report.framesEncoded);
  report.framesEncodedBeforeFirstReturn = received->encodedBeforeFirstFrame;
  report.framesReceived = received->frames;
  report.picturesDecoded = received->pictures;
  report.decodeFailures = static_cast<int>(decoder->failedFrames());
  // Without a picture there is nothing to divide by, and the smallest value would still be its
  // start value of 1e9, so both are given as 0.
  report.meanPsnrDb = received->pictures ? received->psnrSum / received->pictures : 0;
  report.minPsnrDb = received->pictures ? received->psnrMin : 0;
  report.audioPacketsReceived = received->audioPackets;
  // Skip the codec's start-up before measuring the tone.
  if (received->audio.size() > 9600) {
    // Leaves out the first 9600 samples, 0.2 s. toneFrequency() needs another 4800, so under 0.3 s
    // of returned audio the frequency stays 0.
    report.audioPeakHz = toneFrequency(std::vector<float>(received->audio.begin() + 9600, received->audio.end()));
  }
  return report;
}

}  // namespace brevanta::demo
