// The program's folders, following the XDG base-directory rules.
#pragma once

#include <filesystem>

namespace brevanta {

// $XDG_CONFIG_HOME/brevanta-guest (fallback ~/.config/brevanta-guest); not created.
std::filesystem::path configDirectory();
// $XDG_CACHE_HOME/brevanta-guest (fallback ~/.cache/brevanta-guest), created on demand. Empty when it
// cannot be created.
std::filesystem::path cachesDirectory();

}  // namespace brevanta
