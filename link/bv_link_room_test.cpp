/*
 * Checks which join answers become a room: a wrong or missing required member refuses the whole
 * answer, while a wrong optional one is merely dropped. Each case alters a copy of a valid base
 * answer, so one member alone decides the result.
 */
#include "link/bv_link_room.h"

#include <gtest/gtest.h>

namespace brevanta {
namespace {

using nlohmann::json;

TEST(BVLinkRoomTest, RequiredTextsDecideWhetherThereIsARoom) {
  const json base = {{"janus_ws", "wss://gw.example/ws"}, {"janus_token", "tok"}, {"room", "1234"}};
  EXPECT_NE(BVLinkRoom::roomFromJSON(base), nullptr);
  for (const char* key : {"janus_ws", "janus_token", "room"}) {
    // Three keys with four wrong types make twelve refusals, among them a bare number for the
    // room, which is not converted to text.
    for (const json& wrong : {json(1234), json(nullptr), json::array({"x"}), json::object()}) {
      json answer = base;
      answer[key] = wrong;
      EXPECT_EQ(BVLinkRoom::roomFromJSON(answer), nullptr) << key << "=" << wrong.dump();
    }
    json answer = base;
    answer.erase(key);
    EXPECT_EQ(BVLinkRoom::roomFromJSON(answer), nullptr) << "without " << key;
  }
  EXPECT_EQ(BVLinkRoom::roomFromJSON(json::array()), nullptr);
  EXPECT_EQ(BVLinkRoom::roomFromJSON(json("text")), nullptr);
}

TEST(BVLinkRoomTest, OptionalMembersFallBackToEmpty) {
  // The empty token is accepted: only the type is checked, not the content.
  const json base = {{"janus_ws", "ws://127.0.0.1:8188"}, {"janus_token", ""}, {"room", "5678"}};
  auto room = BVLinkRoom::roomFromJSON(base);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->ws(), "ws://127.0.0.1:8188");
  EXPECT_EQ(room->token(), "");
  EXPECT_EQ(room->room(), "5678");
  EXPECT_EQ(room->pin(), "");
  EXPECT_TRUE(room->iceServers().empty());

  json odd = base;
  odd["pin"] = 4321;
  odd["ice_servers"] = {{"urls", "stun:x"}};  // an object, not a list
  room = BVLinkRoom::roomFromJSON(odd);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->pin(), "");
  EXPECT_TRUE(room->iceServers().empty());

  json full = base;
  full["pin"] = "4321";
  // json::array keeps this a list, where plain braces around a key and value would make an object.
  full["ice_servers"] = json::array({{{"urls", "stun:x"}}, 7});
  room = BVLinkRoom::roomFromJSON(full);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->pin(), "4321");
  EXPECT_EQ(json(room->iceServers()), full["ice_servers"]);  // kept unchanged, odd entries too
}

}  // namespace
}  // namespace brevanta
