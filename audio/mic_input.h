// One entry of the microphone list.
#pragma once

#include <string>

namespace brevanta {

struct MicInput {
  std::string id;    // the sound server's source name; empty for the system-default entry
  std::string name;  // shown to the guest

  bool operator==(const MicInput&) const = default;
};

}  // namespace brevanta
