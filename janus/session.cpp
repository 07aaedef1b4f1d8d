/*
 * Turns calls on a session into JSON requests tagged with a transaction id and matches the
 * gateway's texts back to them. request() records a completion in pending_ and sends; handleText()
 * takes it out again by transaction, and an "event" that no request claims goes to route(), which
 * picks callbacks by sender. tick() expires old requests and sends keep-alives, which pass through
 * request() too. connect() has to come first: it sets the transport hooks, starts the ticker and
 * leads over handleOpen() and handleCreateReply() to connected_. The maps and connection flags are
 * guarded by m_, and callbacks run after it is released.
 */
#include "janus/session.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "janus/transaction_id.h"
#include "platform/thread_reaper.h"

namespace brevanta::janus {

namespace {

// Kinds that answer a request, so handleText() drops one it cannot match. "event" is left out
// because it may also come unasked.
bool isReplyKind(const std::string& kind) {
  return kind == "success" || kind == "error" || kind == "ack" || kind == "server_info";
}

int32_t errorCode(const Json& data) {
  auto it = data.find("error_code");
  if (it == data.end()) return 0;
  // Unsigned is tested first because is_number_integer() is true for unsigned values too. A parsed
  // number that gets past this branch is not above zero, so the next one checks only the lower
  // bound.
  if (it->is_number_unsigned()) {
    const uint64_t code = it->get<uint64_t>();
    return code <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? static_cast<int32_t>(code) : 0;
  }
  if (it->is_number_integer()) {
    const int64_t code = it->get<int64_t>();
    return code >= std::numeric_limits<int32_t>::min() ? static_cast<int32_t>(code) : 0;
  }
  return 0;
}

// The error text a completed request reports: the gateway's reason for an "error" reply, the plugin's
// error with its code for a plugin-level failure, empty otherwise.
std::string errorText(const std::string& kind, const Json& message) {
  if (kind == "error") {
    auto error = message.find("error");
    return error == message.end() ? "janus error" : textMember(*error, "reason", "janus error");
  }
  const Json* data = pluginData(message);
  if (!data) return {};
  // Either member alone marks a failure: {"error_code":426} gives "plugin error (426)" and
  // {"error":"bad"} gives "bad (0)".
  if (!data->contains("error_code") && !data->contains("error")) return {};
  return textMember(*data, "error", "plugin error") + " (" + std::to_string(errorCode(*data)) + ")";
}

// "data"."id" of a create or attach reply, when there is one.
const Json* replyId(const Json& reply) {
  // The result points into `reply` and is good only as long as that lives. Its type is left to the
  // caller: create takes a number, attach also a string.
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return nullptr;
  auto id = data->find("id");
  return id == data->end() ? nullptr : &*id;
}

}  // namespace

// The session has to be owned by a shared_ptr, since the hooks and the ticker depend on
// weak_from_this().
std::shared_ptr<Session> Session::create(std::unique_ptr<Transport> transport, Config config,
                                         SessionTiming timing) {
  return std::shared_ptr<Session>(new Session(std::move(transport), std::move(config), timing));
}

Session::Session(std::unique_ptr<Transport> transport, Config config, SessionTiming timing)
    : config_(std::move(config)),
      clock_(timing.clock ? *timing.clock : Clock::system()),
      tickerThread_(timing.tickerThread),
      transport_(std::move(transport)) {}

// weak_from_this() has expired by now, so hooks that fire during this close() find no session.
// After an earlier close() it returns at once.
Session::~Session() { close(); }

void Session::setOnConnectionLost(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(m_);
  onConnectionLost_ = std::move(callback);
}

// handleCreateReply() and handleClose() both empty connectCompletion_ with std::exchange, so
// whichever comes first calls it and the other finds nothing.
void Session::connect(std::function<void(const std::string& error)> completion) {
  {
    std::unique_lock<std::mutex> lock(m_);
    if (closing_) {
      lock.unlock();
      if (completion) completion("closed");
      return;
    }
    connectCompletion_ = std::move(completion);
  }
  // The session owns the transport, so strong captures in its hooks would form a cycle that is
  // never freed.
  std::weak_ptr<Session> weak = weak_from_this();
  transport_->onOpen = [weak] {
    if (auto self = weak.lock()) self->handleOpen();
  };
  transport_->onText = [weak](const std::string& text) {
    if (auto self = weak.lock()) self->handleText(text);
  };
  transport_->onClose = [weak](const std::string& reason) {
    if (auto self = weak.lock()) self->handleClose(reason);
  };
  // From here on, so that an unanswered "create" expires like any other request.
  startTicker();
  transport_->open(config_.ws, "janus-protocol");
}

void Session::close() {
  std::thread ticker;
  bool wasConnected = false;
  uint64_t sessionId = 0;
  // Dropped uncalled, outside the lock: completions may hold the session or its owner strongly.
  std::map<std::string, PendingRequest> pending;
  std::map<std::string, HandleCallbacks> handles;
  std::function<void(const std::string&)> connectCompletion;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (closing_) return;
    closing_ = true;
    // Moved out so that the thread is waited for without m_, which a running tick() needs in order
    // to finish.
    ticker = std::move(ticker_);
    wasConnected = connected_;
    sessionId = sessionId_;
    pending.swap(pending_);
    handles.swap(handles_);
    connectCompletion = std::exchange(connectCompletion_, nullptr);
  }
  {
    // Set under the signal's mutex; otherwise the ticker could test the flag, miss the
    // notification and sleep out its second.
    std::lock_guard<std::mutex> lock(tickerSignal_->m);
    tickerSignal_->stop = true;
  }
  tickerSignal_->cv.notify_all();
  // close() may be running on the ticker thread itself, when a tick dropped the last reference,
  // and a thread cannot join itself.
  joinOrHandOver(std::move(ticker));
  // Sent directly because request() refuses everything once closing_ is set. After a transport
  // loss connected_ is false, so a lost session sends no "destroy".
  if (wasConnected && sessionId != 0) {
    Json destroy = {{"janus", "destroy"}, {"session_id", sessionId}, {"transaction", makeTransactionId()}};
    if (!config_.token.empty()) destroy["token"] = config_.token;
    transport_->send(writeJson(destroy));
  }
  transport_->close();
}

