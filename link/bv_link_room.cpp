/*
 * Turns a decoded join answer into a room description, checking the type of each member before
 * reading it, so that a malformed answer gives null or an empty optional member instead of an
 * exception.
 */
#include "link/bv_link_room.h"

namespace brevanta {

namespace {

// The pointer refers into the object and is valid only while that lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::shared_ptr<BVLinkRoom> BVLinkRoom::roomFromJSON(const nlohmann::json& answer) {
  if (!answer.is_object()) return nullptr;
  const nlohmann::json* ws = member(answer, "janus_ws");
  const nlohmann::json* token = member(answer, "janus_token");
  const nlohmann::json* room = member(answer, "room");
  // Must precede the reads below, because get throws on a value that is not text.
  if (!ws || !ws->is_string() || !token || !token->is_string() || !room || !room->is_string()) return nullptr;

  auto result = std::make_shared<BVLinkRoom>();
  result->setWs(ws->get<std::string>());
  result->setToken(token->get<std::string>());
  result->setRoom(room->get<std::string>());
  if (const nlohmann::json* pin = member(answer, "pin"); pin && pin->is_string()) result->setPin(pin->get<std::string>());
  if (const nlohmann::json* ice = member(answer, "ice_servers"); ice && ice->is_array()) {
    result->setIceServers(std::vector<nlohmann::json>(ice->begin(), ice->end()));
  }
  return result;
}

}  // namespace brevanta
