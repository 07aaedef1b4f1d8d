// The publisher's media on a real peer connection against a gateway played by the test: the offer it
// publishes, the trickle, and what each kind of "publish" reply makes of the start.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "janus/log.h"
#include "janus/publisher.h"
#include "rtc/netns_check.h"

namespace brevanta::janus {
namespace {

using namespace std::chrono_literals;

// The handle id that publish() gives out in its attach reply and repeats as "sender" in the joined
// event and the publish replies.
constexpr uint64_t kHandle = 4711;

// The gateway's side of the WebSocket: what the session sent, written from any thread.
class Wire {
public:
  // Parses before storing, so text that isn't JSON throws here, out of the transport's send(). The
  // notify wakes an await() that has found no match so far.
  void sent(const std::string& text) {
    std::lock_guard lock(mutex_);
    messages_.push_back(Json::parse(text));
    changed_.notify_all();
  }
  // The first message that `match` accepts, waiting up to 10 s for it; null json when none came.
  Json await(const std::function<bool(const Json&)>& match) {
    // The scan starts from the oldest message at each wake and removes nothing, so a message sent
    // before the call still matches, and asking twice with the same test gives the same message.
    // `match` runs with mutex_ held and must not call back into this Wire.
    std::unique_lock lock(mutex_);
    Json found;
    changed_.wait_for(lock, 10s, [&] {
      for (const Json& m : messages_) {
        if (match(m)) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Json> all() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  // Filled in by FakeTransport::open() and called by the test to play the gateway. Calling either
  // before the transport was opened throws std::bad_function_call.
  std::function<void()> onOpen;
  std::function<void(const std::string&)> onText;

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> messages_;
};

// Plugs the session into a Wire instead of a socket: outgoing text is recorded there, and incoming
// text comes from the test through the handlers. The Wire is shared because the fixture goes on
// using it after the transport has been moved into the session.
class FakeTransport final : public Transport {
public:
  explicit FakeTransport(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
  void open(const std::string&, const std::string&) override {
    // Copies are taken here, so the transport's handlers must be set before open(); one assigned
    // later would not reach the test.
    wire_->onOpen = onOpen;
    wire_->onText = onText;
  }
  void send(const std::string& text) override { wire_->sent(text); }
  void close() override {}

private:
  std::shared_ptr<Wire> wire_;
};

bool isPublish(const Json& m) {
  // The left test has to come first: operator[] on a const object needs the key to exist, and
  // messages of other types, such as a trickle, need not have a body.
  return m.value("janus", "") == "message" && m["body"].value("request", "") == "publish";
}

// A publisher joined to a room whose gateway is the test; its media starts with the join reply.
class PublisherMediaTest : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string problem = rtc::testing::netnsProblem();
    // GTEST_FAIL returns from SetUp and the test body is skipped, but TearDown still runs. That is
    // why TearDown checks whether publisher was created.
    if (!problem.empty()) GTEST_FAIL() << problem;
    setLog([this](const std::string& line) {
      std::lock_guard lock(mutex);
      logLines.push_back(line);
    });
    Config config;
    config.ws = "ws://gateway.test";
    config.room = "1234";
    session = Session::create(std::make_unique<FakeTransport>(wire), config, SessionTiming{nullptr, false});
    session->connect([](const std::string&) {});
    // Relies on connect() having opened the transport before it returned, since onOpen is empty
    // until then.
    wire->onOpen();
    // Takes the latest message as the request to answer, so onOpen() must have sent it before
    // returning. 77 becomes the id in the success reply.
    answer(wire->all().back(), {{"janus", "success"}, {"data", {{"id", 77}}}});
    publisher = Publisher::create(session);
  }
  void TearDown() override {
    if (publisher) publisher->stop();
    // The log callback captures this fixture, so it is removed before the fixture's members are
    // destroyed.
    setLog(nullptr);
  }

  // Joins with these options and returns the "publish" request carrying the offer.
  Json publish(Publisher::Options options) {
    options.display = "guest";
    publisher->start(options, {}, [this](const std::string& error) {
      std::lock_guard lock(mutex);
      completions.push_back(error);
      changed.notify_all();
    });
    answer(wire->await([](const Json& m) { return m.value("janus", "") == "attach"; }),
           {{"janus", "success"}, {"data", {{"id", kHandle}}}});
    // Join and publish are both of type "message". Because await() returns the oldest match, this
    // one gets the join request; the publish request needs isPublish to tell it apart.
    answer(wire->await([](const Json& m) { return m.value("janus", "") == "message"; }),
           {{"janus", "event"}, {"sender", kHandle},
            {"plugindata", {{"plugin", "janus.plugin.videoroom"},
                            {"data", {{"videoroom", "joined"}, {"id", "me"}, {"publishers", Json::array()}}}}}});
    return wire->await(isPublish);
  }

  // Copies the request's transaction into the reply, which is how the session can pair the two.
  // The reply is handed over on the calling thread, so whatever the session does directly in
  // onText has happened when this returns.
  void answer(const Json& request, Json reply) {
    reply["transaction"] = request["transaction"];
    wire->onText(reply.dump());
  }
  // The merge works on top-level keys: {"janus":"error"} replaces "event" and leaves plugindata
  // standing, while a "jsep" is simply added. `extra` must be an object, if need be an empty one,
  // because update() throws on null.
  void answerPublish(const Json& request, const Json& extra) {
    Json reply{{"janus", "event"}, {"sender", kHandle},
               {"plugindata", {{"plugin", "janus.plugin.videoroom"}, {"data", {{"videoroom", "event"}}}}}};
    reply.update(extra);
    answer(request, reply);
  }
  // Returns what has arrived when the time is up, possibly fewer than `count`, so the caller has
  // to check the size.
  std::vector<std::string> awaitCompletions(size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 5s, [&] { return completions.size() >= count; });
    return completions;
  }

  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  // Declared ahead of session and publisher, as are the condition variable and the lists, so that
  // these outlive both: members are destroyed in reverse order, and the callbacks write here.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> completions;  // mutex
  std::vector<std::string> logLines;     // mutex
  std::shared_ptr<Session> session;
  std::shared_ptr<Publisher> publisher;
};

// Splits at CRLF and drops the separators. "v=0\r\ns=-\r\n" gives "v=0" and "s=-": the second
// search starts at 5, and the next start, 10, equals the size and ends the loop, so a closing CRLF
// adds no empty line. A last line without CRLF is kept.
std::vector<std::string> sdpLines(const std::string& sdp) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < sdp.size()) {
    auto end = sdp.find("\r\n", start);
    if (end == std::string::npos) end = sdp.size();
    lines.push_back(sdp.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The lines of one media section, from its m= line up to the next.
std::vector<std::string> section(const std::vector<std::string>& lines, int index) {
  std::vector<std::string> out;
  // Starting at -1 keeps the session-level lines ahead of the first m= out of section 0. An index
  // past the last section gives an empty list, which the tests use to show that there is no
  // further section.
  int at = -1;
  for (const std::string& line : lines) {
    if (line.rfind("m=", 0) == 0) ++at;
    if (at == index) out.push_back(line);
  }
  return out;
}

// Compares whole lines, so an attribute with an extra or missing parameter does not count as
// present.
bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The SSRC of the section's "a=ssrc:<n> cname:<cname>" line, 0 when there is none.
uint32_t ssrcWithCname(const std::vector<std::string>& lines, const std::string& cname) {
  const std::string prefix = "a=ssrc:";
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) != 0) continue;
    const auto space = line.find(' ', prefix.size());
    // The rest of the line, from the space on, must match in full. In "a=ssrc:1234
    // cname:brevanta-video" the space is at 11 and the digits are the 4 characters from 7, giving
    // 1234; the msid line of the same SSRC is passed over.
    if (space == std::string::npos || line.substr(space) != " cname:" + cname) continue;
    const std::string digits = line.substr(prefix.size(), space - prefix.size());
    // Keeps std::stoul from throwing on an empty or non-numeric id; such a line is skipped and the
    // search goes on.
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
      return static_cast<uint32_t>(std::stoul(digits));
    }
  }
  return 0;
}

struct OfferCase {
  VideoCodec codec;
  bool stereo;
  int32_t audioBitrate;
  std::string videoRtpmap;
  std::string videoFmtp;  // empty: the section must carry no fmtp for 98
  std::string opusFmtp;
};

void PrintTo(const OfferCase& c, std::ostream* os) { *os << (c.codec == VideoCodec::H265 ? "H.265" : "H.264"); }

// WithParamInterface adds the parameter beside the fixture rather than in it, so the plain TEST_F
// tests can use PublisherMediaTest too.
class PublisherOfferTest : public PublisherMediaTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(PublisherOfferTest, OffersVideoThenAudioWithTheirCodecsSsrcsAndStream) {
  const OfferCase& c = GetParam();
  Publisher::Options options;
  options.video = true;
  options.audio = true;
  options.codec = c.codec;
  options.stereo = c.stereo;
  options.audioBitrate = c.audioBitrate;
  const Json request = publish(options);
  ASSERT_TRUE(request.is_object()) << "no publish request";
  EXPECT_EQ(request["body"], (Json{{"request", "publish"}, {"audio", true}, {"video", true}}));
  ASSERT_EQ(request["jsep"].value("type", ""), "offer");

