// The studio's join answer, from the HTTP status and body to the Janus configuration: the answer table,
// the room description and the ICE servers read from it. Nothing may throw or read past the answer.

#include <string>

#include "link/bv_link_room.h"
#include "fuzz/quiet_log.h"
#include "janus/peer_configuration.h"
#include "link/config_from_room.h"
#include "session/join_request.h"

using namespace brevanta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  HttpResponse response;
  // The statuses the table knows, and their neighbours, more often than any other number.
  static constexpr int kStatuses[] = {200, 202, 403, 404, 429, 500, 503, 599, 600, 199, 201, 204, 301, 400, 0, -1};
  response.status = data[0] < 224 ? kStatuses[data[0] % 16] : data[0] * 3;
  if (data[1] == 0xFF) response.error = "refused";
  response.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);

  const JoinOutcome outcome = joinOutcomeOf(response);
  if (outcome.kind != JoinOutcome::Kind::success) return 0;
  if (!outcome.answer.is_object()) __builtin_trap();
  const auto room = BVLinkRoom::roomFromJSON(outcome.answer);
  if (!room) return 0;
  const janus::Config config = ConfigFromRoom(*room);
  if (config.ws != room->ws() || config.room != room->room()) __builtin_trap();
  silenceLog();  // every skipped ICE address is logged
  const auto configuration = janus::makeConfiguration(config.iceServers, false);
  if (configuration.iceServers.size() > config.iceServers.size()) __builtin_trap();
  return 0;
}
