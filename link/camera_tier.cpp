/*
 * Turns each REMB figure into a tier, lets take decide whether to move there, and maps the tier
 * held to a long-edge limit.
 */
#include "link/camera_tier.h"

#include "link/camera_budget.h"

namespace brevanta {

CameraTier::Step CameraTier::update(uint32_t remb, double now) { return take(cameraTierForBudget(remb), now); }

CameraTier::Step CameraTier::take(int32_t tier, double now) {
  Step step;
  step.from = _tier;
  if (tier < _tier) {
    _tier = tier;
    _candidateAt.reset();
  } else if (tier > _tier) {
    if (!_candidateAt) {
      // Later figures keep this time as long as they stay above the current tier, even if they
      // differ.
      _candidateAt = now;
    } else if (now - *_candidateAt >= kHoldSeconds) {
      _tier = tier;
      _candidateAt.reset();
    }
  } else {
    _candidateAt.reset();
  }
  step.to = _tier;
  return step;
}

int32_t CameraTier::edge() const { return adaptiveEdgeForTier(_tier); }

}  // namespace brevanta
