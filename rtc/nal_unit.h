#pragma once
// Splitting an encoded access unit into its NAL units.

#include <span>
#include <vector>

#include "rtc/message.h"

namespace brevanta::rtc {

enum class NalSeparator {
  StartSequence,       // Annex-B, 3- or 4-byte start codes, mixed freely
  LongStartSequence,   // Annex-B written with 00 00 00 01 only
  ShortStartSequence,  // Annex-B written with 00 00 01 only
  Length,              // each unit behind its 32-bit big-endian length
};

// The NAL units, without start codes or lengths. Zero bytes that trail a unit (the zero of a
// 4-byte start code, or padding) are not part of it. Bytes before the first start code count as a
// unit when they are not all zero; a length that overruns the input ends the list.
std::vector<std::span<const byte>> splitNalUnits(std::span<const byte> data,
                                                 NalSeparator separator = NalSeparator::StartSequence);

}  // namespace brevanta::rtc
