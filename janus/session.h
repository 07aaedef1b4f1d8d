// The client end of one Janus gateway session over a Transport: transactions, replies, expiry,
// keep-alive and routing of the gateway's messages to plugin handles.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "janus/config.h"
#include "janus/json_text.h"
#include "janus/transport.h"
#include "platform/clock.h"

namespace brevanta::janus {

// Completions get an error text that is empty on success.
using Completion = std::function<void(const Json& reply, const std::string& error)>;

struct PendingRequest {
  Completion callback;
  bool waitForEvent = false;  // an "ack" does not complete it
  int64_t sentAt = 0;         // monotonic nanoseconds
};

// Any member may be empty.
struct HandleCallbacks {
  std::function<void(const Json& data, const Json& jsep)> event;
  std::function<void(const Json& candidate)> trickle;
  std::function<void(const std::string& reason)> hangup;
  std::function<void()> webrtcup;
};

// Where the session's time comes from. The program uses the defaults; tests pass a FakeClock and step
// the ticker themselves with Session::tick().
struct SessionTiming {
  const Clock* clock = nullptr;  // the system clock when null
  bool tickerThread = true;
};

class Session : public std::enable_shared_from_this<Session> {
public:
  static constexpr int64_t kRequestTimeoutNanos = 25'000'000'000;
  static constexpr int kTicksPerKeepAlive = 10;

  // Nothing is sent before connect().
  static std::shared_ptr<Session> create(std::unique_ptr<Transport> transport, Config config,
                                         SessionTiming timing = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Config& config() const { return config_; }

  // Called when an established session loses its transport or a keep-alive fails. Set it before
  // connect(); clear it before close().
  void setOnConnectionLost(std::function<void()> callback);

  // Opens the transport and creates the gateway session; `completion` gets "" or the failure, once.
  void connect(std::function<void(const std::string& error)> completion);
  // Once only: stops the ticker, destroys the gateway session when there is one, closes the transport.
  // Completions still pending are dropped without being called.
  void close();

  void attach(const std::string& plugin,
              std::function<void(const std::string& handleId, const std::string& error)> completion);
  // Completes with the plugin's event, not with the "ack" before it.
  void message(const std::string& handleId, const Json& body, const Json& jsep, Completion completion);
  void trickle(const std::string& handleId, const Json& candidate);
  void detach(const std::string& handleId);
  void setHandleCallbacks(const std::string& handleId, HandleCallbacks callbacks);

  // One ticker step: expires requests older than 25 s and sends every tenth keep-alive. The ticker
  // thread calls it once a second; with SessionTiming::tickerThread off, the test does. Does nothing
  // before connect().
  void tick();

private:
  Session(std::unique_ptr<Transport> transport, Config config, SessionTiming timing);

  void request(Json message, Completion completion, bool waitForEvent, bool needsSession);
  void handleOpen();
  void handleCreateReply(const Json& reply, const std::string& error);
  void handleText(const std::string& text);
  void handleClose(const std::string& reason);
  void route(const std::string& kind, const Json& message);
  void startTicker();
  void notifyConnectionLost();

  // Wakes the ticker thread early; shared with it so that it outlives a session destroyed on that thread.
  struct TickerSignal {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
  };

  const Config config_;
  const Clock& clock_;
  const bool tickerThread_;
  std::unique_ptr<Transport> transport_;

  std::mutex m_;
  uint64_t sessionId_ = 0;
  std::map<std::string, PendingRequest> pending_;
  std::map<std::string, HandleCallbacks> handles_;
  std::function<void(const std::string&)> connectCompletion_;
  std::function<void()> onConnectionLost_;
  bool connected_ = false;
  bool closing_ = false;
  bool tickerStarted_ = false;   // from connect on
  bool keepAliveArmed_ = false;  // from the create reply on
  int64_t tickCount_ = 0;        // ticks since the create reply
  std::thread ticker_;
  std::shared_ptr<TickerSignal> tickerSignal_ = std::make_shared<TickerSignal>();
};

}  // namespace brevanta::janus
