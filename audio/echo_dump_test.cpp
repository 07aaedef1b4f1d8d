/*
 * Feeds the dump samples under a clock that the tests move by hand, then decodes the resulting
 * bytes and compares kind, timestamp and samples with what went in. The fixture gives each test
 * its own directory, file path and clock, and removes the directory afterwards. Reading back while
 * the dump is still open works because each record goes straight to the descriptor, with no
 * user-space buffer to flush. The last test reaches the dump through the canceller instead of
 * calling it directly.
 */
#include "audio/echo_dump.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "audio/echo_canceller.h"

namespace brevanta {
namespace {

struct Record {
  uint8_t kind;
  uint64_t nanos;
  std::vector<float> samples;
};

std::vector<uint8_t> readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Reads the file as the plain sequence of records; fails the test on any trailing or short bytes.
std::vector<Record> parse(const std::vector<uint8_t>& bytes) {
  std::vector<Record> records;
  size_t at = 0;
  while (at < bytes.size()) {
    // The fixed part of a record is 1 + 8 + 4 = 13 bytes. A failed EXPECT does not leave the
    // function, so the break below is what stops reads past the end.
    EXPECT_GE(bytes.size() - at, 13u);
    if (bytes.size() - at < 13) break;
    Record r;
    r.kind = bytes[at];
    uint32_t n = 0;
    for (int i = 7; i >= 0; --i) r.nanos = (r.nanos << 8) | bytes[at + 1 + i];
    // Starting at the highest byte makes the decoding independent of the host's byte order: E0 01
    // 00 00 gives 0x1E0, or 480 samples.
    for (int i = 3; i >= 0; --i) n = (n << 8) | bytes[at + 9 + i];
    EXPECT_GE(bytes.size() - at - 13, n * 4u);
    if (bytes.size() - at - 13 < n * 4u) break;
    r.samples.resize(n);
    for (uint32_t k = 0; k < n; ++k) {
      uint32_t bits = 0;
      for (int i = 3; i >= 0; --i) bits = (bits << 8) | bytes[at + 13 + 4 * k + i];
      std::memcpy(&r.samples[k], &bits, 4);
    }
    records.push_back(std::move(r));
    // A record of 480 samples advances by 13 + 1920 = 1933 bytes, one of 3 samples by 25.
    at += 13 + 4 * size_t{n};
  }
  return records;
}

class EchoDumpTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The test's name is part of the path, so tests of this fixture do not share a file within a
    // run.
    dir_ = std::filesystem::temp_directory_path() /
           ("echo-dump-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    file_ = dir_ / "echo-dump.bin";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::filesystem::path file_;
  FakeClock clock_;
};

TEST_F(EchoDumpTest, RecordsInterleaveInWriteOrderAndStopAfterFortySeconds) {
  {
    // The inner scope closes the stream, so the old text is on disk before the dump opens and
    // truncates the file.
    std::ofstream old(file_, std::ios::binary);
    old << "left over from an earlier run";
  }
  EchoDump dump(true, file_, clock_);
  std::vector<float> ref(480);
  for (size_t i = 0; i < ref.size(); ++i) ref[i] = 0.001f * static_cast<float>(i) - 0.2f;
  std::vector<float> mic = {1.5f, -2.25f, 3.0f};

  int64_t start = clock_.nowNanos();
  dump.write(EchoDump::kReference, ref.data(), static_cast<int64_t>(ref.size()));
  EXPECT_EQ(std::filesystem::file_size(file_), 1u + 8u + 4u + 1920u);
  clock_.advance(std::chrono::milliseconds(10));
  dump.write(EchoDump::kMicrophone, mic.data(), 3);
  // A count below 1 returns before the file is touched, so this call must not appear as an empty
  // record.
  dump.write(EchoDump::kMicrophone, mic.data(), 0);
  clock_.advance(std::chrono::milliseconds(39'990));  // exactly 40 s after the first record: still written
  dump.write(EchoDump::kReference, mic.data(), 1);
  // One nanosecond past the window is enough, as the limit is compared with a strict "greater
  // than". Of the five writes, three remain.
  clock_.advance(std::chrono::nanoseconds(1));
  dump.write(EchoDump::kMicrophone, mic.data(), 3);

  std::vector<Record> records = parse(readAll(file_));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].kind, 0);
  EXPECT_EQ(records[0].nanos, static_cast<uint64_t>(start));
  EXPECT_EQ(records[0].samples, ref);
  EXPECT_EQ(records[1].kind, 1);
  EXPECT_EQ(records[1].nanos, static_cast<uint64_t>(start + 10'000'000));
  EXPECT_EQ(records[1].samples, mic);
  EXPECT_EQ(records[2].kind, 0);
  EXPECT_EQ(records[2].nanos, static_cast<uint64_t>(start + EchoDump::kWindowNanos));
}

TEST_F(EchoDumpTest, DisabledOrUncreatableDumpWritesNothing) {
  float x[4] = {};
  EchoDump off(false, file_, clock_);
  off.write(EchoDump::kReference, x, 4);
  EXPECT_FALSE(std::filesystem::exists(file_));

  // Opening fails because the parent directory does not exist. The attempt is marked as made
  // before the open, so the second write does not retry and returns on the negative descriptor.
  EchoDump nowhere(true, dir_ / "missing" / "echo-dump.bin", clock_);
  nowhere.write(EchoDump::kReference, x, 4);
  nowhere.write(EchoDump::kMicrophone, x, 4);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

// What the canceller dumps: the mono reference and the microphone as it enters the module path, before
// the hold; nothing while off and nothing from the stereo feed.
TEST_F(EchoDumpTest, CancellerDumpsMonoReferenceAndMicrophoneOnlyWhileOn) {
  // Declared before the canceller, which is given its address, so that it is destroyed after it.
  EchoDump dump(true, file_, clock_);
  EchoCanceller::Options options;
  options.echoGate = false;
  options.dump = &dump;
  EchoCanceller canceller(48, options);
  ASSERT_TRUE(canceller.usesModule());
  std::vector<float> ref(480, 0.25f);
  std::vector<float> mic(100, -0.5f);

  canceller.feedReference(ref.data(), 480);
  // Processing works on a copy, which keeps `mic` as the untouched input for the comparison at the
  // end.
  std::vector<float> micCopy = mic;
  canceller.processMic(micCopy.data(), 100);
  canceller.setOn(true);
  // The stereo feed comes while the canceller is on, so a record from it would show up as a third
  // one below.
  canceller.feedReferenceStereo(ref.data(), ref.data(), 480);
  canceller.feedReference(ref.data(), 480);
  micCopy = mic;
  canceller.processMic(micCopy.data(), 100);

  std::vector<Record> records = parse(readAll(file_));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, 0);
  EXPECT_EQ(records[0].samples, ref);
  EXPECT_EQ(records[1].kind, 1);
  EXPECT_EQ(records[1].samples, mic);
}

}  // namespace
}  // namespace brevanta
