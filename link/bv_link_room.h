// The room description that a join answer becomes: where the gateway is and how to enter its room.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brevanta {

class BVLinkRoom {
public:
  // A room from the decoded join answer, or null when "janus_ws", "janus_token" or "room" is missing or
  // not text. "pin" and "ice_servers" fall back to empty when missing or of another type. Never throws.
  static std::shared_ptr<BVLinkRoom> roomFromJSON(const nlohmann::json& answer);

  const std::string& ws() const { return ws_; }
  void setWs(std::string ws) { ws_ = std::move(ws); }
  const std::string& token() const { return token_; }
  void setToken(std::string token) { token_ = std::move(token); }
  const std::string& room() const { return room_; }
  void setRoom(std::string room) { room_ = std::move(room); }
  const std::string& pin() const { return pin_; }
  void setPin(std::string pin) { pin_ = std::move(pin); }
  // The answer's ICE server entries, unchanged (ConfigFromRoom decides what each one yields).
  const std::vector<nlohmann::json>& iceServers() const { return iceServers_; }
  void setIceServers(std::vector<nlohmann::json> servers) { iceServers_ = std::move(servers); }

private:
  std::string ws_;
  std::string token_;
  std::string room_;
  std::string pin_;
  std::vector<nlohmann::json> iceServers_;
};

}  // namespace brevanta
