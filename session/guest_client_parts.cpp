#include "session/guest_client_parts.h"

namespace brevanta {

LinkMaker guestLinkMaker(BVGuestLinkEnvironment environment) {
  return [environment](std::shared_ptr<BVLinkRoom> room, const std::string& name, const std::string& tag) {
    return std::make_shared<GuestLinkPort>(BVGuestLink::initWithRoom(std::move(room), name, tag, environment));
  };
}

JoinRequester httpJoinRequester(HttpClient& http, Settings& settings) {
  return [&http, &settings](const std::string& code, const std::string& name,
                            std::function<void(JoinOutcome)> done) -> std::function<void()> {
    const HttpClient::RequestId id = requestJoin(http, settings, code, name, std::move(done));
    return [&http, id] {
      if (id) http.cancel(id);
    };
  };
}

}  // namespace brevanta
