// The brevanta-studio command line.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/studio/join_desk.h"
#include "tools/studio/web_service.h"

namespace brevanta::studio {

struct StudioOptions {
  WebServiceOptions web;
  std::filesystem::path certDir;
  std::optional<RoomAnswer> room;  // set by --janus-ws
  int lobbyWaits = 0;
  std::map<std::string, std::vector<Reply>> scripts;
  SpeedTestBehaviour speedTest;
  bool help = false;
};

extern const char* const kStudioUsage;

// Fills `options` from the arguments (argv[0] excluded); returns what is wrong with them, or an empty text.
std::string parseStudioOptions(const std::vector<std::string>& args, StudioOptions& options);

}  // namespace brevanta::studio
