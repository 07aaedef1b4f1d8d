// The phases of a guest session, in their fixed order (the raw values are part of the logs).
#pragma once

namespace brevanta {

enum class Phase : int {
  idle = 0,
  waiting = 1,
  connecting = 2,
  live = 3,
  reconnecting = 4,
  denied = 5,
  banned = 6,
  kicked = 7,
  closed = 8,
  notFound = 9,
  busy = 10,
  noAccess = 11,
  failed = 12,
};

}  // namespace brevanta
