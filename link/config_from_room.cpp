/*
 * Builds the Janus configuration by copying the room's session fields and flattening its ICE
 * entries into one server per text URL.
 */
#include "link/config_from_room.h"

namespace brevanta {

namespace {

std::string textOrEmpty(const nlohmann::json& entry, const char* key) {
  // A missing key and a value that is not text both give an empty string, so neither throws.
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

janus::Config ConfigFromRoom(const BVLinkRoom& room) {
  janus::Config config;
  config.ws = room.ws();
  config.token = room.token();
  config.room = room.room();
  config.pin = room.pin();
  for (const nlohmann::json& entry : room.iceServers()) {
    if (!entry.is_object()) continue;
    // A key that is present counts, even with a null value: "urls" wins over "url" then.
    auto value = entry.find("urls");
    if (value == entry.end()) value = entry.find("url");
    if (value == entry.end()) continue;
    // A single value is wrapped in a list so that one loop serves both shapes; a null becomes
    // [null] and yields no server.
    const nlohmann::json urls = value->is_array() ? *value : nlohmann::json::array({*value});
    const std::string username = textOrEmpty(entry, "username");
    const std::string credential = textOrEmpty(entry, "credential");
    for (const nlohmann::json& url : urls) {
      if (url.is_string()) config.iceServers.push_back({url.get<std::string>(), username, credential});
    }
  }
  return config;
}

}  // namespace brevanta
