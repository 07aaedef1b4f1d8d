#include "platform/nv12_downscale.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace brevanta {
namespace {

// Vertical weights add up to 256: an 8-bit sample times a weight and their sum stay within 16 bits, so a
// vector lane holds eight of them. Horizontal weights add up to 128 with none above 127, so that they fit
// signed bytes for byte multiply-adds; the same numbers serve every path, which therefore agree exactly.
constexpr int kRowUnit = 256;
constexpr int kColumnUnit = 128;
constexpr int kColumnMax = 127;
constexpr int kGroup = 8;  // outputs are computed in groups this wide; tables pad to it

// Builds the taps of one axis: a triangle filter reaching `max(1, ratio)` source samples each side of the
// output sample's centre, which sits where libswscale puts it ((dst + 0.5) * ratio - 0.5), so pictures do
// not move when the scaler is swapped. Samples past the edge count as the edge sample. With `columns`,
// taps round up to a multiple of 4 and the weights are laid out for the horizontal pass: four taps of
// `kGroup`-padded outputs after one another, chunk by chunk.
Nv12Downscaler::Axis buildAxis(int srcN, int dstN, int unit, bool columns) {
  const double ratio = static_cast<double>(srcN) / dstN;
  const double radius = std::max(1.0, ratio);
  struct Span {
    int start;
    std::vector<double> w;
  };
  std::vector<Span> spans(static_cast<size_t>(dstN));
  int maxSpan = 1;
  for (int i = 0; i < dstN; ++i) {
    const double centre = (i + 0.5) * ratio - 0.5;
    const int lo = static_cast<int>(std::floor(centre - radius)) + 1;
    const int hi = static_cast<int>(std::ceil(centre + radius)) - 1;
    const int start = std::clamp(lo, 0, srcN - 1);
    auto& span = spans[static_cast<size_t>(i)];
    span.start = start;
    span.w.assign(static_cast<size_t>(std::clamp(hi, 0, srcN - 1) - start + 1), 0.0);
    for (int j = lo; j <= hi; ++j) {
      const double w = 1.0 - std::abs(j - centre) / radius;
      if (w > 0) span.w[static_cast<size_t>(std::clamp(j, 0, srcN - 1) - start)] += w;
    }
    maxSpan = std::max(maxSpan, static_cast<int>(span.w.size()));
  }

  Nv12Downscaler::Axis axis;
  axis.identity = srcN == dstN;
  axis.taps = columns ? (maxSpan + 3) & ~3 : maxSpan;
  const int padded = columns ? (dstN + kGroup - 1) / kGroup * kGroup : dstN;
  axis.first.assign(static_cast<size_t>(padded), 0);
  axis.weight.assign(static_cast<size_t>(padded) * static_cast<size_t>(axis.taps), 0);
  for (int i = 0; i < dstN; ++i) {
    const auto& span = spans[static_cast<size_t>(i)];
    // Fixed point whose weights add up to exactly `unit`, so a flat picture stays exactly flat.
    double total = 0;
    for (double w : span.w) total += w;
    std::vector<int> q(span.w.size());
    int sum = 0;
    size_t largest = 0;
    for (size_t k = 0; k < q.size(); ++k) {
      q[k] = static_cast<int>(std::lround(span.w[k] / total * unit));
      sum += q[k];
      if (q[k] > q[largest]) largest = k;
    }
    q[largest] += unit - sum;
    // Only a weight of (nearly) the whole unit can pass the byte limit; its neighbour takes the excess.
    if (columns && q.size() > 1 && q[largest] > kColumnMax) {
      const size_t neighbour = largest + 1 < q.size() ? largest + 1 : largest - 1;
      q[neighbour] += q[largest] - kColumnMax;
      q[largest] = kColumnMax;
    }
    // Every output reads `taps` samples; near the right edge the window slides left instead of reading on.
    const int first = std::max(0, std::min(span.start, srcN - axis.taps));
    axis.first[static_cast<size_t>(i)] = first;
    for (size_t k = 0; k < q.size(); ++k) {
      const int tap = span.start - first + static_cast<int>(k);
      const size_t at = columns ? (static_cast<size_t>(tap / 4) * padded + i) * 4 + static_cast<size_t>(tap % 4)
                                : static_cast<size_t>(i) * axis.taps + static_cast<size_t>(tap);
      axis.weight[at] = static_cast<int16_t>(q[k]);
    }
  }
  if (!columns || axis.identity) return axis;
  // Padding outputs read where the last one does, so that every group's windows stay close together.
  for (int i = dstN; i < padded; ++i) axis.first[static_cast<size_t>(i)] = axis.first[static_cast<size_t>(dstN) - 1];
  axis.grouped = axis.taps == 4;
  for (int g = 0; axis.grouped && g < padded; g += 4) {
    axis.grouped = axis.first[static_cast<size_t>(g) + 3] + 4 - axis.first[static_cast<size_t>(g)] <= 16;
  }
  if (!axis.grouped) return axis;
  axis.groupShuffle.resize(static_cast<size_t>(padded) * 4);
  axis.groupWeight.resize(static_cast<size_t>(padded) * 4);
  for (int i = 0; i < padded; ++i) {
    for (int k = 0; k < 4; ++k) {
      const size_t at = static_cast<size_t>(i) * 4 + static_cast<size_t>(k);
      axis.groupShuffle[at] = static_cast<uint8_t>(axis.first[static_cast<size_t>(i)] - axis.first[static_cast<size_t>(i & ~3)] + k);
      axis.groupWeight[at] = static_cast<int8_t>(axis.weight[at]);
    }
  }
  return axis;
}

// The vector instructions a pass may use.
enum class Isa { None, Sse2, Avx2 };

// One output row's worth of source rows, filtered vertically into 8-bit samples. Chroma comes out split
// into Cb and Cr lines so the horizontal pass treats all three alike. The vector versions do what they can
// in whole blocks and return where the next one is to go on.
struct RowJob {
  const uint8_t* base;  // the window's first row
  int stride, rowBytes, taps;
  const int16_t* weight;
  uint8_t* line;
  uint8_t* crLine;  // null for luma
  uint16_t* sums;   // a row's worth of scratch for the vector passes
};

// Like the vector passes (see there), one source row at a time into 16-bit sums, which wrap alike. The
// blocks of a fixed 16 let the compiler turn each into vector code at -O2 where it can.
constexpr int kBlock = 16;

template <bool First>
void addRow(uint16_t* __restrict sums, const uint8_t* __restrict p, int n, uint16_t w) {
  int i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    uint16_t* __restrict s = sums + i;
    const uint8_t* __restrict q = p + i;
    for (int t = 0; t < kBlock; ++t) s[t] = static_cast<uint16_t>((First ? 0 : s[t]) + w * q[t]);
  }
  for (; i < n; ++i) sums[i] = static_cast<uint16_t>((First ? 0 : sums[i]) + w * p[i]);
}

