// The REMB tier of the camera: a lower tier is taken at once, a higher one only after the REMB has stayed
// above the current tier for 5 s without a break, and then straight to the tier of the latest figure.
#pragma once

#include <cstdint>
#include <optional>

namespace brevanta {

class CameraTier {
public:
  static constexpr double kHoldSeconds = 5.0;

  struct Step {
    int32_t from = 3;
    int32_t to = 3;
    bool changed() const { return from != to; }
  };

  // One REMB figure at `now` (monotonic seconds).
  Step update(uint32_t remb, double now);
  // The same hold for a tier worked out elsewhere (the host's program tiers use it too).
  Step take(int32_t wanted, double now);
  // Puts the tier back into a range that shrank; the hold starts again.
  void setTier(int32_t tier) {
    _tier = tier;
    _candidateAt.reset();
  }
  int32_t tier() const { return _tier; }
  // The long-edge limit of the current tier (0: none).
  int32_t edge() const;

private:
  int32_t _tier = 3;
  std::optional<double> _candidateAt;  // when a higher tier was first seen
};

}  // namespace brevanta
