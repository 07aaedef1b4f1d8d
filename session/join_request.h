// The join request: asks the studio's web service to let this guest into a room, and turns its answer
// into what the join loop does next.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "platform/settings.h"
#include "session/phase.h"
#include "session/service_trouble.h"

namespace brevanta {

inline constexpr const char* kJoinPath = "/api/brevanta/guest/join";
inline constexpr std::chrono::milliseconds kJoinTimeout{15'000};
// A longer answer is cut off and counts as a failed request, so a broken service cannot fill the memory.
inline constexpr size_t kJoinAnswerMaxBytes = 1 << 20;

struct JoinOutcome {
  enum class Kind { success, ended, retry };

  Kind kind = Kind::ended;
  nlohmann::json answer;          // success: the answer object
  Phase phase = Phase::failed;    // ended: the session's final phase
  bool reconnecting = false;      // retry: true after a server or transport problem, false while waiting
  ServiceTrouble trouble = ServiceTrouble::none;  // retry with reconnecting: which problem
  // For the logs: what the service answered ("HTTP 503") or why nothing came (the transfer's error).
  std::string cause;

  static JoinOutcome success(nlohmann::json answer);
  static JoinOutcome ended(Phase phase);
  static JoinOutcome retry(bool reconnecting, ServiceTrouble trouble = ServiceTrouble::none);
  // The cause explains an outcome; two answers that mean the same to the join loop are the same outcome.
  bool operator==(const JoinOutcome& other) const {
    return kind == other.kind && answer == other.answer && phase == other.phase &&
           reconnecting == other.reconnecting && trouble == other.trouble;
  }
};

// The outcome in a few words for the logs, without its cause: "entered", "waiting", "retry: no answer",
// "ended in phase 5".
std::string joinOutcomeName(const JoinOutcome& outcome);

// Posts {"code","name","gid"} to the service named by the settings; `done` runs on the client's queue
// with the outcome, exactly once unless the returned request is cancelled through `http`. Returns 0 when
// nothing was sent (an invalid host setting; `done` still gets ended(failed)).
HttpClient::RequestId requestJoin(HttpClient& http, Settings& settings, const std::string& code,
                                  const std::string& name, std::function<void(JoinOutcome)> done,
                                  std::chrono::milliseconds timeout = kJoinTimeout);

// The answer table: what a response (or its absence) means.
JoinOutcome joinOutcomeOf(const HttpResponse& response);

}  // namespace brevanta