int filterRowsPortable(const RowJob& j, int i0) {
  const int n = j.rowBytes - i0;
  const uint8_t* p = j.base + i0;
  addRow<true>(j.sums, p, n, static_cast<uint16_t>(j.weight[0]));
  for (int k = 1; k < j.taps; ++k) addRow<false>(j.sums, p += j.stride, n, static_cast<uint16_t>(j.weight[k]));
  const uint16_t* __restrict sums = j.sums;
  auto rounded = [&](int i) { return static_cast<uint8_t>((sums[i] + kRowUnit / 2) >> 8); };
  int i = 0;
  if (!j.crLine) {
    uint8_t* __restrict line = j.line + i0;
    for (; i + kBlock <= n; i += kBlock) {
      for (int t = 0; t < kBlock; ++t) line[i + t] = rounded(i + t);
    }
    for (; i < n; ++i) line[i] = rounded(i);
  } else {  // i0 is even: chroma rows start with a whole pair
    uint8_t* __restrict cb = j.line + i0 / 2;
    uint8_t* __restrict cr = j.crLine + i0 / 2;
    for (; i + 2 * kBlock <= n; i += 2 * kBlock) {
      for (int t = 0; t < kBlock; ++t) {
        cb[i / 2 + t] = rounded(i + 2 * t);
        cr[i / 2 + t] = rounded(i + 2 * t + 1);
      }
    }
    for (; i < n; i += 2) {
      cb[i / 2] = rounded(i);
      cr[i / 2] = rounded(i + 1);
    }
  }
  return j.rowBytes;
}

