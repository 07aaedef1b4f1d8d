#include "session/join_request.h"

#include "session/guest_id.h"
#include "session/service_host.h"

namespace brevanta {

JoinOutcome JoinOutcome::success(nlohmann::json answer) {
  JoinOutcome o;
  o.kind = Kind::success;
  o.answer = std::move(answer);
  return o;
}

JoinOutcome JoinOutcome::ended(Phase phase) {
  JoinOutcome o;
  o.kind = Kind::ended;
  o.phase = phase;
  return o;
}

JoinOutcome JoinOutcome::retry(bool reconnecting, ServiceTrouble trouble) {
  JoinOutcome o;
  o.kind = Kind::retry;
  o.reconnecting = reconnecting;
  o.trouble = trouble;
  return o;
}

JoinOutcome joinOutcomeOf(const HttpResponse& response) {
  if (response.transportFailed())
    return JoinOutcome::retry(true, response.tlsFailed ? ServiceTrouble::certificate : ServiceTrouble::noAnswer);
  // The body is decoded before the status is looked at; only a top-level object counts.
  nlohmann::json body = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  const bool isObject = body.is_object();
  switch (response.status) {
    case 403: {
      const auto error = isObject ? body.find("error") : body.end();
      const bool banned = isObject && error != body.end() && error->is_string() && *error == "banned";
      return JoinOutcome::ended(banned ? Phase::banned : Phase::denied);
    }
    case 202:
      return JoinOutcome::retry(false);
    case 200:
      return isObject ? JoinOutcome::success(std::move(body)) : JoinOutcome::ended(Phase::failed);
    case 404:
      return JoinOutcome::ended(Phase::notFound);
    case 429:
      return JoinOutcome::ended(Phase::busy);
    default:
      if (response.status >= 500 && response.status <= 599) return JoinOutcome::retry(true, ServiceTrouble::serverFailed);
      return JoinOutcome::ended(Phase::failed);
  }
}

HttpClient::RequestId requestJoin(HttpClient& http, Settings& settings, const std::string& code,
                                  const std::string& name, std::function<void(JoinOutcome)> done,
                                  std::chrono::milliseconds timeout) {
  const auto base = serviceBaseURL(settings);
  if (!base) {
    http.queue().post([done = std::move(done)] { done(JoinOutcome::ended(Phase::failed)); });
    return 0;
  }
  const nlohmann::json body = {{"code", code}, {"name", name}, {"gid", guestID(settings)}};
  HttpRequest request;
  request.method = "POST";
  request.url = *base + kJoinPath;
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  // A name that is not valid UTF-8 is sent with replacement characters rather than not at all.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.timeout = timeout;
  request.maxResponseBytes = kJoinAnswerMaxBytes;
  return http.send(std::move(request),
                   [done = std::move(done)](HttpResponse response) { done(joinOutcomeOf(response)); });
}

}  // namespace brevanta
