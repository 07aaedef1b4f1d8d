/*
 * Checks RTP writing and parsing, extension elements, RTCP detection and NAL unit splitting
 * against hand-made bytes. Valid headers go through writeRtp and back through parseRtp, whose view
 * gives offsets and counts to look up in the same packet. A malformed packet must be refused
 * whole, while a broken element or unit length still yields what came before it.
 */
#include "rtc/rtp.h"

#include <gtest/gtest.h>

#include "rtc/nal_unit.h"

namespace brevanta::rtc {
namespace {

binary bytes(std::initializer_list<int> values) {
  binary out;
  for (int v : values) out.push_back(static_cast<byte>(v));
  return out;
}

// The rows sit on the limits of the one-byte form, ids 1 to 14 and 1 to 16 bytes: id 14 with 16
// bytes still gets 0xBEDE, while 17 bytes or id 200 needs 0x1000 for the whole block.
TEST(Rtp, HeaderWriteAndReadAgree) {
  struct Case {
    const char* name;
    std::vector<uint32_t> csrcs;
    std::vector<RtpExtensionElement> extensions;
    uint8_t padding;
    uint16_t profile;
  } cases[] = {
      {"plain", {}, {}, 0, 0},
      {"csrcs and padding", {1, 0xFFFFFFFF}, {}, 7, 0},
      {"one-byte extension", {}, {{1, bytes({0xAA})}, {14, binary(16, byte{0x55})}}, 0, 0xBEDE},
      {"two-byte for a long element", {9}, {{3, binary(17, byte{1})}, {2, bytes({7, 8})}}, 3, 0x1000},
      {"two-byte for a high id", {}, {{200, bytes({1, 2, 3})}}, 0, 0x1000},
  };
  const binary payload = bytes({0x65, 1, 2, 3, 4});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtpHeader header;
    header.marker = true;
    header.payloadType = 107;
    // 65535 fills both bytes, and the timestamp below has its top bit set, so a narrowed or
    // sign-extended read would show.
    header.sequenceNumber = 65535;
    header.timestamp = 0xDEADBEEF;
    header.ssrc = 0x01020304;
    header.csrcs = c.csrcs;
    header.extensions = c.extensions;
    binary packet = writeRtp(header, payload.data(), payload.size(), c.padding);
    auto view = parseRtp(packet);
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->marker);
    EXPECT_EQ(view->payloadType, 107);
    EXPECT_EQ(view->sequenceNumber, 65535);
    EXPECT_EQ(view->timestamp, 0xDEADBEEF);
    EXPECT_EQ(view->ssrc, 0x01020304u);
    EXPECT_EQ(view->csrcCount, c.csrcs.size());
    EXPECT_EQ(view->extensionProfile, c.profile);
    EXPECT_EQ(view->paddingSize, c.padding);
    // Fatal on a mismatch, because the comparison below reads payload.size() bytes of the packet
    // from the offset.
    ASSERT_EQ(view->payloadSize, payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), packet.begin() + static_cast<ptrdiff_t>(view->payloadOffset)));
    auto elements = rtpExtensionElements(packet.data(), *view);
    ASSERT_EQ(elements.size(), c.extensions.size());
    for (size_t i = 0; i < elements.size(); ++i) {
      EXPECT_EQ(elements[i].id, c.extensions[i].id);
      EXPECT_EQ(elements[i].data, c.extensions[i].data);
    }
  }
}

TEST(Rtp, ParsesTheSubscriberAudioLayout) {
  // Two CSRCs and a one-word extension: the payload begins at 12 + 8 + 4 + 4 = 28.
  binary packet = bytes({0x92, 111, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5,
                         0xBE, 0xDE, 0, 1, 0x10, 0xFF, 0, 0, 0xAB, 0xCD});
  // In the extension word, 0x10 means id 1 with length 0 + 1, 0xFF is its data and the two zeros
  // are padding, not elements.
  auto view = parseRtp(packet);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->payloadOffset, 28u);
  EXPECT_EQ(view->payloadSize, 2u);
  auto elements = rtpExtensionElements(packet.data(), *view);
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(elements[0].id, 1);
  EXPECT_EQ(elements[0].data, bytes({0xFF}));
}