void Session::attach(const std::string& plugin,
                     std::function<void(const std::string& handleId, const std::string& error)> completion) {
  request({{"janus", "attach"}, {"plugin", plugin}},
          [completion = std::move(completion)](const Json& reply, const std::string& error) {
            if (!completion) return;
            if (!error.empty()) return completion({}, error);
            const Json* id = replyId(reply);
            // Keeps the promise that an empty error comes with a handle id that is not empty. A
            // negative number or an array is refused here.
            if (!id || !(id->is_number_unsigned() || id->is_string()) || jsonText(*id).empty()) {
              return completion({}, "attach reply without a handle id");
            }
            completion(jsonText(*id), {});
          },
          /*waitForEvent=*/false, /*needsSession=*/true);
}

void Session::message(const std::string& handleId, const Json& body, const Json& jsep, Completion completion) {
  Json message = {{"janus", "message"}, {"handle_id", idValue(handleId)}, {"body", body}};
  if (!jsep.is_null()) message["jsep"] = jsep;
  request(std::move(message), std::move(completion), /*waitForEvent=*/true, /*needsSession=*/true);
}

// With a null completion no outcome is reported, but the request still takes a pending entry until
// a reply, the timeout or a close removes it.
void Session::trickle(const std::string& handleId, const Json& candidate) {
  request({{"janus", "trickle"}, {"handle_id", idValue(handleId)}, {"candidate", candidate}}, nullptr,
          /*waitForEvent=*/false, /*needsSession=*/true);
}

// The callbacks go before the request is sent, so the gateway's "detached" finds no entry in
// route() and does not count as a hangup.
void Session::detach(const std::string& handleId) {
  {
    std::lock_guard<std::mutex> lock(m_);
    handles_.erase(handleId);
  }
  request({{"janus", "detach"}, {"handle_id", idValue(handleId)}}, nullptr, /*waitForEvent=*/false,
          /*needsSession=*/true);
}

