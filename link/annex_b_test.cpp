/*
 * Checks how a byte stream is cut into units at its start codes, and how a unit's first byte tells
 * which parameter set it is. The tables hold the edge cases: zeros around start codes, input
 * without units, and a null pointer.
 */
#include "link/annex_b.h"

#include <gtest/gtest.h>

namespace brevanta {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the spans into vectors, because spans have no equality operator to compare with.
std::vector<Bytes> units(const Bytes& data) {
  std::vector<Bytes> out;
  for (auto u : splitAnnexB(data.data(), data.size())) out.emplace_back(u.begin(), u.end());
  return out;
}

TEST(AnnexBTest, SplitsOnThreeAndFourByteStartCodes) {
  struct Case {
    const char* name;
    Bytes data;
    std::vector<Bytes> expected;
  };
  const Case cases[] = {
      {"four-byte codes", {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}, {{0x67, 1, 2}, {0x68, 3}}},
      {"three-byte codes", {0, 0, 1, 0x65, 9, 0, 0, 1, 0x41, 7}, {{0x65, 9}, {0x41, 7}}},
      {"trailing zeros stay out", {0, 0, 1, 0x65, 9, 0, 0, 0, 0, 0, 1, 0x41}, {{0x65, 9}, {0x41}}},
      {"bytes before the first code ignored", {7, 7, 0, 0, 1, 0x09, 0xF0}, {{0x09, 0xF0}}},
      {"no start code, no unit", {1, 2, 3, 4, 5}, {}},
      {"a lone start code", {0, 0, 0, 1}, {}},
      {"too short", {0, 0}, {}},
      {"zero bytes inside a unit stay", {0, 0, 1, 0x65, 0, 0, 3, 1}, {{0x65, 0, 0, 3, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(units(c.data), c.expected) << c.name;
  // Null gives no units even with a size of 10, so the size is not trusted without data.
  EXPECT_TRUE(splitAnnexB(nullptr, 10).empty());
}

TEST(AnnexBTest, ParameterSetKinds) {
  // HEVC keeps the type in bits 1 to 6: 0x40 gives 32, so index 0, while 0x26 gives 19, which is
  // no parameter set.
  const Bytes vps{0x40, 0x01}, sps{0x42, 0x01}, pps{0x44, 0x01}, idr{0x26, 0x01};
  EXPECT_EQ(parameterSetIndex(true, vps), 0);
  EXPECT_EQ(parameterSetIndex(true, sps), 1);
  EXPECT_EQ(parameterSetIndex(true, pps), 2);
  EXPECT_EQ(parameterSetIndex(true, idr), -1);
  EXPECT_EQ(parameterSetIndex(false, Bytes{0x67}), 1);
  EXPECT_EQ(parameterSetIndex(false, Bytes{0x68}), 2);
  EXPECT_EQ(parameterSetIndex(false, Bytes{0x65}), -1);
  EXPECT_EQ(parameterSetIndex(false, Bytes{}), -1);
}

}  // namespace
}  // namespace brevanta
