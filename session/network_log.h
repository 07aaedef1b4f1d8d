// "network.log": the session's statistics lines in the Caches folder, bounded as the link log is.
#pragma once

#include <cstdint>
#include <string_view>

namespace brevanta {

inline constexpr uint64_t kNetworkLogMaxBytes = 262'144;  // a larger file is deleted before the next line

// "<time> Brevanta Guest: <text>", appended as one whole line; any thread. A line that cannot be written
// is dropped.
void appendNetworkLog(std::string_view text);

}  // namespace brevanta
