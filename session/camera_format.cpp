/*
 * Picks the camera format that best meets a wish and writes a camera's sizes as text. The choice
 * narrows a list of indices step by step: by longest side, then by an exact short side if one is
 * wished, then by frame rate, and a last pass ranks what is left. A filter that would leave
 * nothing is dropped or replaced by a fallback, so a non-empty format list always yields a choice.
 * Both halves take a format's rate from bestFrameRate and round it with roundRate.
 */
#include "session/camera_format.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>

namespace brevanta {
namespace {

// Sizes are compared by longer and shorter side, so 720x1280 ranks just like 1280x720.
int longer(const CameraFormat& f) { return std::max(f.width, f.height); }
int shorter(const CameraFormat& f) { return std::min(f.width, f.height); }
// The floor of 1 keeps a zero side from dividing by zero.
double aspect(const CameraFormat& f) { return static_cast<double>(longer(f)) / std::max(shorter(f), 1); }

constexpr size_t kMaxListEntries = 14;

}  // namespace

CameraWish CameraWish::sanitized(int edge, int fps, int shortSide) {
  // shortSide passes through unchanged, even when negative, since chooseCameraFormat only acts on
  // values of 1 or more.
  return CameraWish{edge < 1 ? 1280 : edge, fps < 1 ? 30 : fps, shortSide};
}

double bestFrameRate(const CameraFormat& format) {
  if (format.frameRates.empty()) return 30;
  double best = format.frameRates.front().maxRate;
  for (const auto& range : format.frameRates) best = std::max(best, range.maxRate);
  return best;
}

int roundRate(double rate) {
  const double r = std::round(rate);  // std::round takes halves away from zero
  // Written as a negated range test so that NaN fails it too; converting NaN or a value outside
  // int's range would be undefined.
  if (!(r > -1e9 && r < 1e9)) return 0;
  return static_cast<int>(r);
}

std::optional<CameraFormatChoice> chooseCameraFormat(const std::vector<CameraFormat>& formats, const CameraWish& wish) {
  if (formats.empty()) return std::nullopt;

  std::vector<size_t> fits;
  for (size_t i = 0; i < formats.size(); ++i) {
    if (longer(formats[i]) <= wish.edge) fits.push_back(i);
  }
  if (fits.empty()) {
    size_t smallest = 0;
    for (size_t i = 1; i < formats.size(); ++i) {
      if (longer(formats[i]) < longer(formats[smallest])) smallest = i;
    }
    // Nothing is within the edge, so the format with the smallest longer side stands in, the first
    // one listed on a tie.
    fits.push_back(smallest);
  }

  std::vector<size_t> candidates;
  if (wish.shortSide >= 1) {
    for (size_t i = 0; i < formats.size(); ++i) {
      if (longer(formats[i]) == wish.edge && shorter(formats[i]) == wish.shortSide) candidates.push_back(i);
    }
  }
  if (candidates.empty()) candidates = fits;

  auto capped = [&](size_t i) { return std::min(bestFrameRate(formats[i]), static_cast<double>(wish.fps)); };
  std::vector<size_t> fast;
  for (size_t i : candidates) {
    // The half frame of slack lets 29.97 count as 30. Rates are capped at the wish, so 60 gains
    // nothing over 30 when 30 is wished.
    if (capped(i) >= wish.fps - 0.5) fast.push_back(i);
  }
  if (!fast.empty()) candidates = std::move(fast);

  constexpr double kWide = 16.0 / 9.0;
  size_t best = candidates.front();
  for (size_t k = 1; k < candidates.size(); ++k) {
    const size_t c = candidates[k];
    const int cl = longer(formats[c]);
    const int bl = longer(formats[best]);
    if (cl > bl) {
      best = c;
    } else if (cl == bl) {
      const double cr = capped(c);
      const double br = capped(best);
      // Order of preference is longer side, then capped rate if more than 0.5 apart, then
      // closeness to 16:9. A full tie keeps the earlier format.
      if (std::abs(cr - br) > 0.5) {
        if (cr > br) best = c;
      } else if (std::abs(aspect(formats[c]) - kWide) < std::abs(aspect(formats[best]) - kWide)) {
        best = c;
      }
    }
  }
  return CameraFormatChoice{best, roundRate(std::min(bestFrameRate(formats[best]), static_cast<double>(wish.fps)))};
}

std::string cameraFormatListText(const std::vector<CameraFormat>& formats) {
  std::map<std::pair<int, int>, int> bySize;
  for (const auto& f : formats) {
    const int rate = roundRate(bestFrameRate(f));
    auto [it, added] = bySize.emplace(std::make_pair(f.width, f.height), rate);
    if (!added) it->second = std::max(it->second, rate);
  }
  struct Entry {
    int width, height, rate;
  };
  std::vector<Entry> entries;
  for (const auto& [size, rate] : bySize) entries.push_back({size.first, size.second, rate});
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // 64-bit areas, as the product of two large int sides could overflow.
    const int64_t areaA = static_cast<int64_t>(a.width) * a.height;
    const int64_t areaB = static_cast<int64_t>(b.width) * b.height;
    if (areaA != areaB) return areaA > areaB;
    return a.rate > b.rate;
  });
  std::string text;
  for (size_t i = 0; i < entries.size() && i < kMaxListEntries; ++i) {
    if (i > 0) text += ',';
    text += std::to_string(entries[i].width) + "x" + std::to_string(entries[i].height) + "@" +
            std::to_string(entries[i].rate);
  }
  return text;
}

}  // namespace brevanta
