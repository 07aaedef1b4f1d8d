#include "session/room_code.h"

#include <gtest/gtest.h>

namespace brevanta {
namespace {

struct Case {
  const char* text;
  const char* code;          // roomCode
  const char* fromLink;      // roomCodeFromLink, nullptr for none
  const char* ifValid;       // roomCodeIfValid, nullptr for none
};

TEST(RoomCodeTest, LinksAndBareCodes) {
  const Case cases[] = {
      {"https://studio.example/join/AbCdEfGh23?utm=x", "AbCdEfGh23", "AbCdEfGh23", "AbCdEfGh23"},
      // 25 valid characters: the first 20.
      {"https://s.example/join/ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRST",
       "ABCDEFGHIJKLMNOPQRST"},
      // Only 6 code characters before the slash: not a link code.
      {"  https://s.example/join/ABCDEF/more\n", "https://s.example/join/ABCDEF/more", nullptr, nullptr},
      {" abcd-EFG2\n", "abcd-EFG2", nullptr, "abcd-EFG2"},
      {"\u00A0abcdEFGH\u2028", "abcdEFGH", nullptr, "abcdEFGH"},
      {"abcdefg0", "abcdefg0", nullptr, nullptr},
      {"abcdefg1", "abcdefg1", nullptr, nullptr},
      {"abcdefg8", "abcdefg8", nullptr, nullptr},
      {"abcdef9g", "abcdef9g", nullptr, nullptr},
      {"abcdefg", "abcdefg", nullptr, nullptr},
      {"abcdefghijklmnopqrstu", "abcdefghijklmnopqrstu", nullptr, nullptr},
      {"abcdefghijklmnopqrst", "abcdefghijklmnopqrst", nullptr, "abcdefghijklmnopqrst"},
      // Case matters: kept as typed, and a "JOIN" segment is no link.
      {"ABCDefgh", "ABCDefgh", nullptr, "ABCDefgh"},
      {"https://s.example/JOIN/abcdEFGH", "https://s.example/JOIN/abcdEFGH", nullptr, nullptr},
      // The leftmost place that matches wins, even after an earlier "/join/" that does not.
      {"x/join/ab/y/join/ZZZZzzzz/join/QQQQQQQQ", "ZZZZzzzz", "ZZZZzzzz", "ZZZZzzzz"},
      {"brevanta://join/abcdefgh", "abcdefgh", "abcdefgh", "abcdefgh"},
      {"", "", nullptr, nullptr},
      {" \t\n", "", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(roomCode(c.text), c.code);
    EXPECT_EQ(roomCodeFromLink(c.text), c.fromLink ? std::optional<std::string>(c.fromLink) : std::nullopt);
    EXPECT_EQ(roomCodeIfValid(c.text), c.ifValid ? std::optional<std::string>(c.ifValid) : std::nullopt);
  }
}

}  // namespace
}  // namespace brevanta
