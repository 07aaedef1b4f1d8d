// Annex-B splitting as the encoder, decoder and packetizers use it: every unit lies inside the input, in
// order, without a start code inside; units joined again with start codes split into the same units; and
// an access unit sent through the packetizer and back through the depacketizer keeps its units.

#include <algorithm>
#include <span>
#include <vector>

#include "link/annex_b.h"
#include "rtc/h264_rtp_depacketizer.h"
#include "rtc/h264_rtp_packetizer.h"
#include "rtc/h265_rtp_depacketizer.h"
#include "rtc/h265_rtp_packetizer.h"
#include "rtc/nal_unit.h"

using namespace brevanta;

namespace {

bool holdsStartCode(std::span<const uint8_t> unit) {
  for (size_t i = 2; i < unit.size(); ++i) {
    if (unit[i] == 1 && unit[i - 1] == 0 && unit[i - 2] == 0) return true;
  }
  return false;
}

std::vector<std::vector<uint8_t>> copies(const std::vector<std::span<const uint8_t>>& units) {
  std::vector<std::vector<uint8_t>> out;
  for (auto unit : units) out.emplace_back(unit.begin(), unit.end());
  return out;
}

// The access unit goes behind a parameter set, as a stream's first frame must open an access unit, and
// follows a whole key picture: after the start of a stream the depacketizer holds back every picture until
// a whole key picture has come.
void roundTripThroughRtp(bool hevc, std::vector<uint8_t> accessUnit, const std::vector<std::vector<uint8_t>>& units) {
  const std::vector<uint8_t> parameterSet = hevc ? std::vector<uint8_t>{0x40, 0x01, 0x0C} : std::vector<uint8_t>{0x67, 0x42};
  // The first slice of an IDR picture.
  const std::vector<uint8_t> keySlice = hevc ? std::vector<uint8_t>{0x26, 0x01, 0xAF} : std::vector<uint8_t>{0x65, 0x88};
  std::vector<uint8_t> keyPicture;
  appendNalUnit(keyPicture, parameterSet);
  appendNalUnit(keyPicture, keySlice);
  std::vector<uint8_t> withParameterSet;
  appendNalUnit(withParameterSet, parameterSet);
  accessUnit.insert(accessUnit.begin(), withParameterSet.begin(), withParameterSet.end());
  auto config = std::make_shared<rtc::RtpPacketizationConfig>(0x1234, "cname", 96, 90000);
  std::shared_ptr<rtc::RtpPacketizer> packetizer;
  std::shared_ptr<rtc::MediaHandler> depacketizer;
  if (hevc) {
    packetizer = std::make_shared<rtc::H265RtpPacketizer>(rtc::NalSeparator::StartSequence, config);
    depacketizer = std::make_shared<rtc::H265RtpDepacketizer>();
  } else {
    packetizer = std::make_shared<rtc::H264RtpPacketizer>(rtc::NalSeparator::StartSequence, config);
    depacketizer = std::make_shared<rtc::H264RtpDepacketizer>();
  }
  auto ignore = [](rtc::message_ptr) {};
  auto sendThrough = [&](const std::vector<uint8_t>& frame, uint32_t timestamp) {
    const auto* bytes = reinterpret_cast<const rtc::byte*>(frame.data());
    rtc::message_vector batch{rtc::make_message(rtc::binary(bytes, bytes + frame.size()), rtc::Message::Binary,
                                                std::make_shared<rtc::FrameInfo>(timestamp))};
    packetizer->outgoing(batch, ignore);
    depacketizer->incoming(batch, ignore);
    return batch;
  };
  if (sendThrough(keyPicture, 0).size() != 1) __builtin_trap();
  std::vector<std::vector<uint8_t>> back;
  for (const auto& frame : sendThrough(accessUnit, 3000)) {
    const auto* data = reinterpret_cast<const uint8_t*>(frame->data());
    auto again = copies(splitAnnexB(data, frame->size()));
    back.insert(back.end(), again.begin(), again.end());
  }
  std::vector<std::vector<uint8_t>> sendable{parameterSet};
  sendable.insert(sendable.end(), units.begin(), units.end());
  if (back != sendable) __builtin_trap();
}

// What an encoder can emit: the codec's NAL types, not the ones RTP keeps for its own packets.
bool encodable(bool hevc, const std::vector<uint8_t>& unit) {
  if (hevc) return unit.size() >= 2 && ((unit[0] >> 1) & 0x3F) < 48;
  const int type = unit[0] & 0x1F;
  return type >= 1 && type <= 23;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto units = splitAnnexB(data, size);
  const uint8_t* previousEnd = data;
  for (auto unit : units) {
    if (unit.empty() || unit.data() < previousEnd || unit.data() + unit.size() > data + size) __builtin_trap();
    if (holdsStartCode(unit) || unit.back() == 0) __builtin_trap();
    previousEnd = unit.data() + unit.size();
  }

  std::vector<uint8_t> joined;
  for (auto unit : units) appendNalUnit(joined, unit);
  const auto unitCopies = copies(units);
  if (copies(splitAnnexB(joined.data(), joined.size())) != unitCopies) __builtin_trap();

  // The length-prefixed form never reads past its input.
  const auto* bytes = reinterpret_cast<const rtc::byte*>(data);
  for (auto unit : rtc::splitNalUnits({bytes, size}, rtc::NalSeparator::Length)) {
    if (unit.data() < bytes || unit.data() + unit.size() > bytes + size) __builtin_trap();
  }

  if (!joined.empty() && joined.size() < (1u << 16)) {
    for (bool hevc : {false, true}) {
      if (std::all_of(unitCopies.begin(), unitCopies.end(), [hevc](const auto& u) { return encodable(hevc, u); })) {
        roundTripThroughRtp(hevc, joined, unitCopies);
      }
    }
  }
  return 0;
}
