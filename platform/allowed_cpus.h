// How many CPUs this process may run on (its affinity mask), which is what a thread pool should be sized
// by: a process pinned to two CPUs of a large machine gains nothing from a worker per CPU of the machine.
#pragma once

namespace brevanta {

// 0 when the mask cannot be read.
int allowedCpuCount();

}  // namespace brevanta
