/*
 * Checks the command-line parser both ways: one full set of options must fill a StudioOptions as
 * expected, and a list of faulty argument sets must each give a non-empty text. No service is
 * started, so ports and paths are plain values here.
 */
#include "tools/studio/studio_options.h"

#include <gtest/gtest.h>

namespace brevanta::studio {
namespace {

TEST(StudioOptionsTest, DemoCommandLineServesTheRoomAndScripts) {
  StudioOptions o;
  ASSERT_EQ(parseStudioOptions({"--https-port", "8443", "--cert-dir", "/tmp/c", "--janus-ws", "ws://127.0.0.1:8188",
                                "--room", "5678", "--pin", "99", "--ice", "stun:10.99.0.1:3478", "--lobby", "2",
                                "--script", "BANNEDROOM=202,banned", "--script", "LATEROOM=503,200"},
                               o),
            "");
  EXPECT_EQ(o.web.httpsPort, 8443);
  EXPECT_FALSE(o.web.httpPort);
  EXPECT_EQ(o.web.certificates.authority, "/tmp/c/ca.pem");
  ASSERT_TRUE(o.room);
  EXPECT_EQ(o.room->room, "5678");
  EXPECT_EQ(o.room->iceServers.dump(), R"([{"urls":["stun:10.99.0.1:3478"]}])");
  EXPECT_EQ(o.lobbyWaits, 2);
  // "202,banned" becomes two replies in the order written. The size is asserted first because
  // operator[] would create an empty list for a missing code, and the index [1] below would then
  // run past its end.
  ASSERT_EQ(o.scripts["BANNEDROOM"].size(), 2u);
  EXPECT_EQ(o.scripts["BANNEDROOM"][1].body, R"({"error":"banned"})");
  // A 200 in a script carries the room, whatever the order of the options.
  EXPECT_EQ(nlohmann::json::parse(o.scripts["LATEROOM"][1].body)["room"], "5678");
}

TEST(StudioOptionsTest, MistakesAreNamed) {
  // The less obvious rows: 70000 does not fit a 16-bit port, the HTTPS row gives no --cert-dir,
  // and the "=200" row has no room for its answer to carry.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--http-port", "70000"},
      {"--https-port", "0"},
      {"--http-port", "0", "--script", "ROOMCODE=200"},
      {"--http-port", "0", "--script", "ROOMCODE=ok"},
      {"--http-port", "0", "--lobby"},
      {"--http-port", "0", "--frobnicate", "1"},
  };
  for (const auto& args : bad) {
    StudioOptions o;
    EXPECT_NE(parseStudioOptions(args, o), "") << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace brevanta::studio
