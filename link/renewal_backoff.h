// The wait before a failed subscription or feed of a link is made again.
#pragma once

#include <chrono>

namespace brevanta {

// The first wait for the first attempt, doubled for each later one, never longer than `longest`.
std::chrono::nanoseconds renewalDelay(int attempt, std::chrono::nanoseconds first, std::chrono::nanoseconds longest);

}  // namespace brevanta