void Session::setHandleCallbacks(const std::string& handleId, HandleCallbacks callbacks) {
  std::lock_guard<std::mutex> lock(m_);
  handles_[handleId] = std::move(callbacks);
}

void Session::request(Json message, Completion completion, bool waitForEvent, bool needsSession) {
  const std::string transaction = makeTransactionId();
  message["transaction"] = transaction;
  if (!config_.token.empty()) message["token"] = config_.token;
  {
    std::unique_lock<std::mutex> lock(m_);
    // Before the create reply and after a loss the answer is the same immediate "closed", given on
    // the caller's thread. Only "create" passes needsSession as false.
    if (closing_ || (needsSession && !connected_)) {
      lock.unlock();
      if (completion) completion(Json(), "closed");
      return;
    }
    if (needsSession) message["session_id"] = sessionId_;
    // Recorded before the text leaves, so that a fast reply finds it.
    pending_[transaction] = PendingRequest{std::move(completion), waitForEvent, clock_.nowNanos()};
  }
  // Sent without m_, so that a transport may deliver a reply or a close from inside send() without
  // a deadlock.
  transport_->send(writeJson(message));
}

void Session::handleOpen() {
  std::weak_ptr<Session> weak = weak_from_this();
  request({{"janus", "create"}},
          [weak](const Json& reply, const std::string& error) {
            if (auto self = weak.lock()) self->handleCreateReply(reply, error);
          },
          /*waitForEvent=*/false, /*needsSession=*/false);
}

// Also gets the create's own "timeout" or "closed". On a transport loss handleClose() has already
// taken connectCompletion_, so connect hears the transport's reason and the "closed" here goes
// nowhere.
void Session::handleCreateReply(const Json& reply, const std::string& error) {
  std::string failure = error;
  uint64_t id = 0;
  if (failure.empty()) {
    const Json* value = replyId(reply);
    if (value && value->is_number_unsigned()) id = value->get<uint64_t>();
    if (id == 0) failure = "create reply without a session id";
  }
  std::function<void(const std::string&)> completion;
  {
    std::lock_guard<std::mutex> lock(m_);
    completion = std::exchange(connectCompletion_, nullptr);
    // close() can slip in after handleText() took this completion out of pending_, and a closing
    // session must not become connected.
    if (failure.empty() && !closing_) {
      sessionId_ = id;
      connected_ = true;
      keepAliveArmed_ = true;
      tickCount_ = 0;
    }
  }
  if (completion) completion(failure);
}

void Session::handleText(const std::string& text) {
  std::optional<Json> parsed = parseObject(text);
  if (!parsed) return;
  const Json& message = *parsed;
  const std::string kind = textMember(message, "janus", "");
  const std::string transaction = textMember(message, "transaction", "");
  const bool reply = isReplyKind(kind);
  if (reply || kind == "event") {
    if (!transaction.empty()) {
      Completion completion;
      bool found = false;
      {
        std::lock_guard<std::mutex> lock(m_);
        auto it = pending_.find(transaction);
        if (it != pending_.end()) {
          // The "ack" only says that the plugin has the message; its event completes it.
          if (kind == "ack" && it->second.waitForEvent) return;
          found = true;
          // Taken and erased under one lock, so that a timeout on the ticker thread cannot call
          // the same completion again.
          completion = std::move(it->second.callback);
          pending_.erase(it);
        }
      }
      if (found) {
        if (completion) completion(message, errorText(kind, message));
        return;
      }
    }
    if (reply) return;
  }
  route(kind, message);
}