// One output row from the filtered line(s) from output x on; with `crLine`, Cb, Cr pairs interleaved.
struct ColumnJob {
  const uint8_t* line;
  const uint8_t* crLine;
  const Nv12Downscaler::Axis& columns;
  int count;
  uint8_t* out;
};

inline int filterColumnPortable(const uint8_t* line, const Nv12Downscaler::Axis& columns, int x) {
  const size_t padded = columns.first.size();
  const uint8_t* l = line + columns.first[static_cast<size_t>(x)];
  int sum = 0;
  for (int c = 0; c < columns.taps / 4; ++c, l += 4) {
    const int16_t* w = columns.weight.data() + (static_cast<size_t>(c) * padded + static_cast<size_t>(x)) * 4;
    sum += l[0] * w[0] + l[1] * w[1] + l[2] * w[2] + l[3] * w[3];
  }
  return (sum + kColumnUnit / 2) / kColumnUnit;
}

int filterColumnsPortable(const ColumnJob& j, int x) {
  for (; x < j.count; ++x) {
    if (!j.crLine) {
      j.out[x] = static_cast<uint8_t>(j.columns.identity ? j.line[x] : filterColumnPortable(j.line, j.columns, x));
    } else if (j.columns.identity) {
      j.out[2 * x] = j.line[x];
      j.out[2 * x + 1] = j.crLine[x];
    } else {
      j.out[2 * x] = static_cast<uint8_t>(filterColumnPortable(j.line, j.columns, x));
      j.out[2 * x + 1] = static_cast<uint8_t>(filterColumnPortable(j.crLine, j.columns, x));
    }
  }
  return x;
}

#if defined(__x86_64__)
// The vector row passes add one source row at a time across the whole row into 16-bit sums: each pass
// streams through memory in order, which the hardware prefetcher follows; walking down a window of rows
// block by block instead costs half as much again in cache misses on a camera picture.
int filterRowsSse2(const RowJob& j, int i0) {
  const int n = (j.rowBytes - i0) / 16 * 16;
  const __m128i zero = _mm_setzero_si128();
  const uint8_t* p = j.base + i0;
  uint16_t* const sums = j.sums;  // a local, so that the stores are not taken to change `j`
  for (int k = 0; k < j.taps; ++k, p += j.stride) {
    const __m128i wk = _mm_set1_epi16(j.weight[k]);
    const bool first = k == 0;
    for (int i = 0; i < n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      __m128i lo = _mm_mullo_epi16(_mm_unpacklo_epi8(v, zero), wk);
      __m128i hi = _mm_mullo_epi16(_mm_unpackhi_epi8(v, zero), wk);
      __m128i* at = reinterpret_cast<__m128i*>(sums + i);
      if (!first) {
        lo = _mm_add_epi16(lo, _mm_loadu_si128(at));
        hi = _mm_add_epi16(hi, _mm_loadu_si128(at + 1));
      }
      _mm_storeu_si128(at, lo);
      _mm_storeu_si128(at + 1, hi);
    }
  }
  const __m128i half = _mm_set1_epi16(kRowUnit / 2);
  const __m128i low = _mm_set1_epi32(0xFF);
  for (int i = 0; i < n; i += 16) {
    const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(j.sums + i)), half), 8);
    const __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(j.sums + i + 8)), half), 8);
    const int at = i0 + i;
    if (!j.crLine) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(j.line + at), _mm_packus_epi16(lo, hi));
    } else {
      // Lanes hold Cb, Cr pairs of 16-bit samples below 256.
      const __m128i cb = _mm_packs_epi32(_mm_and_si128(lo, low), _mm_and_si128(hi, low));
      const __m128i cr = _mm_packs_epi32(_mm_srli_epi32(lo, 16), _mm_srli_epi32(hi, 16));
      const __m128i both = _mm_packus_epi16(cb, cr);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(j.line + at / 2), both);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(j.crLine + at / 2), _mm_unpackhi_epi64(both, both));
    }
  }
  return i0 + n;
}

