// One publisher of a videoroom, as the room's publisher lists describe it.
#pragma once

#include <string>
#include <vector>

#include "janus/json_text.h"

namespace brevanta::janus {

struct Feed {
  std::string id;  // a numeric id as its decimal digits
  std::string display;
  std::string audioCodec;
  std::string videoCodec;
};

// The feeds of a "publishers" list in its order; anything but an object in it is skipped.
std::vector<Feed> parseFeeds(const Json& publishers);

}  // namespace brevanta::janus
