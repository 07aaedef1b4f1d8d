#include "rtc/nal_unit.h"

#include <cstring>

#include "rtc/byte_io.h"

namespace brevanta::rtc {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// Index of the first byte after the next 00 00 01 at or after `from`, or kNone when there is none. A
// start code that ends the input returns `size`: it is still a start code, with no unit behind it.
size_t nextStartCodeEnd(const byte* data, size_t size, size_t from) {
  size_t i = from + 2;
  while (i < size) {
    const void* hit = std::memchr(data + i, 1, size - i);
    if (!hit) return kNone;
    i = static_cast<size_t>(static_cast<const byte*>(hit) - data);
    if (data[i - 1] == byte{0} && data[i - 2] == byte{0}) return i + 1;
    ++i;
  }
  return kNone;
}

void addUnit(std::vector<std::span<const byte>>& units, const byte* begin, const byte* end) {
  while (end > begin && end[-1] == byte{0}) --end;
  if (end > begin) units.emplace_back(begin, end);
}

}  // namespace

std::vector<std::span<const byte>> splitNalUnits(std::span<const byte> data, NalSeparator separator) {
  std::vector<std::span<const byte>> units;
  const byte* p = data.data();
  const size_t size = data.size();

  if (separator == NalSeparator::Length) {
    size_t offset = 0;
    while (size - offset >= 4) {
      size_t length = be32(p + offset);
      offset += 4;
      if (length > size - offset) break;
      if (length > 0) units.emplace_back(p + offset, length);
      offset += length;
    }
    return units;
  }

  if (size < 3) {
    addUnit(units, p, p + size);
    return units;
  }
  size_t start = nextStartCodeEnd(p, size, 0);
  if (start == kNone) {
    addUnit(units, p, p + size);
    return units;
  }
  addUnit(units, p, p + start - 3);
  while (start < size) {
    const size_t next = nextStartCodeEnd(p, size, start);
    addUnit(units, p + start, p + (next == kNone ? size : next - 3));
    if (next == kNone) break;
    start = next;
  }
  return units;
}

}  // namespace brevanta::rtc