// Outputs x..x+3 of one line as 32-bit lanes: each output's four taps at a time multiply-add into pairs,
// which a final shuffle adds up.
inline __m128i filterColumns4Sse2(const uint8_t* line, const Nv12Downscaler::Axis& columns, int x) {
  const size_t padded = columns.first.size();
  const int32_t* first = columns.first.data() + x;
  const __m128i zero = _mm_setzero_si128();
  auto four = [](const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
  };
  __m128i a = zero, b = zero;
  for (int c = 0; c < columns.taps / 4; ++c) {
    const uint8_t* l = line + 4 * c;
    const int16_t* w = columns.weight.data() + (static_cast<size_t>(c) * padded + static_cast<size_t>(x)) * 4;
    const __m128i s01 = _mm_unpacklo_epi8(_mm_unpacklo_epi32(four(l + first[0]), four(l + first[1])), zero);
    const __m128i s23 = _mm_unpacklo_epi8(_mm_unpacklo_epi32(four(l + first[2]), four(l + first[3])), zero);
    a = _mm_add_epi32(a, _mm_madd_epi16(s01, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w))));
    b = _mm_add_epi32(b, _mm_madd_epi16(s23, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 8))));
  }
  const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
  const __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(even, odd), _mm_set1_epi32(kColumnUnit / 2)), 7);
}

// Eight output bytes from x: eight luma samples, or four Cb, Cr pairs.
inline __m128i filterGroupSse2(const ColumnJob& j, int x) {
  if (!j.crLine) {
    const __m128i v = _mm_packs_epi32(filterColumns4Sse2(j.line, j.columns, x), filterColumns4Sse2(j.line, j.columns, x + 4));
    return _mm_packus_epi16(v, v);
  }
  const __m128i v = _mm_packs_epi32(filterColumns4Sse2(j.line, j.columns, x), filterColumns4Sse2(j.crLine, j.columns, x));
  const __m128i pairs = _mm_unpacklo_epi16(v, _mm_unpackhi_epi64(v, v));
  return _mm_packus_epi16(pairs, pairs);
}

// Finishes the row: the tables are padded to whole groups, and of the last one only the bytes that
// belong to the row go out.
int filterColumnsSse2(const ColumnJob& j, int x) {
  if (j.columns.identity) return x;
  const int step = j.crLine ? 4 : 8;
  const int bytesPerOutput = j.crLine ? 2 : 1;
  for (; x + step <= j.count; x += step) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(j.out + bytesPerOutput * x), filterGroupSse2(j, x));
  }
  if (x < j.count) {
    uint8_t tail[16];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(tail), filterGroupSse2(j, x));
    std::memcpy(j.out + bytesPerOutput * x, tail, static_cast<size_t>(bytesPerOutput * (j.count - x)));
  }
  return j.count;
}

#define BREVANTA_AVX2 __attribute__((target("avx2")))

