// Diagnostics of the transport (ours, libnice's, OpenSSL's) stay quiet unless BREVANTA_RTC_DEBUG is set.
#pragma once

#include <string_view>

namespace brevanta::rtc {

bool debugEnabled();
// Writes to stderr when debugging is enabled; otherwise nothing.
void debugLog(std::string_view line);

}  // namespace brevanta::rtc
