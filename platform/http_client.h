// HTTP(S) requests whose network wait happens off the main thread: each request gets its own easy handle
// on the client's worker thread, and its completion is posted back to a MainQueue.
//
// TLS is always verified against the system CA store; SSL_CERT_FILE / SSL_CERT_DIR replace it when set.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/main_queue.h"

namespace brevanta {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty, or always for POST
  // Instead of `body`: this many bytes of one value, written straight into the connection by the worker,
  // so that a large upload is never built or held by the thread that sends it.
  uint64_t fillerBytes = 0;
  // Limit for the whole transfer, connecting included.
  std::chrono::milliseconds timeout{60'000};
  // Fails a transfer that receives or sends nothing for this long; zero switches it off.
  std::chrono::milliseconds stallTimeout{0};
  // A longer answer fails with an error instead of growing without bound.
  size_t maxResponseBytes = 1 << 20;
  // The answer's bytes are only counted (HttpResponse::bodyBytes), never kept: for measuring throughput.
  bool countBodyOnly = false;
};

struct HttpResponse {
  // Empty when an HTTP response arrived; otherwise why none did (refused, time-out, TLS, too large...).
  std::string error;
  // The server's certificate could not be verified: not trusted, expired, or for another name (part of
  // `error`). A handshake that broke off or met another protocol is a failure to answer, not this.
  bool certificateFailed = false;
  int status = 0;
  std::string body;
  uint64_t bodyBytes = 0;  // received, whether kept or only counted
  // From handing the request to the network to its end, on the queue's monotonic clock.
  std::chrono::nanoseconds elapsed{0};

  bool transportFailed() const { return !error.empty(); }
};

class HttpClient {
public:
  using RequestId = uint64_t;
  using Completion = std::function<void(HttpResponse)>;

  // The queue must outlive the client.
  explicit HttpClient(MainQueue& queue = MainQueue::shared());
  // Cancels what is outstanding (their completions never run) and waits for the worker to stop.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts the request at once; `done` runs on the queue, exactly once unless cancelled first.
  RequestId send(HttpRequest request, Completion done);
  // Called on the queue's thread: after cancel returns, the request's completion never runs. Unknown or
  // finished ids are ignored.
  void cancel(RequestId id);
  void cancelAll();

  // Where completions run.
  MainQueue& queue() const { return queue_; }

  struct Worker;  // opaque; public only so that the implementation's helpers can name it

private:
  MainQueue& queue_;
  std::shared_ptr<Worker> worker_;
};

}  // namespace brevanta