BREVANTA_AVX2 int filterRowsAvx2(const RowJob& j, int i0) {
  const int n = (j.rowBytes - i0) / 32 * 32;
  const uint8_t* p = j.base + i0;
  uint16_t* const sums = j.sums;  // a local, so that the stores are not taken to change `j`
  for (int k = 0; k < j.taps; ++k, p += j.stride) {
    const __m256i wk = _mm256_set1_epi16(j.weight[k]);
    if (k == 0) {
      for (int i = 0; i < n; i += 16) {
        const __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i), _mm256_mullo_epi16(v, wk));
      }
      continue;
    }
    for (int i = 0; i < n; i += 16) {
      const __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
      __m256i* at = reinterpret_cast<__m256i*>(sums + i);
      _mm256_storeu_si256(at, _mm256_add_epi16(_mm256_loadu_si256(at), _mm256_mullo_epi16(v, wk)));
    }
  }
  const __m256i half = _mm256_set1_epi16(kRowUnit / 2);
  const __m256i low = _mm256_set1_epi32(0xFF);
  for (int i = 0; i < n; i += 32) {
    const __m256i lo = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(j.sums + i)), half), 8);
    const __m256i hi = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(j.sums + i + 16)), half), 8);
    const int at = i0 + i;
    // The packs work within 128-bit lanes; the permutes put the pieces back in order.
    if (!j.crLine) {
      const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(j.line + at), bytes);
    } else {
      const __m256i cb = _mm256_packs_epi32(_mm256_and_si256(lo, low), _mm256_and_si256(hi, low));
      const __m256i cr = _mm256_packs_epi32(_mm256_srli_epi32(lo, 16), _mm256_srli_epi32(hi, 16));
      const __m256i both = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(cb, cr),
                                                       _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(j.line + at / 2), _mm256_castsi256_si128(both));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(j.crLine + at / 2), _mm256_extracti128_si256(both, 1));
    }
  }
  return i0 + n;
}

// Outputs x..x+7 of a grouped line, in order: each half gathers its four outputs' windows from one load
// with a byte shuffle and weighs them with one byte multiply-add.
BREVANTA_AVX2 inline __m256i filterColumns8Avx2(const uint8_t* line, const Nv12Downscaler::Axis& columns, int x) {
  const int32_t* f = columns.first.data() + x;
  const __m256i windows = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line + f[0]))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + f[4])), 1);
  const size_t at = static_cast<size_t>(x) * 4;
  const __m256i taps = _mm256_shuffle_epi8(
      windows, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns.groupShuffle.data() + at)));
  const __m256i pairs = _mm256_maddubs_epi16(
      taps, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns.groupWeight.data() + at)));
  const __m256i sums = _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
  return _mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(kColumnUnit / 2)), 7);
}

BREVANTA_AVX2 int filterColumnsAvx2(const ColumnJob& j, int x) {
  if (!j.columns.grouped) return x;
  for (; x + 8 <= j.count; x += 8) {
    const __m256i v = filterColumns8Avx2(j.line, j.columns, x);
    if (!j.crLine) {
      const __m128i s = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(j.out + x), _mm_packus_epi16(s, s));
    } else {
      // cb0..3 cr0..3 | cb4..7 cr4..7, then pairs within each half.
      const __m256i s = _mm256_packs_epi32(v, filterColumns8Avx2(j.crLine, j.columns, x));
      const __m256i pairs = _mm256_unpacklo_epi16(s, _mm256_unpackhi_epi64(s, s));
      const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(pairs, pairs), 0xD8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(j.out + 2 * x), _mm256_castsi256_si128(bytes));
    }
  }
  return x;
}
#endif

// Runs a pass with the widest code `isa` allows; each piece does what it can and leaves the rest to the
// next. Without x86 vector code, isa is always None and the vector pieces are null.
template <typename Job>
void runPass(Isa isa, const Job& j, int (*avx2)(const Job&, int), int (*sse2)(const Job&, int),
             int (*portable)(const Job&, int)) {
  int at = 0;
  if (isa == Isa::Avx2) at = avx2(j, at);
  if (isa != Isa::None) at = sse2(j, at);
  portable(j, at);
}

#if defined(__x86_64__)
void filterRows(Isa isa, const RowJob& j) { runPass(isa, j, filterRowsAvx2, filterRowsSse2, filterRowsPortable); }
void filterColumns(Isa isa, const ColumnJob& j) {
  runPass(isa, j, filterColumnsAvx2, filterColumnsSse2, filterColumnsPortable);
}
#else
void filterRows(Isa isa, const RowJob& j) { runPass<RowJob>(isa, j, nullptr, nullptr, filterRowsPortable); }
void filterColumns(Isa isa, const ColumnJob& j) { runPass<ColumnJob>(isa, j, nullptr, nullptr, filterColumnsPortable); }
#endif

