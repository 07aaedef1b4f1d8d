/*
 * Runs HTTP requests through one libcurl multi handle on a worker thread and posts their
 * completions to the given MainQueue. send() and cancel() only edit lists under the worker's mutex
 * and wake its loop, which alone starts, drives and removes transfers. Each request has a
 * Delivery, shared between the worker's map, the transfer and later the posted task; its atomic
 * flag settles whether the completion runs or is discarded.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace brevanta {

namespace {

// What the posted completion and cancel() share: whichever comes first wins.
struct Delivery {
  std::atomic<bool> finished{false};
  // Touched after send() only by the side that turned `finished` from false to true, so it needs
  // no lock.
  HttpClient::Completion done;
};

// Owns one request's curl handle and everything that handle points to. curl keeps raw pointers to
// this object, its error buffer and the request body, so it must stay at one address until the
// handle is cleaned up; it is therefore passed around by unique_ptr.
struct Transfer {
  HttpClient::RequestId id = 0;
  HttpRequest request;
  std::shared_ptr<Delivery> delivery;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string received;
  uint64_t receivedBytes = 0;
  uint64_t fillerLeft = 0;
  int64_t startedNanos = 0;
  bool tooLarge = false;
  char errorText[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    // The handle goes before the header list, which curl uses without copying.
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

size_t collectBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Checked before anything is stored, and a body of exactly the limit passes: with a limit of 10
  // and 8 received, a chunk of 2 is taken and one of 3 refused.
  if (t->receivedBytes + n > t->request.maxResponseBytes) {
    t->tooLarge = true;
    return 0;  // makes curl fail the transfer
  }
  t->receivedBytes += n;
  if (!t->request.countBodyOnly) t->received.append(data, n);
  return n;
}

size_t fillBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Once nothing is left this returns 0, which tells curl that the body has ended.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(t->fillerLeft, size * count));
  std::fill(data, data + n, static_cast<char>(0x5A));
  t->fillerLeft -= n;
  return n;
}

// curl sends a body again when it retries on a fresh connection, as it would a body held in memory.
int rewindBody(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > t->request.fillerBytes) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  // With 1000 filler bytes, a seek to 400 leaves 600 to send; a seek to 1000 leaves none.
  t->fillerLeft = t->request.fillerBytes - static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

void ensureCurlInitialised() {
  // curl's global set-up must happen once per process, however many clients are made.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const char* environment(const char* name) {
  // A variable that is set but empty counts as unset.
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

bool configure(Transfer& t) {
  t.easy = curl_easy_init();
  if (!t.easy) return false;
  CURL* e = t.easy;
  const HttpRequest& r = t.request;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl reads its built-in bundle path and ignores OpenSSL's variables, so they are handed on here.
  if (const char* file = environment("SSL_CERT_FILE")) curl_easy_setopt(e, CURLOPT_CAINFO, file);
  if (const char* dir = environment("SSL_CERT_DIR")) curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  // curl takes 0 as no timeout at all, so the shortest limit is 1 ms.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, r.timeout.count())));
  if (r.stallTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The transfer fails after this many seconds below 1 byte a second. Rounded up to whole
    // seconds, 1500 ms becomes 2 and 200 ms becomes 1; rounding down to 0 would switch the check
    // off.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>((r.stallTimeout.count() + 999) / 1000));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  if (r.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // Changes only the method word; the branches below decide whether a body is sent. Filler takes
    // precedence over `body`.
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (r.fillerBytes > 0) {
      t.fillerLeft = r.fillerBytes;
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, fillBody);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, rewindBody);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.fillerBytes));
    } else if (r.method == "POST" || !r.body.empty()) {
      // curl does not copy this body; it stays valid because the Transfer owns both it and the
      // handle. The explicit size lets it contain zero bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
  }
  for (const auto& [name, value] : r.headers) {
    const std::string line = name + ": " + value;
    t.headers = curl_slist_append(t.headers, line.c_str());
  }
  // Without this curl holds back large bodies for a second waiting for "100 Continue".
  t.headers = curl_slist_append(t.headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  return true;
}

// curl's CURLE_SSL_CONNECT_ERROR covers every handshake that went wrong, a reset or an answer in plain
// HTTP included; a verification that failed has codes of its own.
bool isCertificateFailure(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return true;
    default:
      return false;
  }
}

// Turns curl's result into a response. A status such as 404 is still a completed transfer here and
// is passed on with its body; `error` is for transfers that broke off or gave no usable status.
HttpResponse responseOf(Transfer& t, CURLcode code) {
  HttpResponse response;
  if (code != CURLE_OK) {
    // Tested first, because curl reports the refusal in collectBody() only as a general write
    // error.
    if (t.tooLarge) {
      response.error = "response larger than " + std::to_string(t.request.maxResponseBytes) + " bytes";
    } else {
      response.error = curl_easy_strerror(code);
      if (t.errorText[0]) response.error += std::string(": ") + t.errorText;
      response.certificateFailed = isCertificateFailure(code);
    }
    return response;
  }
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 100 || status > 999) {
    response.error = "no HTTP status";
    return response;
  }
  response.status = static_cast<int>(status);
  response.body = std::move(t.received);
  response.bodyBytes = t.receivedBytes;
  return response;
}

}  // namespace

// The thread and the state it shares with HttpClient. The lists cross threads under `m`, while
// curl work and `active` stay on the worker thread until it has been joined.
struct HttpClient::Worker {
  explicit Worker(MainQueue& q) : queue(q) {
    ensureCurlInitialised();
    multi = curl_multi_init();
    // Started last, in the constructor's body, since run() uses `multi` and members declared after
    // `thread`.
    thread = std::thread([this] { run(); });
  }

  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(m);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    thread.join();
    // After the join no other thread uses these. Handles must leave the multi handle before they
    // are cleaned up; transfers still active end without a completion.
    for (auto& [easy, t] : active) curl_multi_remove_handle(multi, easy);
    active.clear();
    curl_multi_cleanup(multi);
  }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> starting;
      std::vector<RequestId> dropping;
      {
        std::lock_guard<std::mutex> lock(m);
        if (stopping) return;
        // Swapping empties the shared lists quickly, so curl's work happens without the lock.
        starting.swap(incoming);
        dropping.swap(cancelled);
      }
      // Starting comes before dropping, so a request sent and cancelled within the same round is
      // already in `active` when drop() looks for it.
      for (auto& t : starting) start(std::move(t));
      for (RequestId id : dropping) drop(id);

      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        // The handle and result are passed by value, as `msg` is no longer valid once finish()
        // removes the handle.
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      // Sleeps until a socket is ready, curl_multi_wakeup() is called or a second passes. A wakeup
      // that comes before the poll is not lost: it makes the next poll return at once.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  void start(std::unique_ptr<Transfer> t) {
    // A failed start still reports through deliver(), so the caller gets its answer on the queue
    // like any other.
    if (!configure(*t) || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
      HttpResponse failed;
      failed.error = "could not start the request";
      deliver(*t, std::move(failed));
      return;
    }
    CURL* easy = t->easy;
    t->startedNanos = queue.clock().nowNanos();
    active.emplace(easy, std::move(t));
  }

  void drop(RequestId id) {
    for (auto it = active.begin(); it != active.end(); ++it) {
      // `active` is keyed by handle, hence the search; an id that has already finished is simply
      // not found.
      if (it->second->id != id) continue;
      curl_multi_remove_handle(multi, it->first);
      active.erase(it);
      return;
    }
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = active.find(easy);
    if (it == active.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    // The handle leaves the multi handle while `t` still owns it; `t` cleans it up on return.
    curl_multi_remove_handle(multi, easy);
    HttpResponse response = responseOf(*t, code);
    response.elapsed = std::chrono::nanoseconds(queue.clock().nowNanos() - t->startedNanos);
    deliver(*t, std::move(response));
  }

  void deliver(Transfer& t, HttpResponse response) {
    {
      std::lock_guard<std::mutex> lock(m);
      deliveries.erase(t.id);
    }
    // The task owns the Delivery and the response, so it needs neither the Transfer nor the Worker
    // when it runs.
    queue.post([d = std::move(t.delivery), response = std::move(response)]() mutable {
      // exchange() returns the old value: true means a cancel got there first.
      if (d->finished.exchange(true)) return;
      auto done = std::move(d->done);
      if (done) done(std::move(response));
    });
  }

  MainQueue& queue;
  // Other threads use it only for curl_multi_wakeup(), the one multi call curl allows from any
  // thread.
  CURLM* multi = nullptr;
  std::thread thread;
  // Worker thread only.
  std::map<CURL*, std::unique_ptr<Transfer>> active;

  // Guards the members below.
  std::mutex m;
  bool stopping = false;
  RequestId nextId = 1;
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::vector<RequestId> cancelled;
  std::map<RequestId, std::shared_ptr<Delivery>> deliveries;
};

HttpClient::HttpClient(MainQueue& queue) : queue_(queue), worker_(std::make_shared<Worker>(queue)) {}

HttpClient::~HttpClient() {
  // Discards the outstanding callbacks first; the Worker's destructor then stops and joins the
  // thread.
  cancelAll();
  worker_.reset();
}

HttpClient::RequestId HttpClient::send(HttpRequest request, Completion done) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->delivery = std::make_shared<Delivery>();
  t->delivery->done = std::move(done);
  RequestId id;
  {
    std::lock_guard<std::mutex> lock(worker_->m);
    id = worker_->nextId++;
    t->id = id;
    // Registered under the same lock that queues the transfer, so the worker cannot take it up
    // before cancel() can find it.
    worker_->deliveries.emplace(id, t->delivery);
    worker_->incoming.push_back(std::move(t));
  }
  curl_multi_wakeup(worker_->multi);
  return id;
}

void HttpClient::cancel(RequestId id) {
  std::shared_ptr<Delivery> d;
  {
    std::lock_guard<std::mutex> lock(worker_->m);
    auto it = worker_->deliveries.find(id);
    // An id that is unknown, delivered or already cancelled is ignored.
    if (it == worker_->deliveries.end()) return;
    d = std::move(it->second);
    worker_->deliveries.erase(it);
    worker_->cancelled.push_back(id);
  }
  curl_multi_wakeup(worker_->multi);
  // Winning the race against the posted completion makes `done` ours; it is released outside the lock.
  if (!d->finished.exchange(true)) d->done = nullptr;
}

void HttpClient::cancelAll() {
  std::map<RequestId, std::shared_ptr<Delivery>> all;
  {
    std::lock_guard<std::mutex> lock(worker_->m);
    // Taking the whole map lets the callbacks be released after the lock is gone; one whose
    // captures called back into this client on destruction would otherwise lock `m` twice.
    all.swap(worker_->deliveries);
    for (const auto& [id, d] : all) worker_->cancelled.push_back(id);
  }
  curl_multi_wakeup(worker_->multi);
  for (auto& [id, d] : all) {
    if (!d->finished.exchange(true)) d->done = nullptr;
  }
}

}  // namespace brevanta
