#include "link/annex_b.h"

#include "rtc/nal_unit.h"

namespace brevanta {

std::vector<std::span<const uint8_t>> splitAnnexB(const uint8_t* data, size_t size) {
  std::vector<std::span<const uint8_t>> units;
  if (!data) return units;
  const auto* bytes = reinterpret_cast<const rtc::byte*>(data);
  for (auto unit : rtc::splitNalUnits({bytes, size})) {
    // A unit cannot begin at the very first byte after a start code; one that does is what came before
    // the first start code, and that is no unit here.
    if (unit.data() == bytes) continue;
    units.emplace_back(reinterpret_cast<const uint8_t*>(unit.data()), unit.size());
  }
  return units;
}

void appendNalUnit(std::vector<uint8_t>& out, std::span<const uint8_t> unit) {
  static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), unit.begin(), unit.end());
}

int parameterSetIndex(bool hevc, std::span<const uint8_t> unit) {
  if (unit.empty()) return -1;
  if (hevc) {
    const int t = hevcNalType(unit[0]);
    return t >= 32 && t <= 34 ? t - 32 : -1;
  }
  const int t = h264NalType(unit[0]);
  return t == 7 ? 1 : t == 8 ? 2 : -1;
}

}  // namespace brevanta