  const auto lines = sdpLines(request["jsep"].value("sdp", ""));
  const auto video = section(lines, 0);
  const auto audio = section(lines, 1);
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(audio.empty());
  EXPECT_TRUE(section(lines, 2).empty());

  EXPECT_EQ(video[0].rfind("m=video ", 0), 0u) << video[0];
  // An m= line ends with its payload types. The leading space matters: without it a type such as
  // 198 would pass as well.
  EXPECT_TRUE(video[0].ends_with(" 98")) << video[0];
  EXPECT_TRUE(has(video, "a=mid:video"));
  EXPECT_TRUE(has(video, "a=sendonly"));
  EXPECT_TRUE(has(video, c.videoRtpmap));
  if (c.videoFmtp.empty()) {
    for (const std::string& line : video) EXPECT_NE(line.rfind("a=fmtp:98", 0), 0u) << line;
  } else {
    EXPECT_TRUE(has(video, c.videoFmtp));
  }
  for (const char* feedback : {"a=rtcp-fb:98 nack", "a=rtcp-fb:98 nack pli", "a=rtcp-fb:98 goog-remb"}) {
    EXPECT_TRUE(has(video, feedback)) << feedback;
  }
  // The test doesn't know the SSRC beforehand, so it reads the number from the cname line and then
  // demands the same number on the msid line.
  const uint32_t videoSsrc = ssrcWithCname(video, "brevanta-video");
  ASSERT_NE(videoSsrc, 0u);
  EXPECT_TRUE(has(video, "a=ssrc:" + std::to_string(videoSsrc) + " msid:brevanta video0"));
  EXPECT_TRUE(has(video, "a=msid:brevanta video0"));

