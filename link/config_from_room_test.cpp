/*
 * Checks that ConfigFromRoom carries the connection values of a BVLinkRoom into a janus::Config
 * and flattens its ICE entries into one server per address. Each table row supplies JSON entries,
 * which go through a fresh room and the conversion, and the resulting list is compared as one
 * string. Several rows hold malformed JSON, which has to shorten the list or blank a field.
 */
#include "link/config_from_room.h"

#include <gtest/gtest.h>

namespace brevanta {
namespace {

using nlohmann::json;

// Writes "url|username|credential;" for each server, so one string comparison covers the count,
// the order and all three values; an empty list gives "".
std::string specs(const janus::Config& c) {
  std::string out;
  for (const auto& s : c.iceServers) out += s.url + "|" + s.username + "|" + s.credential + ";";
  return out;
}

TEST(ConfigFromRoomTest, CopiesTheRoomAndExpandsIceEntries) {
  const struct {
    const char* name;
    json entries;
    const char* expected;
  } cases[] = {
      {"two urls share the credentials",
       json::array({{{"urls", {"turn:a:3478", "turns:a:5349"}}, {"username", "u"}, {"credential", "c"}}}),
       "turn:a:3478|u|c;turns:a:5349|u|c;"},
      {"only url", json::array({{{"url", "stun:b"}}}), "stun:b||;"},
      {"urls wins over url", json::array({{{"urls", "stun:one"}, {"url", "stun:two"}}}), "stun:one||;"},
      {"a null urls still wins", json::array({{{"urls", nullptr}, {"url", "stun:two"}}}), ""},
      {"non-text urls are skipped", json::array({{{"urls", {5, "stun:c"}}}}), "stun:c||;"},
      {"non-text credentials are empty", json::array({{{"urls", "stun:d"}, {"username", 1}, {"credential", false}}}),
       "stun:d||;"},
      {"entries that are not objects yield nothing", json::array({"stun:e", 3, nullptr, {{"urls", "stun:f"}}}),
       "stun:f||;"},
      {"an entry without addresses yields nothing", json::array({{{"username", "u"}}}), ""},
      {"order is kept", json::array({{{"url", "stun:1"}}, {{"urls", {"stun:2", "stun:3"}}}}),
       "stun:1||;stun:2||;stun:3||;"},
  };
  for (const auto& c : cases) {
    BVLinkRoom room;
    room.setWs("wss://gw/ws");
    room.setToken("tok");
    room.setRoom("1234");
    room.setPin("4321");
    room.setIceServers(std::vector<json>(c.entries.begin(), c.entries.end()));
    const janus::Config config = ConfigFromRoom(room);
    // The row name identifies the failing case, because EXPECT_EQ lets the loop go on.
    EXPECT_EQ(specs(config), c.expected) << c.name;
    EXPECT_EQ(config.ws, "wss://gw/ws");
    EXPECT_EQ(config.token, "tok");
    EXPECT_EQ(config.room, "1234");
    EXPECT_EQ(config.pin, "4321");
  }
}

}  // namespace
}  // namespace brevanta
