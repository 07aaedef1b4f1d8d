// Annex-B byte streams: NAL units behind 00 00 01 or 00 00 00 01 start codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace brevanta {

// The units of `data`, without their start codes and without zero bytes right before the next start code.
// Bytes before the first start code are ignored; a buffer without one has no units.
std::vector<std::span<const uint8_t>> splitAnnexB(const uint8_t* data, size_t size);

// Appends 00 00 00 01 and the unit.
void appendNalUnit(std::vector<uint8_t>& out, std::span<const uint8_t> unit);

// NAL unit types by the first byte of the unit.
inline int hevcNalType(uint8_t first) { return (first >> 1) & 0x3F; }
inline int h264NalType(uint8_t first) { return first & 0x1F; }

// Which parameter set a unit is: 0 VPS, 1 SPS, 2 PPS, or -1 for anything else.
int parameterSetIndex(bool hevc, std::span<const uint8_t> unit);

}  // namespace brevanta
