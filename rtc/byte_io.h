/*
 * Converts between integers and big-endian bytes, whatever the byte order of the machine. The
 * wider functions are put together from the narrower ones, and none of them checks a length or
 * needs aligned memory.
 */
#pragma once
// Big-endian reads and writes on byte buffers; callers check the bounds first.

#include <cstddef>
#include <cstdint>

namespace brevanta::rtc {

inline uint8_t u8(const std::byte* p) { return static_cast<uint8_t>(p[0]); }
inline uint16_t be16(const std::byte* p) { return static_cast<uint16_t>(u8(p) << 8 | u8(p + 1)); }
inline uint32_t be24(const std::byte* p) {
  // The bytes 01 02 03 give 0x010203. Each is widened before the shift, so no bits are lost.
  return static_cast<uint32_t>(u8(p)) << 16 | static_cast<uint32_t>(u8(p + 1)) << 8 | u8(p + 2);
}
inline uint32_t be32(const std::byte* p) { return static_cast<uint32_t>(be16(p)) << 16 | be16(p + 2); }
inline uint64_t be64(const std::byte* p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }

inline void put8(std::byte* p, uint8_t v) { p[0] = static_cast<std::byte>(v); }
inline void put16(std::byte* p, uint16_t v) {
  put8(p, static_cast<uint8_t>(v >> 8));
  put8(p + 1, static_cast<uint8_t>(v));
}
// Writes the low 24 bits; the top byte of v is dropped without notice.
inline void put24(std::byte* p, uint32_t v) {
  put8(p, static_cast<uint8_t>(v >> 16));
  put16(p + 1, static_cast<uint16_t>(v));
}
inline void put32(std::byte* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}
inline void put64(std::byte* p, uint64_t v) {
  // The high half goes first: the narrowing casts split the value into bytes 0 to 3 and 4 to 7.
  put32(p, static_cast<uint32_t>(v >> 32));
  put32(p + 4, static_cast<uint32_t>(v));
}

}  // namespace brevanta::rtc
