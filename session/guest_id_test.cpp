/*
 * Runs guestID against a settings file of its own, reopened midway to show that the id survives on
 * disk, and checks the length limit from both sides.
 */
#include "session/guest_id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace brevanta {
namespace {

bool isNewId(const std::string& id) {
  return id.size() == 36 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(GuestIdTest, ShortOrMissingIdsAreReplacedAndKeptIdsStay) {
  const auto file = std::filesystem::temp_directory_path() / ("brevanta-gid-" + std::to_string(::getpid()) + ".json");
  std::filesystem::remove(file);
  {
    Settings settings(file);
    const std::string first = guestID(settings);
    EXPECT_TRUE(isNewId(first)) << first;
    EXPECT_EQ(guestID(settings), first);
  }
  {
    Settings reread(file);  // it is stored, not only remembered
    const std::string again = guestID(reread);
    EXPECT_TRUE(isNewId(again));

    // "abcdefghijk" has 11 characters, one below the limit, so it is still replaced.
    for (const char* shortId : {"abc", "abcdefghijk", ""}) {
      reread.setString(kGuestIDKey, shortId);
      const std::string replaced = guestID(reread);
      EXPECT_TRUE(isNewId(replaced)) << shortId;
      EXPECT_NE(replaced, again);
      EXPECT_EQ(reread.string(kGuestIDKey), replaced);
    }
    // Twelve characters are just enough. The value is kept although guestID would never generate
    // it, because only the length is checked, not the alphabet.
    reread.setString(kGuestIDKey, "ABCDEFGHIJKL");
    EXPECT_EQ(guestID(reread), "ABCDEFGHIJKL");
  }
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace brevanta