  EXPECT_EQ(audio[0].rfind("m=audio ", 0), 0u) << audio[0];
  EXPECT_TRUE(audio[0].ends_with(" 111")) << audio[0];
  EXPECT_TRUE(has(audio, "a=mid:audio"));
  EXPECT_TRUE(has(audio, "a=sendonly"));
  EXPECT_TRUE(has(audio, "a=rtpmap:111 opus/48000/2"));
  EXPECT_TRUE(has(audio, "a=fmtp:111 " + c.opusFmtp));
  const uint32_t audioSsrc = ssrcWithCname(audio, "brevanta-audio");
  ASSERT_NE(audioSsrc, 0u);
  // Receivers tell RTP streams apart by SSRC, so the two tracks must not share one.
  EXPECT_NE(audioSsrc, videoSsrc);
  EXPECT_TRUE(has(audio, "a=ssrc:" + std::to_string(audioSsrc) + " msid:brevanta audio0"));

  // Gathering trickles each candidate for the first section, then the end of them.
  const Json completed = wire->await([](const Json& m) {
    return m.value("janus", "") == "trickle" && m["candidate"] == Json{{"completed", true}};
  });
  EXPECT_TRUE(completed.is_object());
  for (const Json& m : wire->all()) {
    if (m.value("janus", "") != "trickle" || m["candidate"].contains("completed")) continue;
    EXPECT_EQ(m["candidate"].value("sdpMid", ""), "video");
    // The default of -1 makes a candidate without an index fail; a default of 0 would let it pass
    // as the first section.
    EXPECT_EQ(m["candidate"].value("sdpMLineIndex", -1), 0);
    EXPECT_EQ(m["candidate"].value("candidate", "").rfind("a=candidate:", 0), 0u);
  }
}

// The rows differ in codec, channels and bitrate at once. audioBitrate reappears as
// maxaveragebitrate, 64000 or 32000, and the two stereo parameters are expected only in the row
// with stereo set.
INSTANTIATE_TEST_SUITE_P(
    Codecs, PublisherOfferTest,
    ::testing::Values(
        OfferCase{VideoCodec::H264, true, 64000, "a=rtpmap:98 H264/90000",
                  "a=fmtp:98 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d0034",
                  "minptime=10;useinbandfec=1;maxaveragebitrate=64000;stereo=1;sprop-stereo=1"},
        OfferCase{VideoCodec::H265, false, 32000, "a=rtpmap:98 H265/90000", "",
                  "minptime=10;useinbandfec=1;maxaveragebitrate=32000"}),
    [](const ::testing::TestParamInfo<OfferCase>& info) {
      return info.param.codec == VideoCodec::H265 ? std::string("H265Mono") : std::string("H264Stereo");
    });

// Without video, audio moves up to section 0, and the request has to say "video": false
// explicitly.
TEST_F(PublisherMediaTest, AudioOnlyOffersOneSection) {
  Publisher::Options options;
  options.audio = true;
  const Json request = publish(options);
  ASSERT_TRUE(request.is_object());
  EXPECT_EQ(request["body"], (Json{{"request", "publish"}, {"audio", true}, {"video", false}}));
  const auto lines = sdpLines(request["jsep"].value("sdp", ""));
  EXPECT_EQ(section(lines, 0)[0].rfind("m=audio ", 0), 0u);
  EXPECT_TRUE(section(lines, 1).empty());
}

struct ReplyCase {
  std::string name;
  Json reply;  // merged into a plain videoroom event; "janus":"error" makes it a failed request
  std::string expected;
  bool prefixOnly;  // the text goes on with the peer connection's reason
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class PublishReplyTest : public PublisherMediaTest, public ::testing::WithParamInterface<ReplyCase> {};

// Each reply goes in as the answer to a real offer, and the start must complete with the expected
// text.
TEST_P(PublishReplyTest, AnUnusableReplyEndsTheStartWithItsText) {
  const ReplyCase& c = GetParam();
  Publisher::Options options;
  options.video = true;
  options.audio = true;
  const Json request = publish(options);
  ASSERT_TRUE(request.is_object());
  answerPublish(request, c.reply);
  const auto got = awaitCompletions(1);
  ASSERT_EQ(got.size(), 1u);
  if (c.prefixOnly) {
    EXPECT_EQ(got[0].rfind(c.expected, 0), 0u) << got[0];
    EXPECT_GT(got[0].size(), c.expected.size()) << "the refusal's reason is missing";
  } else {
    EXPECT_EQ(got[0], c.expected);
  }
}

// The rows go from a failed request, whose reason is passed on word for word, through a reply
// without an answer, to answers that can't be applied: an SDP with nothing but its version line,
// and a jsep that is a string where an object belongs.
INSTANTIATE_TEST_SUITE_P(
    Replies, PublishReplyTest,
    ::testing::Values(
        ReplyCase{"ErrorReply", {{"janus", "error"}, {"error", {{"code", 458}, {"reason", "No such session"}}}},
                  "No such session", false},
        ReplyCase{"NoJsep", Json::object(), "no answer from Janus", false},
        ReplyCase{"UnusableAnswer", {{"jsep", {{"type", "answer"}, {"sdp", "v=0\r\n"}}}}, "answer rejected: ", true},
        ReplyCase{"JsepNotAnObject", {{"jsep", "answer"}}, "answer rejected: ", true}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST_F(PublisherMediaTest, APublisherStoppedBeforeThePublishReplyNeverCompletes) {
  Publisher::Options options;
  options.video = true;
  const Json request = publish(options);
  ASSERT_TRUE(request.is_object());
  // Stopping comes before the reply, so the reply meets a publisher that is already stopped.
  // TearDown calls stop() again, so it has to bear a second call.
  publisher->stop();
  answerPublish(request, Json::object());  // handled before it returns
  std::lock_guard lock(mutex);
  EXPECT_EQ(completions, std::vector<std::string>{});
}

TEST_F(PublisherMediaTest, FramesBeforeTheConnectionIsUpAreDroppedSilently) {
  Publisher::Options options;
  options.video = true;
  options.audio = true;
  // The publish request is deliberately left unanswered, so the peer connection has no remote
  // description and can't come up while the frames are sent.
  ASSERT_TRUE(publish(options).is_object());
  const uint8_t unit[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
  publisher->sendVideo(unit, sizeof unit, 3000);
  publisher->sendAudio(unit, sizeof unit, 960);
  EXPECT_EQ(publisher->bytesSent(), 0u);
  EXPECT_EQ(publisher->bytesReceived(), 0u);
  std::lock_guard lock(mutex);
  // logLines collects from SetUp on, so a line logged while joining or offering would fail this as
  // well as one from the two sends.
  EXPECT_EQ(logLines, std::vector<std::string>{});
}

}  // namespace
}  // namespace brevanta::janus
