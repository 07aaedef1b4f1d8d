/*
 * Checks the address parser through makeConfiguration alone, since the parsing functions are local
 * to their source file. A table runs one address per configuration and compares either the
 * resulting server or the log line of a skipped one; a second test mixes good and bad entries in
 * one list. Both collect log lines through the process-wide sink while the configuration is being
 * made.
 */
#include "janus/peer_configuration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "janus/log.h"

namespace brevanta::janus {
namespace {

using Relay = rtc::IceServer::RelayType;
using Kind = rtc::IceServer::Type;

struct Expected {
  Kind type;
  std::string host;
  uint16_t port;
  // Compared for TURN rows only, so STUN rows leave it at the default.
  Relay relay = Relay::TurnUdp;
};

struct Case {
  std::string url;
  std::optional<Expected> server;  // nothing: skipped with a log line
};

TEST(MakeConfigurationTest, ParsesEachAddressOrSkipsItWithALogLine) {
  const std::vector<Case> cases = {
      {"stun:stun.example.org", Expected{Kind::Stun, "stun.example.org", 3478}},
      {"stun:10.0.0.1:19302", Expected{Kind::Stun, "10.0.0.1", 19302}},
      {"stuns:stun.example.org", Expected{Kind::Stun, "stun.example.org", 5349}},
      {"stun.example.org", Expected{Kind::Stun, "stun.example.org", 3478}},
      {"turn:relay.example.org", Expected{Kind::Turn, "relay.example.org", 3478, Relay::TurnUdp}},
      {"turn:relay.example.org:3479?transport=tcp", Expected{Kind::Turn, "relay.example.org", 3479, Relay::TurnTcp}},
      {"turn:relay.example.org:3479?transport=udp", Expected{Kind::Turn, "relay.example.org", 3479, Relay::TurnUdp}},
      {"turns:relay.example.org", Expected{Kind::Turn, "relay.example.org", 5349, Relay::TurnTls}},
      {"turns:relay.example.org:443?transport=tcp", Expected{Kind::Turn, "relay.example.org", 443, Relay::TurnTls}},
      {"turn:[2001:db8::1]:3480", Expected{Kind::Turn, "2001:db8::1", 3480}},
      {"stun:[2001:db8::1]", Expected{Kind::Stun, "2001:db8::1", 3478}},
      // Read as the address writes it: blanks and a sign before the digits, text after them ignored.
      {"stun:h: +3479x", Expected{Kind::Stun, "h", 3479}},
      {"stun:h:65535", Expected{Kind::Stun, "h", 65535}},
      {"turn:relay.example.org:abc", std::nullopt},
      {"turn:relay.example.org:", std::nullopt},
      {"stun:h:65536", std::nullopt},  // would wrap to port 0 in 16 bits
      {"stun:h:99999999999999999999", std::nullopt},
      {"stun:h:-1", std::nullopt},
      {"stun:h:0", std::nullopt},
      {"stun:", std::nullopt},
      {"turn::3478", std::nullopt},
      {"stun:[2001:db8::1", std::nullopt},
  };
  for (const Case& c : cases) {
    // Adds the address to every failure message of this pass, since all rows share the same
    // assertions.
    SCOPED_TRACE(c.url);
    std::vector<std::string> lines;
    setLog([&](const std::string& line) { lines.push_back(line); });
    const rtc::Configuration configuration = makeConfiguration({{c.url, "user", "secret"}}, true);
    // The sink holds a reference to `lines`, so it is removed before `lines` goes out of scope,
    // and ahead of the ASSERT lines, which can leave the function early.
    setLog(nullptr);
    EXPECT_TRUE(configuration.disableAutoNegotiation);
    if (!c.server) {
      EXPECT_TRUE(configuration.iceServers.empty());
      // Needed before lines[0] is read: ASSERT ends the test function here, so the remaining rows
      // do not run, whereas EXPECT would go on to index an empty vector.
      ASSERT_EQ(lines.size(), 1u);
      // A search from the end limited to position 0 matches only at the start, which makes this a
      // prefix test; the reason after the prefix is not pinned down.
      EXPECT_EQ(lines[0].rfind("ice server skipped: ", 0), 0u) << lines[0];
      EXPECT_EQ(lines[0].find("secret"), std::string::npos) << "credentials stay out of the log";
      continue;
    }
    // A usable address must be silent as well as parsed.
    EXPECT_TRUE(lines.empty());
    ASSERT_EQ(configuration.iceServers.size(), 1u);
    const rtc::IceServer& server = configuration.iceServers[0];
    EXPECT_EQ(server.type, c.server->type);
    EXPECT_EQ(server.hostname, c.server->host);
    EXPECT_EQ(server.port, c.server->port);
    if (server.type == Kind::Turn) {
      EXPECT_EQ(server.relayType, c.server->relay);
      EXPECT_EQ(server.username, "user");
      EXPECT_EQ(server.password, "secret");
    } else {
      EXPECT_EQ(server.username, "") << "STUN servers take no credentials";
    }
  }
}

// The bad entry stands in the middle, so the test shows both that the earlier server is kept and
// that the later one is still reached, in list order. In "turn:relay:xyz" the last colon leaves
// "xyz" as the port text, which has no digits.
TEST(MakeConfigurationTest, ABadEntryDoesNotStopTheOthers) {
  std::vector<std::string> lines;
  setLog([&](const std::string& line) { lines.push_back(line); });
  const rtc::Configuration configuration =
      makeConfiguration({{"stun:10.0.0.1", "", ""}, {"turn:relay:xyz", "u", "p"}, {"turn:10.0.0.2:3479", "u", "p"}}, false);
  setLog(nullptr);
  EXPECT_FALSE(configuration.disableAutoNegotiation);
  ASSERT_EQ(configuration.iceServers.size(), 2u);
  EXPECT_EQ(configuration.iceServers[0].hostname, "10.0.0.1");
  EXPECT_EQ(configuration.iceServers[1].hostname, "10.0.0.2");
  EXPECT_EQ(configuration.iceServers[1].port, 3479);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ice server skipped: port is not a number: \"xyz\"");
}

}  // namespace
}  // namespace brevanta::janus
