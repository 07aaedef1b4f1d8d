/*
 * Answers join requests from per-code lists of replies. answer() checks the body, records the
 * request, finds or creates the code's script and plays its next reply. Scripts come from
 * script(), or from the default room when an unknown code first asks. One mutex guards the state
 * these calls share.
 */
#include "tools/studio/join_desk.h"

namespace brevanta::studio {

std::string RoomAnswer::toJsonText() const {
  nlohmann::json j = {{"janus_ws", janusWs}, {"janus_token", janusToken}, {"room", room},
                      {"pin", pin},          {"ice_servers", iceServers}};
  if (!tag.empty()) j["tag"] = tag;
  return j.dump();
}

Reply roomReply(const RoomAnswer& room) { return Reply{200, room.toJsonText(), {}}; }

Reply bannedReply() { return Reply{403, R"({"error":"banned"})", {}}; }

std::vector<Reply> lobby(int waits, const RoomAnswer& room) {
  // A negative count is taken as 0; lobby(2, room) gives 202, 202, 200.
  std::vector<Reply> replies(static_cast<size_t>(std::max(0, waits)), Reply{202, "", {}});
  replies.push_back(roomReply(room));
  return replies;
}

void JoinDesk::script(const std::string& code, std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(m_);
  scripts_[code] = Script{std::move(replies), 0};
}

void JoinDesk::setDefaultRoom(std::optional<RoomAnswer> room, int waits) {
  std::lock_guard<std::mutex> lock(m_);
  // Affects only codes that have no script yet: answer() copies the room into one at a code's
  // first request, and later changes here leave that copy alone.
  defaultRoom_ = std::move(room);
  defaultWaits_ = waits;
}

Reply JoinDesk::answer(const std::string& requestBody) {
  // With exceptions off, broken JSON gives a discarded value, which is not an object, so the
  // fields count as missing and the answer is 400.
  const auto request = nlohmann::json::parse(requestBody, nullptr, /*allow_exceptions=*/false);
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!request.is_object()) return std::nullopt;
    auto it = request.find(key);
    if (it == request.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto code = text("code"), name = text("name"), gid = text("gid");
  if (!code || !name || !gid) return Reply{400, R"({"error":"bad request"})", {}};

  std::lock_guard<std::mutex> lock(m_);
  requests_.push_back(JoinRecord{*code, *name, *gid});
  auto it = scripts_.find(*code);
  if (it == scripts_.end() && defaultRoom_) {
    it = scripts_.emplace(*code, Script{lobby(defaultWaits_, *defaultRoom_), 0}).first;
  }
  if (it == scripts_.end() || it->second.replies.empty()) return Reply{404, R"({"error":"not found"})", {}};
  Script& s = it->second;
  // With two replies, next runs 0, 1, 2 and the index 0, 1, 1.
  const Reply& reply = s.replies[std::min(s.next, s.replies.size() - 1)];
  if (s.next < s.replies.size()) ++s.next;
  return reply;
}

std::vector<JoinRecord> JoinDesk::requests() const {
  std::lock_guard<std::mutex> lock(m_);
  return requests_;
}

size_t JoinDesk::requestCount() const {
  std::lock_guard<std::mutex> lock(m_);
  return requests_.size();
}

}  // namespace brevanta::studio
