// The studio web service's join counter: decides the answer to each join request from per-code scripts,
// and remembers what the guests sent.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brevanta::studio {

// One scripted HTTP answer.
struct Reply {
  int status = 200;
  std::string body;
  // Held back this long before answering (for client time-outs).
  std::chrono::milliseconds delay{0};
};

// What a 200 carries: where the gateway is and how to enter its room.
struct RoomAnswer {
  std::string janusWs;
  std::string janusToken;
  std::string room;
  std::string pin;
  std::string tag;
  nlohmann::json iceServers = nlohmann::json::array();

  std::string toJsonText() const;
};

Reply roomReply(const RoomAnswer& room);
Reply bannedReply();  // 403 {"error":"banned"}
// `waits` answers 202, then the room.
std::vector<Reply> lobby(int waits, const RoomAnswer& room);

struct JoinRecord {
  std::string code;
  std::string name;
  std::string gid;
};

class JoinDesk {
public:
  // Answers for one room code, played in order; the last one repeats.
  void script(const std::string& code, std::vector<Reply> replies);
  // Codes without a script wait through `waits` answers 202 (counted per code) and then get 200 with
  // this room; without a room they get 404.
  void setDefaultRoom(std::optional<RoomAnswer> room, int waits = 0);

  // Never throws; a body that is not a join request gets 400.
  Reply answer(const std::string& requestBody);

  std::vector<JoinRecord> requests() const;
  size_t requestCount() const;

private:
  struct Script {
    std::vector<Reply> replies;
    size_t next = 0;
  };

  mutable std::mutex m_;
  std::map<std::string, Script> scripts_;
  std::optional<RoomAnswer> defaultRoom_;
  int defaultWaits_ = 0;
  std::vector<JoinRecord> requests_;
};

}  // namespace brevanta::studio
