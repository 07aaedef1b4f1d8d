/*
 * Tries the host check on lists of accepted and refused strings, then follows the base address
 * through an unset, a valid and an invalid setting in one temporary settings file.
 */
#include "session/service_host.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace brevanta {
namespace {

TEST(ServiceHostTest, OnlyHostAndOptionalPortAreAccepted) {
  for (const char* good : {"studio.example.com", "localhost", "127.0.0.1:8443", "my-host:1", "h:65535", "[::1]",
                           "[::1]:443", "a.b-c.d"}) {
    EXPECT_TRUE(isValidServiceHost(good)) << good;
  }
  // The port range is tested on both sides: 0 and 65536 are refused here, 1 and 65535 accepted
  // above.
  for (const char* bad : {"", "https://studio.example", "studio.example/path", "user@studio.example",
                          "studio.example:0", "studio.example:65536", "studio.example:", "studio.example:80a",
                          "a b", "-bad.example", "bad-.example", "a..b", "example.com.", "evil.example#x",
                          "host:1:2", "[::1", "[zz]:1", "[::1]x", "studio.example?x=1", "\u00e9.example"}) {
    EXPECT_FALSE(isValidServiceHost(bad)) << bad;
  }
  EXPECT_TRUE(isValidServiceHost(defaultServiceHost()));
}

TEST(ServiceHostTest, TheSettingOverridesTheBuildDefault) {
  // The process id in the name keeps test processes running at the same time off one another's
  // file.
  const auto file = std::filesystem::temp_directory_path() / ("brevanta-host-" + std::to_string(::getpid()) + ".json");
  Settings settings(file);
  EXPECT_EQ(serviceBaseURL(settings), "https://" + std::string(defaultServiceHost()));
  settings.setString(kServiceHostKey, "127.0.0.1:9443");
  EXPECT_EQ(serviceBaseURL(settings), "https://127.0.0.1:9443");
  // A bad setting gives no address at all; it does not fall back to the build's default.
  settings.setString(kServiceHostKey, "http://127.0.0.1:9443");
  EXPECT_EQ(serviceBaseURL(settings), std::nullopt);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace brevanta
