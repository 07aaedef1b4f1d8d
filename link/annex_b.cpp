#include "link/annex_b.h"

namespace brevanta {

std::vector<std::span<const uint8_t>> splitAnnexB(const uint8_t* data, size_t size) {
  std::vector<std::span<const uint8_t>> units;
  if (!data || size <= 2) return units;
  size_t unitStart = 0;
  bool inUnit = false;
  size_t i = 0;
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (inUnit) {
        size_t end = i;
        while (end > unitStart && data[end - 1] == 0) --end;
        if (end > unitStart) units.emplace_back(data + unitStart, end - unitStart);
      }
      unitStart = i + 3;
      inUnit = true;
      i += 3;
    } else {
      ++i;
    }
  }
  if (inUnit && unitStart < size) units.emplace_back(data + unitStart, size - unitStart);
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
