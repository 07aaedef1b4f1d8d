// The gateway's messages as a publisher and a subscriber on one session meet them: replies, events,
// trickles and hang-ups through the session's text entry, with the handle ids and pending transactions
// filled in by the harness so that the fuzzer reaches the plugin handlers. Each record: a kind byte,
// a 16-bit length, then the text. Kind 0 goes in as it is; 1 and 2 are events of the publisher's and
// the subscriber's handle; 3 answers one of the requests sent so far.
//
// "jsep" members are taken out: an offer would build a peer connection with its ICE thread for every
// input, and SDP has a target of its own.

#include <memory>
#include <string>
#include <vector>

#include "fuzz/quiet_log.h"
#include "janus/fake_transport.h"
#include "janus/json_text.h"
#include "janus/log.h"
#include "janus/publisher.h"
#include "janus/session.h"
#include "janus/subscriber.h"
#include "platform/clock.h"

using namespace brevanta;
using janus::Json;

namespace {

using janus::testing::FakeTransport;
using janus::testing::Wire;

std::string transactionOf(const std::string& text) {
  auto parsed = janus::parseObject(text);
  return parsed ? janus::textMember(*parsed, "transaction", "") : std::string();
}

void answerLast(Wire& wire, Json reply) {
  reply["transaction"] = transactionOf(wire.sent.back());
  wire.onText(janus::writeJson(reply));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceLog();
  auto wire = std::make_shared<Wire>();
  FakeClock clock;
  janus::Config config;
  config.ws = "ws://gateway.test";
  config.room = "1234";
  config.pin = "4321";
  auto session = janus::Session::create(std::make_unique<FakeTransport>(wire), config,
                                        janus::SessionTiming{&clock, /*tickerThread=*/false});
  session->connect([](const std::string&) {});
  wire->onOpen();
  answerLast(*wire, {{"janus", "success"}, {"data", {{"id", 1}}}});

  auto publisher = janus::Publisher::create(session);
  janus::Publisher::Events events;
  size_t seen = 0;
  events.onPublishers = [&seen](const std::vector<janus::Feed>& feeds) {
    if (feeds.empty()) __builtin_trap();  // never called with an empty list
    seen += feeds.size();
  };
  events.onLeaving = [&seen](const std::string&) { ++seen; };
  events.onKicked = [&seen] { ++seen; };
  events.onRoomDestroyed = [&seen] { ++seen; };
  events.onDisplay = [&seen](const std::string&, const std::string&) { ++seen; };
  janus::Publisher::Options options;
  options.display = "guest";
  publisher->start(options, events, [](const std::string&) {});
  answerLast(*wire, {{"janus", "success"}, {"data", {{"id", 10}}}});

  auto subscriber = janus::Subscriber::create(session);
  subscriber->onEnded = [&seen] { ++seen; };
  subscriber->start("42", [](const std::string&) {});
  answerLast(*wire, {{"janus", "success"}, {"data", {{"id", 20}}}});

  size_t offset = 0;
  while (size - offset >= 3) {
    const uint8_t kind = data[offset];
    const size_t length = std::min<size_t>(data[offset + 1] << 8 | data[offset + 2], size - offset - 3);
    std::string text(reinterpret_cast<const char*>(data + offset + 3), length);
    offset += 3 + length;
    if ((kind & 3) == 0) {
      if (text.find("jsep") == std::string::npos) wire->onText(text);
      continue;
    }
    auto message = janus::parseObject(text);
    if (!message) continue;
    message->erase("jsep");
    if ((kind & 3) == 1) {
      (*message)["sender"] = 10;
    } else if ((kind & 3) == 2) {
      (*message)["sender"] = 20;
    } else if (!wire->sent.empty()) {
      (*message)["transaction"] = transactionOf(wire->sent[wire->sent.size() - 1 - (kind >> 2) % wire->sent.size()]);
    }
    wire->onText(janus::writeJson(*message));
  }

  subscriber->stop();
  publisher->stop();
  session->close();
  return 0;
}
