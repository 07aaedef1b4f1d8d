/*
 * Sends a guest's join request and reduces whatever comes back to one of three outcomes: success,
 * ended or retry. requestJoin builds the request and hands the response to joinOutcomeOf, which
 * deals with transport failures itself and leaves real answers to outcomeOfAnswer. The cause is
 * filled in beside the outcome and takes no part in the decision.
 */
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

namespace {

JoinOutcome outcomeOfAnswer(const HttpResponse& response) {
  // The body is decoded before the status is looked at; only a top-level object counts.
  nlohmann::json body = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed JSON parses to a discarded value, which is not an object.
  // Broken text and a valid array such as [1,2] therefore take the same path.
  const bool isObject = body.is_object();
  switch (response.status) {
    case 403: {
      const auto error = isObject ? body.find("error") : body.end();
      // The checks run left to right: the iterator is compared and read only for an object that
      // has the key. {"error":["banned"]} fails is_string and so gives denied.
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
      // The range is closed at both ends: 599 is retried, while 600 ends the join as failed.
      if (response.status >= 500 && response.status <= 599) return JoinOutcome::retry(true, ServiceTrouble::serverFailed);
      return JoinOutcome::ended(Phase::failed);
  }
}

}  // namespace

std::string joinOutcomeName(const JoinOutcome& outcome) {
  switch (outcome.kind) {
    case JoinOutcome::Kind::success: return "entered";
    case JoinOutcome::Kind::ended: return "ended in phase " + std::to_string(static_cast<int>(outcome.phase));
    case JoinOutcome::Kind::retry:
      // A 202 answer produces this kind of retry, which carries no trouble to name.
      if (!outcome.reconnecting) return "waiting";
      switch (outcome.trouble) {
        case ServiceTrouble::noAnswer: return "retry: no answer";
        case ServiceTrouble::certificate: return "retry: certificate not trusted";
        case ServiceTrouble::serverFailed: return "retry: server failed";
        case ServiceTrouble::none: break;
      }
      return "retry";
  }
  return "unknown";
}

JoinOutcome joinOutcomeOf(const HttpResponse& response) {
  // This must come before the status is used, since a failed transfer has no complete answer to
  // judge.
  if (response.transportFailed()) {
    JoinOutcome o =
        JoinOutcome::retry(true, response.certificateFailed ? ServiceTrouble::certificate : ServiceTrouble::noAnswer);
    o.cause = response.error;
    return o;
  }
  JoinOutcome o = outcomeOfAnswer(response);
  o.cause = "HTTP " + std::to_string(response.status);
  // A 200 ends the join only when its body is not an object, so the status alone would not explain
  // the failure.
  if (response.status == 200 && o.kind == JoinOutcome::Kind::ended) o.cause += " without a JSON object";
  return o;
}

HttpClient::RequestId requestJoin(HttpClient& http, Settings& settings, const std::string& code,
                                  const std::string& name, std::function<void(JoinOutcome)> done,
                                  std::chrono::milliseconds timeout) {
  const auto base = serviceBaseURL(settings);
  if (!base) {
    // The failure goes through the client's queue too, so done does not run inside this call and
    // callers handle both paths alike.
    http.queue().post([done = std::move(done)] {
      JoinOutcome o = JoinOutcome::ended(Phase::failed);
      o.cause = "no valid service host setting";
      done(std::move(o));
    });
    return 0;
  }
  // guestID may write a new id to the settings here. That happens only once the host is known to
  // be valid.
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