Isa isaFor(Nv12Downscaler::Path path) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (path == Nv12Downscaler::Path::Fastest && avx2) return Isa::Avx2;
  if (path != Nv12Downscaler::Path::Portable) return Isa::Sse2;
#else
  (void)path;
#endif
  return Isa::None;
}

}  // namespace

bool Nv12Downscaler::handles(const PixelBuffer& src, const PixelBuffer& dst) {
  return src.format() == PixelFormat::NV12 && dst.format() == PixelFormat::NV12 && dst.width() <= src.width() &&
         dst.height() <= src.height();
}

void Nv12Downscaler::rebuild(int srcWidth, int srcHeight, int dstWidth, int dstHeight) {
  srcWidth_ = srcWidth;
  srcHeight_ = srcHeight;
  dstWidth_ = dstWidth;
  dstHeight_ = dstHeight;
  const int srcChromaWidth = (srcWidth + 1) / 2, dstChromaWidth = (dstWidth + 1) / 2;
  lumaRows_ = buildAxis(srcHeight, dstHeight, kRowUnit, false);
  lumaColumns_ = buildAxis(srcWidth, dstWidth, kColumnUnit, true);
  chromaRows_ = buildAxis((srcHeight + 1) / 2, (dstHeight + 1) / 2, kRowUnit, false);
  chromaColumns_ = buildAxis(srcChromaWidth, dstChromaWidth, kColumnUnit, true);
  // The horizontal pass reads whole tap windows (16 bytes for grouped ones), which may reach past a line.
  lumaLine_.assign(static_cast<size_t>(std::max(srcWidth, lumaColumns_.taps)) + 16, 0);
  cbLine_.assign(static_cast<size_t>(std::max(srcChromaWidth, chromaColumns_.taps)) + 16, 0);
  crLine_.assign(cbLine_.size(), 0);
  rowSums_.assign(static_cast<size_t>(srcChromaWidth) * 2, 0);  // a chroma row is the widest
}

bool Nv12Downscaler::scale(const PixelBuffer& src, PixelBuffer& dst) {
  if (!handles(src, dst)) return false;
  if (src.width() != srcWidth_ || src.height() != srcHeight_ || dst.width() != dstWidth_ ||
      dst.height() != dstHeight_) {
    rebuild(src.width(), src.height(), dst.width(), dst.height());
  }
  const Isa isa = isaFor(path_);
  for (int y = 0; y < dst.planeHeight(0); ++y) {
    filterRows(isa, {src.data(0) + static_cast<ptrdiff_t>(lumaRows_.first[static_cast<size_t>(y)]) * src.stride(0),
                     src.stride(0), src.planeRowBytes(0), lumaRows_.taps,
                     lumaRows_.weight.data() + static_cast<size_t>(y) * lumaRows_.taps, lumaLine_.data(), nullptr,
                     rowSums_.data()});
    filterColumns(isa, {lumaLine_.data(), nullptr, lumaColumns_, dst.width(),
                        dst.data(0) + static_cast<ptrdiff_t>(dst.stride(0)) * y});
  }
  for (int y = 0; y < dst.planeHeight(1); ++y) {
    filterRows(isa, {src.data(1) + static_cast<ptrdiff_t>(chromaRows_.first[static_cast<size_t>(y)]) * src.stride(1),
                     src.stride(1), src.planeRowBytes(1), chromaRows_.taps,
                     chromaRows_.weight.data() + static_cast<size_t>(y) * chromaRows_.taps, cbLine_.data(),
                     crLine_.data(), rowSums_.data()});
    filterColumns(isa, {cbLine_.data(), crLine_.data(), chromaColumns_, dst.planeRowBytes(1) / 2,
                        dst.data(1) + static_cast<ptrdiff_t>(dst.stride(1)) * y});
  }
  return true;
}

}  // namespace brevanta