void Session::route(const std::string& kind, const Json& message) {
  auto senderIt = message.find("sender");
  const std::string sender = senderIt == message.end() ? std::string() : jsonText(*senderIt);
  HandleCallbacks callbacks;
  {
    std::lock_guard<std::mutex> lock(m_);
    auto it = handles_.find(sender);
    if (it == handles_.end()) return;
    // A copy, because detach() or setHandleCallbacks() may change the entry once the lock is gone,
    // even from within the callback.
    callbacks = it->second;
  }
  if (kind == "event") {
    const Json* data = pluginData(message);
    auto jsep = message.find("jsep");
    if (callbacks.event) callbacks.event(data ? *data : Json::object(), jsep == message.end() ? Json() : *jsep);
  } else if (kind == "trickle") {
    auto candidate = message.find("candidate");
    if (callbacks.trickle) callbacks.trickle(candidate == message.end() ? Json::object() : *candidate);
  } else if (kind == "webrtcup") {
    if (callbacks.webrtcup) callbacks.webrtcup();
  } else if (kind == "hangup" || kind == "detached") {
    if (callbacks.hangup) callbacks.hangup(textMember(message, "reason", kind));
  }
}

// Fails the requests and hangs up the handles before it reports the loss. closing_ stays unset, so
// the ticker goes on until the owner closes.
void Session::handleClose(const std::string& reason) {
  std::function<void(const std::string&)> connectCompletion;
  std::map<std::string, PendingRequest> pending;
  std::map<std::string, HandleCallbacks> handles;
  bool wasConnected = false;
  bool wasClosing = false;
  {
    std::lock_guard<std::mutex> lock(m_);
    connectCompletion = std::exchange(connectCompletion_, nullptr);
    wasConnected = connected_;
    wasClosing = closing_;
    connected_ = false;
    pending.swap(pending_);
    handles.swap(handles_);
  }
  for (auto& [transaction, request] : pending) {
    if (request.callback) request.callback(Json(), "closed");
  }
  for (auto& [handleId, callbacks] : handles) {
    if (callbacks.hangup) callbacks.hangup("closed");
  }
  if (connectCompletion) {
    connectCompletion(reason.empty() ? "connection failed" : reason);
  } else if (wasConnected && !wasClosing) {
    notifyConnectionLost();
  }
}

void Session::tick() {
  std::vector<Completion> expired;
  bool keepAlive = false;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (!tickerStarted_) return;
    const int64_t now = clock_.nowNanos();
    for (auto it = pending_.begin(); it != pending_.end();) {
      // Strictly greater: at an age of exactly 25 s a request is still alive, one nanosecond later
      // it expires.
      if (now - it->second.sentAt > kRequestTimeoutNanos) {
        expired.push_back(std::move(it->second.callback));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    if (keepAliveArmed_) {
      // With tickCount_ at 9 the sum is 10 and the remainder 0, so the tenth tick sends and the
      // next one to do so finds 19.
      keepAlive = (tickCount_ + 1) % kTicksPerKeepAlive == 0;
      ++tickCount_;
    }
  }
  for (auto& completion : expired) {
    if (completion) completion(Json(), "timeout");
  }
  // keepAliveArmed_ survives a transport loss, so request() then fails at once with "closed" and
  // the loss is reported again every ten ticks.
  if (keepAlive) {
    std::weak_ptr<Session> weak = weak_from_this();
    request({{"janus", "keepalive"}},
            [weak](const Json&, const std::string& error) {
              if (error.empty()) return;
              if (auto self = weak.lock()) self->notifyConnectionLost();
            },
            /*waitForEvent=*/false, /*needsSession=*/true);
  }
}

void Session::startTicker() {
  std::lock_guard<std::mutex> lock(m_);
  if (closing_ || tickerStarted_) return;
  // Set even when no thread is wanted, because tick() does nothing without it.
  tickerStarted_ = true;
  if (!tickerThread_) return;
  // Captures no `this`: the weak reference lets the session end while the thread sleeps, and the
  // shared signal is still there when it wakes.
  ticker_ = std::thread([weak = weak_from_this(), signal = tickerSignal_] {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(signal->m);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        if (signal->cv.wait_until(lock, deadline, [&] { return signal->stop; })) return;
      }
      // Held for this tick only; if it is the last one, the session ends here and detaches this thread.
      std::shared_ptr<Session> self = weak.lock();
      if (!self) return;
      self->tick();
    }
  });
}

void Session::notifyConnectionLost() {
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (closing_) return;
    callback = onConnectionLost_;
  }
  if (callback) callback();
}

}  // namespace brevanta::janus
