// The display texts byte for byte: what each end writes, what each end reads back, and what a hostile or
// broken display turns into.
#include "link/feed_display.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <string>

namespace brevanta {
namespace {

// A string and not a char, so that "Ada" + US joins text; adding a char to a literal would move
// its pointer instead. Keeping it apart from the literals also stops a hex escape from swallowing
// following letters such as the "A" of "Ada".
const std::string US(1, kDisplaySeparator);

TEST(FeedDisplay, GuestDisplayFields) {
  struct Case {
    const char* what;
    std::string name, tag, formats, net, monitor, key;
    std::string expected;
  };
  // Literals are split after an escape where the next letter is itself a hex digit, as in "\x7f"
  // "a"; unsplit, the compiler would read a single longer escape.
  const Case cases[] = {
      {"name only", "Ada", "", "", "", "", "", "Ada" + US + US},
      {"empty name", "", "t1", "", "", "", "", "Guest" + US + "t1" + US},
      {"white space is a name", "  ", "", "", "", "", "", "  " + US + US},
      {"only the key", "Ada", "", "", "", "", "3", "Ada" + US + US + US + US + US + "3"},
      {"only the monitor", "Ada", "x", "640x480@30", "", "1,0", "", "Ada" + US + "x" + US + "640x480@30" + US + US + "1,0"},
      {"only the network", "Ada", "", "", "1,2,0,0", "", "", "Ada" + US + US + US + "1,2,0,0"},
      {"all", "Ada", "t", "f", "n", "m", "k", "Ada" + US + "t" + US + "f" + US + "n" + US + "m" + US + "k"},
      // A separator in the name would shift every later field the host reads.
      {"separator in name", "A" + US + "da", "t" + US, "", "", "", "", "Ada" + US + "t" + US},
      {"line breaks and controls", "A\nd\r\x7f" "a\xc2\x85\xe2\x80\xa8\xe2\x80\xa9", "\t", "", "", "", "", "Ada" + US + US},
      {"non-ASCII kept", "Ay\xc5\x9f" "e", "", "", "", "", "", "Ay\xc5\x9f" "e" + US + US},
      // A guest must not pass for the host's program or for another guest's return feed.
      {"program prefix", "__prog__", "", "", "", "", "", "_prog__" + US + US},
      {"return prefix", "____ret__12", "", "", "", "", "", "_ret__12" + US + US},
      {"prefix behind a control", "\x1f__prog__", "", "", "", "", "", "_prog__" + US + US},
      {"underscores only", "____", "", "", "", "", "", "_" + US + US},
      {"one underscore", "_Ada", "", "", "", "", "", "_Ada" + US + US},
      {"controls only", "\x01\x02", "", "", "", "", "", "Guest" + US + US},
  };
  for (const Case& c : cases) {
    // Goes through both writers in the order a guest display needs: the base cleans name and tag,
    // then the remaining fields are appended.
    EXPECT_EQ(MakeGuestDisplay(MakeBaseDisplay(c.name, c.tag), c.formats, c.net, c.monitor, c.key), c.expected)
        << c.what;
    // Whatever the name was, the written text must not be read as the host's program and must be
    // accepted as a guest display. This is what the underscore rows are for.
    EXPECT_FALSE(ParseProgramDisplay(c.expected)) << c.what;
    EXPECT_TRUE(ParseGuestDisplay(c.expected)) << c.what;
  }
}

TEST(FeedDisplay, GuestFieldWriters) {
  EXPECT_EQ(MonitorText(1, 0), "1,0");
  // Everything above 0 counts as on and everything else as off, so 5 and -3 are written as 1 and
  // 0.
  EXPECT_EQ(MonitorText(5, -3), "1,0");
  EXPECT_EQ(MonitorText(0, 1), "0,1");
  EXPECT_EQ(SpeedTestNetText(8'000'000, 0), "8000000,0,0,0");
  EXPECT_EQ(SpeedTestNetText(-5, 12), "0,12,0,0");
  // Covers rounding down (1234.4) and up (99.6), the largest 64-bit count without loss of digits,
  // and a frame rate that rounds up to 30.0.
  EXPECT_EQ(NetworkText(1234.4, 99.6, 18446744073709551615ull, 7, 29.96), "1234,100,18446744073709551615,7,30.0");
}

TEST(FeedDisplay, GuestDisplayAsTheHostReadsIt) {
  struct Case {
    const char* what;
    std::string display;
    bool guest;
    std::optional<NetworkReport> network;
    // Optionals keep two outcomes apart: nullopt means that nothing readable arrived, while -1 is
    // a value that was read, or the default beside one that was.
    std::optional<int32_t> mic, spk;
    int64_t key;
  };
  const Case cases[] = {
      {"bare", "Ada" + US + US, true, std::nullopt, std::nullopt, std::nullopt, 0},
      {"speed-test form", "Ada" + US + US + US + "8000000,0,0,0", true, NetworkReport{8e6, 0, 0, 0, std::nullopt},
       std::nullopt, std::nullopt, 0},
      {"measurement", "Ada" + US + US + "f" + US + "1500.5,2e3,10,20,24.7" + US + "1,0" + US + "7", true,
       NetworkReport{1500.5, 2000, 10, 20, 24}, 1, 0, 7},
      {"three numbers are no report", "A" + US + US + US + "1,2,3", true, std::nullopt, std::nullopt, std::nullopt, 0},
      {"negative byte count refused", "A" + US + US + US + "1,2,-1,4", true, std::nullopt, std::nullopt, std::nullopt,
       0},
      {"huge byte count saturates", "A" + US + US + US + "1,2,99999999999999999999999,4", true,
       NetworkReport{1, 2, UINT64_MAX, 4, std::nullopt}, std::nullopt, std::nullopt, 0},
      {"not finite refused", "A" + US + US + US + "inf,2,3,4", true, std::nullopt, std::nullopt, std::nullopt, 0},
      {"monitor reduced to signs", "A" + US + US + US + US + "-7,9", true, std::nullopt, -1, 1, 0},
      {"one monitor value", "A" + US + US + US + US + "3", true, std::nullopt, 1, -1, 0},
      {"unreadable monitor keeps the last", "A" + US + US + US + US + "x", true, std::nullopt, std::nullopt,
       std::nullopt, 0},
      {"key takes the rest", "A" + US + US + US + US + US + "12" + US + "99", true, std::nullopt, std::nullopt,
       std::nullopt, 12},
      {"key saturates", "A" + US + US + US + US + US + "99999999999999999999999", true, std::nullopt, std::nullopt,
       std::nullopt, INT64_MAX},
      {"host feed", "__prog__", false, std::nullopt, std::nullopt, std::nullopt, 0},
      {"other host feed", "__x", false, std::nullopt, std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const auto guest = ParseGuestDisplay(c.display);
    // A mismatch ends the whole test, because the checks below dereference the optional.
    ASSERT_EQ(guest.has_value(), c.guest) << c.what;
    if (!guest) continue;
    // The doubles are compared exactly, which works because the figures in the table, such as
    // 1500.5 and 2e3, have exact binary forms.
    EXPECT_EQ(guest->network, c.network) << c.what;
    EXPECT_EQ(guest->mic, c.mic) << c.what;
    EXPECT_EQ(guest->spk, c.spk) << c.what;
    EXPECT_EQ(guest->key, c.key) << c.what;
  }
  // The text ends after the third field, without separators for the later ones; the table above
  // does not look at the three text fields, so they are checked here.
  const auto full = ParseGuestDisplay("Ada" + US + "tag" + US + "640x480@30");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->name, "Ada");
  EXPECT_EQ(full->tag, "tag");
  EXPECT_EQ(full->cameraFormats, "640x480@30");
}

TEST(FeedDisplay, ProgramDisplay) {
  struct Case {
    const char* what;
    std::string display;
    // nullopt is expected only when the prefix is missing or followed by a byte other than the
    // separator. Unreadable numbers after a valid prefix give a default ProgramDisplay.
    std::optional<ProgramDisplay> read;
  };
  const Case cases[] = {
      {"alone", "__prog__", ProgramDisplay{}},
      {"edge and fps", "__prog__" + US + "1920,30", ProgramDisplay{{1920, 30, 0}, 0}},
      {"only orientation", "__prog__" + US + "0,0,0,2", ProgramDisplay{{0, 0, 0}, 2}},
      {"all four", "__prog__" + US + "1280,25,720,1", ProgramDisplay{{1280, 25, 720}, 1}},
      {"other byte after prefix", "__prog__x", std::nullopt},
      {"not the prefix", "__pro", std::nullopt},
      {"separator, nothing", "__prog__" + US, ProgramDisplay{}},
      {"garbage after separator", "__prog__" + US + "abc", ProgramDisplay{}},
      {"stops at a bad separator", "__prog__" + US + "640;30", ProgramDisplay{{640, 0, 0}, 0}},
      {"overflow saturates", "__prog__" + US + "99999999999,-99999999999", ProgramDisplay{{INT32_MAX, INT32_MIN, 0}, 0}},
      {"leading space and plus", "__prog__" + US + " +5, 6", ProgramDisplay{{5, 6, 0}, 0}},
      {"space before comma stops", "__prog__" + US + "5 ,6", ProgramDisplay{{5, 0, 0}, 0}},
      {"sign alone", "__prog__" + US + "-,6", ProgramDisplay{}},
  };
  // Reading stops at the first byte that does not fit and keeps what came before: "640;30" gives
  // edge 640 and fps 0, and "5 ,6" stops at the space.
  for (const Case& c : cases) EXPECT_EQ(ParseProgramDisplay(c.display), c.read) << c.what;

  // Writer and reader agree.
  const std::pair<ProgramDisplay, std::string> written[] = {
      {{}, "__prog__"},
      {{{1920, 30, 0}, 0}, "__prog__" + US + "1920,30"},
      {{{1920, 30, 1080}, 0}, "__prog__" + US + "1920,30,1080"},
      {{{0, 0, 0}, 2}, "__prog__" + US + "0,0,0,2"},
      {{{1280, 25, 720}, 1}, "__prog__" + US + "1280,25,720,1"},
  };
  for (const auto& [program, text] : written) {
    EXPECT_EQ(MakeProgramDisplay(program.request, program.orientation), text);
    // Reading the expected text, not the writer's output, checks the parser on its own even when
    // the writer fails.
    EXPECT_EQ(ParseProgramDisplay(text), program) << text;
  }
}

TEST(FeedDisplay, ReturnDisplay) {
  // What a bare return display means: every earlier wish is withdrawn. Rows with only zero,
  // negative or unreadable values must end up here too.
  const ReturnDisplay reset{};  // encoder 0, monitor -1/-1/0/0, quality 0
  struct Case {
    const char* what;
    std::string display;
    std::string ownId;
    std::optional<ReturnDisplay> read;
  };
  // In the bounded encoder row, 200000 becomes 100000, mode 3 becomes 0, the interval 15 becomes
  // 10, peak 50 becomes 100, priority 7 becomes 0 and profile 2 stays. In the overflow row, the
  // bitrate first saturates at INT32_MAX and is then cut to 100000, while the quality edge
  // saturates at INT32_MIN and becomes 0. The camera request 99999,999 passes unchanged.
  const Case cases[] = {
      {"prefix only resets", "__ret__123", "123", reset},
      {"another guest whose id begins with ours", "__ret__123" + US + "640,30", "12", std::nullopt},
      {"another guest, bare", "__ret__123", "12", std::nullopt},
      {"no own id yet", "__ret__" + US + "640,30", "", std::nullopt},
      {"camera request", "__ret__7" + US + "1280,30,720", "7", ReturnDisplay{{1280, 30, 720}, {}, {}, {}}},
      {"camera request unbounded", "__ret__7" + US + "99999,999", "7", ReturnDisplay{{99999, 999, 0}, {}, {}, {}}},
      {"encoder bounded", "__ret__7" + US + "0,0,0" + US + "200000,3,15,50,7,2", "7",
       ReturnDisplay{{}, {100000, 0, 10, 100, 0, 2}, {}, {}}},
      {"encoder peak above 400", "__ret__7" + US + "0,0,0" + US + "1,2,1,900,1,1", "7",
       ReturnDisplay{{}, {1, 2, 1, 400, 1, 1}, {}, {}}},
      {"encoder negatives", "__ret__7" + US + "0,0,0" + US + "-1,-1,-1,-1,-1,-1", "7", reset},
      {"monitor signs", "__ret__7" + US + "0,0,0" + US + "0,0,0,0,0,0" + US + "-5,3,9,4", "7",
       ReturnDisplay{{}, {}, {-1, 1, 9, 4}, {}}},
      {"quality bounded", "__ret__7" + US + US + US + US + "9000,200,50,1", "7",
       ReturnDisplay{{}, {}, {}, {7680, 120, 50, 1}}},
      {"missing parts keep defaults", "__ret__7" + US + "1,2" + US + US, "7", ReturnDisplay{{1, 2, 0}, {}, {}, {}}},
      {"unreadable monitor keeps no wish", "__ret__7" + US + US + US + "x,y", "7", reset},
      {"overflow saturates then bounds", "__ret__7" + US + US + "99999999999999999" + US + US + "-99999999999999",
       "7", ReturnDisplay{{}, {100000, 0, 0, 0, 0, 0}, {}, {}}},
      {"other byte after id", "__ret__7x", "7", std::nullopt},
      {"program display", "__prog__", "7", std::nullopt},
  };
  // Comparing whole optionals also checks that the parts a row does not mention keep their
  // defaults, such as -1 for the microphone.
  for (const Case& c : cases) EXPECT_EQ(ParseReturnDisplay(c.display, c.ownId), c.read) << c.what;
}

// Writes each set of wishes, compares the text and reads it back. The wishes must already lie
// within the bounds and use signs for the monitor, otherwise the reader would change them and the
// round trip would fail.
TEST(FeedDisplay, ReturnDisplayRoundTrips) {
  struct Case {
    ReturnDisplay wishes;
    std::string text;
  };
  // The rows add parts step by step. With only a quality wish, the writer puts in "0,0,0", six
  // encoder zeros and "-1,-1,0,0" first, so quality stays the fourth part and the neutral values
  // read back as defaults.
  const Case cases[] = {
      {{}, "__ret__42"},
      {{{640, 0, 0}, {}, {}, {}}, "__ret__42" + US + "640,0"},
      {{{640, 30, 360}, {}, {}, {}}, "__ret__42" + US + "640,30,360"},
      {{{}, {0, 2, 0, 0, 0, 0}, {}, {}}, "__ret__42" + US + "0,0,0" + US + "0,2,0,0,0,0"},
      // Only a monitor key: every earlier part is written so the reader finds the monitor in its place.
      {{{}, {}, {-1, -1, 0, 5}, {}}, "__ret__42" + US + "0,0,0" + US + "0,0,0,0,0,0" + US + "-1,-1,0,5"},
      {{{}, {}, {}, {1920, 60, 8000, 3}},
       "__ret__42" + US + "0,0,0" + US + "0,0,0,0,0,0" + US + "-1,-1,0,0" + US + "1920,60,8000,3"},
      {{{1280, 30, 720}, {6000, 2, 2, 150, 1, 2}, {1, 0, 4, 2}, {1280, 30, 6000, 1}},
       "__ret__42" + US + "1280,30,720" + US + "6000,2,2,150,1,2" + US + "1,0,4,2" + US + "1280,30,6000,1"},
  };
  for (const Case& c : cases) {
    const std::string written = MakeReturnDisplay("42", c.wishes.request, c.wishes.encoder, c.wishes.monitor,
                                                  c.wishes.quality);
    EXPECT_EQ(written, c.text);
    EXPECT_EQ(ParseReturnDisplay(written, "42"), c.wishes) << written;
    EXPECT_EQ(ClassifyFeed(written, "42"), FeedRole::ownReturn);
    // Id 4 is a prefix of 42, but the byte after it is "2" and not the separator or the end, so
    // the display belongs to someone else.
    EXPECT_EQ(ClassifyFeed(written, "4"), FeedRole::other);
  }
  EXPECT_EQ(ClassifyFeed("__prog__", "42"), FeedRole::program);
  EXPECT_EQ(ClassifyFeed("Ada" + US + US, "42"), FeedRole::other);
}

TEST(FeedDisplay, ScannerCountsLikeScanf) {
  struct Case {
    std::string text;
    int converted;
    std::array<int32_t, 3> values;
  };
  // A 9 marks a slot that was never written. "1,,3" gives one value because the second number
  // fails at the comma, and the 3 is not reached. 2147483648 is one above INT32_MAX and
  // -2147483649 one below INT32_MIN, so both saturate and still count as converted.
  const Case cases[] = {
      {"1,2,3", 3, {1, 2, 3}},        {"1,2", 2, {1, 2, 9}},         {"", 0, {9, 9, 9}},
      {",2,3", 0, {9, 9, 9}},         {"1,,3", 1, {1, 9, 9}},        {"\t-4,\n+5,6x", 3, {-4, 5, 6}},
      {"2147483648", 1, {INT32_MAX, 9, 9}}, {"-2147483649", 1, {INT32_MIN, 9, 9}},
      {"--1", 0, {9, 9, 9}},          {"1" + US + "2", 1, {1, 9, 9}},
  };
  for (const Case& c : cases) {
    // Filled anew for each row, so values from an earlier row cannot hide a slot that should have
    // stayed untouched.
    std::array<int32_t, 3> values{9, 9, 9};
    EXPECT_EQ(ScanInts(c.text, values), c.converted) << c.text;
    EXPECT_EQ(values, c.values) << c.text;
  }
  // Starts at a value no input would produce, so the check after the two refusals proves that a
  // failed read leaves the output alone.
  uint64_t u = 7;
  EXPECT_FALSE(NumberScanner("-1").uint64(u));
  EXPECT_FALSE(NumberScanner("+1").uint64(u));
  EXPECT_EQ(u, 7u);
  // This is 2^64, one more than uint64_t can hold, with a leading space that is skipped; the read
  // succeeds with the largest value.
  EXPECT_TRUE(NumberScanner(" 18446744073709551616").uint64(u));
  EXPECT_EQ(u, UINT64_MAX);
  double d = 0;
  EXPECT_TRUE(NumberScanner("+1.5").real(d));
  EXPECT_EQ(d, 1.5);
  EXPECT_FALSE(NumberScanner("+-1.5").real(d));
  // "nan" is refused by the finite test after parsing, and "1e999" by the range error of the
  // parser itself.
  EXPECT_FALSE(NumberScanner("nan").real(d));
  EXPECT_FALSE(NumberScanner("1e999").real(d));
}

}  // namespace
}  // namespace brevanta