// 0x83 announces three CSRCs, 12 bytes, where 4 follow; the overlong extension claims 2 words, 8
// bytes, and has 4; the last row counts 3 padding bytes in 2. A padding count of zero is invalid
// because the count includes its own byte.
TEST(Rtp, RefusesMalformedPackets) {
  struct Case {
    const char* name;
    binary packet;
  } cases[] = {
      {"short", bytes({0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0})},
      {"version 1", bytes({0x40, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"rtcp", bytes({0x80, 200, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"csrcs beyond the end", bytes({0x83, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1})},
      {"extension header cut", bytes({0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE})},
      {"extension longer than the packet", bytes({0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 2, 1, 2, 3, 4})},
      {"padding count zero", bytes({0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 5, 0})},
      {"padding beyond the payload", bytes({0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 5, 3})},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseRtp(c.packet)) << c.name;
  EXPECT_TRUE(isRtcp(bytes({0x81, 205, 0, 2, 0, 0, 0, 1}).data(), 8));
  EXPECT_FALSE(isRtcp(bytes({0x80, 96, 0, 2, 0, 0, 0, 1}).data(), 8));
}

TEST(Rtp, ExtensionElementsStopAtBrokenLengths) {
  // One-byte element claiming 4 bytes with only 2 left in the block, after a valid one.
  binary packet = bytes({0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 1, 0x10, 9, 0x23, 7, 0x42});
  // 0x23 is id 2 with length 3 + 1 = 4, but the one-word block ends after the 7. The block itself
  // fits the packet, so parsing succeeds and the element list stops early.
  auto view = parseRtp(packet);
  ASSERT_TRUE(view);
  auto elements = rtpExtensionElements(packet.data(), *view);
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(elements[0].data, bytes({9}));
}

// Zeros before a start code or at the end belong to no unit, so 0x65, four zeros and a 1 yield
// just 0x65. Length mode reads 4-byte big-endian sizes: the last claims 9 bytes with 1 left, which
// ends the split but keeps the two units before it.
TEST(NalUnits, SplitsOnBothStartCodeLengths) {
  struct Case {
    const char* name;
    binary input;
    NalSeparator separator;
    std::vector<binary> units;
  } cases[] = {
      {"4 then 3", bytes({0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2}), NalSeparator::StartSequence,
       {bytes({0x67, 1}), bytes({0x68, 2})}},
      {"3 then 4 with a trailing zero", bytes({0, 0, 1, 0x65, 0, 0, 0, 0, 1, 0x41, 9, 0}),
       NalSeparator::StartSequence, {bytes({0x65}), bytes({0x41, 9})}},
      {"zeros inside a unit stay", bytes({0, 0, 1, 0x65, 0, 0, 3, 0, 7}), NalSeparator::StartSequence,
       {bytes({0x65, 0, 0, 3, 0, 7})}},
      {"no start code", bytes({0x65, 1, 2}), NalSeparator::StartSequence, {bytes({0x65, 1, 2})}},
      {"a start code that ends the input starts no unit", bytes({0, 0, 1, 0x41, 7, 0, 0, 0, 1}),
       NalSeparator::StartSequence, {bytes({0x41, 7})}},
      {"empty units skipped", bytes({0, 0, 1, 0, 0, 1, 0x09, 0xF0}), NalSeparator::LongStartSequence,
       {bytes({0x09, 0xF0})}},
      {"lengths", bytes({0, 0, 0, 2, 0x67, 1, 0, 0, 0, 1, 0x68, 0, 0, 0, 9, 1}), NalSeparator::Length,
       {bytes({0x67, 1}), bytes({0x68})}},
  };
  for (const auto& c : cases) {
    auto units = splitNalUnits(c.input, c.separator);
    ASSERT_EQ(units.size(), c.units.size()) << c.name;
    for (size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(binary(units[i].begin(), units[i].end()), c.units[i]) << c.name << " unit " << i;
    }
  }
}

}  // namespace
}  // namespace brevanta::rtc
