/*
 * Runs a small blocking HTTP and HTTPS server. One io thread accepts sockets and hands each to its
 * own thread, where serve() reads requests and respond() routes them to the JoinDesk or to the
 * speed-test code. Two locks divide the shared state: `m` covers the speed settings and counters,
 * `connectionsM` the connection list, the descriptors and the stopping flag. Pauses wait on
 * stopCv, so stop() can cut them short before it joins the threads. A service runs once; start()
 * does not revive it after stop().
 */
#include "tools/studio/web_service.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace brevanta::studio {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// The two limits act differently: a larger upload fails in the parser and ends the connection
// without an answer, while a larger download request is cut down to its limit.
constexpr uint64_t kMaxUploadBytes = 64ull << 20;
constexpr uint64_t kMaxDownloadBytes = 64ull << 20;
constexpr size_t kChunkBytes = 16 << 10;

// The value of `name` in the query part of `target`, if it is there.
std::optional<std::string> queryValue(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    const auto eq = item.find('=');
    // An item without '=' has `eq` at npos, so the whole item is compared as the name and its
    // value is empty. The first match wins, and nothing is percent-decoded.
    if (item.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : item.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

std::optional<uint64_t> boundedCount(const std::optional<std::string>& text, uint64_t limit) {
  // At most twelve digits keeps the sum below from overflowing. "100000" gives 100000 and
  // "99999999999" is cut to the limit, but a thirteen-digit number is refused, as are "-4" and an
  // empty value.
  if (!text || text->empty() || text->size() > 12) return std::nullopt;
  uint64_t v = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return std::min(v, limit);
}

struct Connection {
  std::thread thread;
  // Set by the connection's thread as its last step and read by launch() to find threads it can
  // join without a long wait.
  std::atomic<bool> finished{false};
  int fd = -1;  // under WebService::Impl::connectionsM; -1 once the socket is about to close
};

}  // namespace

struct WebService::Impl {
  explicit Impl(WebServiceOptions o) : options(std::move(o)) {}

  // Waits `d` unless the service stops first; false when it stopped.
  bool pause(std::chrono::nanoseconds d) {
    // `stopping` is guarded by this lock. The predicate is tested before waiting, so a stop that
    // came earlier is noticed and a spurious wake-up does not end the pause. A zero or negative
    // duration returns at once.
    std::unique_lock<std::mutex> lock(connectionsM);
    return !stopCv.wait_for(lock, d, [&] { return stopping; });
  }
  bool pauseUntil(SteadyTime t) { return pause(t - std::chrono::steady_clock::now()); }

  void accept(tcp::acceptor& acceptor, bool secure) {
    acceptor.async_accept([this, &acceptor, secure](beast::error_code ec, tcp::socket socket) {
      if (ec) return;  // the listener closed
      launch(std::move(socket), secure);
      // The handler queues the next accept itself, so each listener has one outstanding at a time
      // and an error ends the chain.
      accept(acceptor, secure);
    });
  }

  void launch(tcp::socket socket, bool secure) {
    // Held until the new connection is in the list, so stop() cannot miss a thread that has
    // already started.
    std::lock_guard<std::mutex> lock(connectionsM);
    if (stopping) return;
    connections.remove_if([](const std::unique_ptr<Connection>& c) {
      if (!c->finished) return false;
      // Joining under the lock cannot deadlock: `finished` is set after forget(), the last place
      // where that thread takes connectionsM.
      c->thread.join();
      return true;
    });
    auto c = std::make_unique<Connection>();
    Connection* raw = c.get();
    raw->fd = socket.native_handle();
    raw->thread = std::thread([this, raw, secure, socket = std::move(socket)]() mutable {
      if (secure) {
        ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        beast::error_code ec;
        stream.handshake(ssl::stream_base::server, ec);
        // The TLS closing exchange is attempted only after a clean end. It can block on the peer,
        // and because forget() comes later, stop() still has the descriptor to wake it.
        if (!ec && serve(stream)) stream.shutdown(ec);
        forget(raw);
      } else {
        serve(socket);
        forget(raw);
      }
      raw->finished = true;
    });
    connections.push_back(std::move(c));
  }

  // Called before the connection's socket closes, so stop() never shuts down a reused descriptor.
  void forget(Connection* c) {
    std::lock_guard<std::mutex> lock(connectionsM);
    c->fd = -1;
  }

  // Serves requests until the peer closes or an error; true when the connection ended cleanly.
  template <class Stream>
  bool serve(Stream& stream) {
    // Kept across requests, because one read may already take in the start of the next request on
    // the connection.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(16 << 10);
      parser.body_limit(kMaxUploadBytes);
      beast::error_code ec;
      http::read_header(stream, buffer, parser, ec);
      // The peer closed between two requests, which is a normal end; a break inside a message
      // gives another error.
      if (ec == http::error::end_of_stream) return true;
      if (ec) return false;
      // Taken after the header and before the body, so the time the body needs to arrive counts
      // towards the upload rate.
      const SteadyTime began = std::chrono::steady_clock::now();
      http::read(stream, buffer, parser, ec);
      if (ec) return false;
      Request request = parser.release();
      if (!respond(stream, request, began)) return false;
      if (!request.keep_alive()) return true;
    }
  }

  template <class Stream>
  bool respond(Stream& stream, const Request& request, SteadyTime began) {
    const std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    const bool get = request.method() == http::verb::get;
    const bool post = request.method() == http::verb::post;

    if (path == kJoinPath && post) {
      // The desk answers before the delay, so a request is already registered there while its
      // reply is held back. If the service stops meanwhile, the connection ends without an answer.
      const Reply reply = desk.answer(request.body());
      if (reply.delay.count() > 0 && !pause(reply.delay)) return false;
      return write(stream, request, reply.status, reply.body, "application/json");
    }
    if (path == kSpeedDownPath && get) return download(stream, request, target);
    if (path == kSpeedUpPath && post) {
      const SpeedTestBehaviour s = speedTest();
      const size_t n = request.body().size();
      {
        std::lock_guard<std::mutex> lock(m);
        ++counters.uploads;
        counters.uploadedBytes += n;
      }
      // The answer is due n / rate seconds after the header was read: 300000 bytes at 600000 per
      // second give 0.5 s. If the body took longer than that to arrive, there is no extra wait.
      if (s.upBytesPerSecond > 0 &&
          !pauseUntil(began + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::duration<double>(static_cast<double>(n) / s.upBytesPerSecond)))) {
        return false;
      }
      return write(stream, request, s.upStatus, R"({"received":)" + std::to_string(n) + "}", "application/json");
    }
    // A known path with the wrong method ends up here too.
    return write(stream, request, 404, R"({"error":"not found"})", "application/json");
  }

  template <class Stream>
  bool download(Stream& stream, const Request& request, std::string_view target) {
    const auto bytes = boundedCount(queryValue(target, "bytes"), kMaxDownloadBytes);
    if (!bytes) return write(stream, request, 400, R"({"error":"bytes"})", "application/json");
    const SpeedTestBehaviour s = speedTest();
    {
      std::lock_guard<std::mutex> lock(m);
      // Counted before the behaviour is applied, so failing and empty answers count as well; a
      // request refused for its `bytes` value does not.
      ++counters.downloads;
    }
    if (s.downStatus != 200 || s.emptyDownBody) return write(stream, request, s.downStatus, "", "application/octet-stream");

    // The header is sent on its own with a declared length and the body follows as raw chunks, so
    // the download is never held in memory as a whole.
    http::response<http::empty_body> head{http::status::ok, request.version()};
    head.set(http::field::server, "brevanta-studio");
    head.set(http::field::content_type, "application/octet-stream");
    head.set(http::field::cache_control, "no-store");
    const uint64_t total = *bytes + s.downExtraBytes;
    head.content_length(total);
    head.keep_alive(request.keep_alive());
    http::response_serializer<http::empty_body> serializer{head};
    beast::error_code ec;
    http::write_header(stream, serializer, ec);
    if (ec) return false;

    const std::string chunk(kChunkBytes, 'Z');
    const SteadyTime start = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    while (sent < total) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, total - sent));
      if (s.downBytesPerSecond > 0) {
        // Each chunk is due by the bytes sent before it, measured from the start, so small delays
        // do not add up and the first chunk leaves at once. For 200000 bytes at 400000 per second,
        // the last of 13 chunks waits until 196608 / 400000, about 0.49 s.
        const auto due = start + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(
                                     static_cast<double>(sent) / s.downBytesPerSecond));
        if (!pauseUntil(due)) return false;
      }
      net::write(stream, net::buffer(chunk.data(), n), ec);
      // The header has already gone out, so a failure can no longer be told by a status; it shows
      // as a closed connection.
      if (ec) return false;
      sent += n;
    }
    return true;
  }

  template <class Stream>
  bool write(Stream& stream, const Request& request, int status, std::string body, const char* type) {
    http::response<http::string_body> response;
    response.version(request.version());
    // Keeps the status within three digits: a scripted 1000 goes out as 999.
    response.result(static_cast<unsigned>(std::clamp(status, 100, 999)));
    response.set(http::field::server, "brevanta-studio");
    response.set(http::field::content_type, type);
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    // Derives Content-Length from the body, so it must follow the assignment above.
    response.prepare_payload();
    beast::error_code ec;
    http::write(stream, response, ec);
    return !ec;
  }

  SpeedTestBehaviour speedTest() const {
    // Returns a copy, so the lock is not held during a transfer and a transfer keeps the behaviour
    // it began with, even if setSpeedTest() is called meanwhile.
    std::lock_guard<std::mutex> lock(m);
    return speed;
  }

  std::string listen(std::optional<tcp::acceptor>& acceptor, uint16_t port) {
    beast::error_code ec;
    const auto address = net::ip::make_address(options.address, ec);
    if (ec) return "bad address " + options.address;
    acceptor.emplace(io);
    const tcp::endpoint endpoint(address, port);
    acceptor->open(endpoint.protocol(), ec);
    // Must be set before bind to have effect. Each step is skipped once `ec` is set, so the
    // message reports the first failure.
    if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) return "cannot listen on " + options.address + ":" + std::to_string(port) + ": " + ec.message();
    return {};
  }

  WebServiceOptions options;
  JoinDesk desk;

  mutable std::mutex m;
  SpeedTestBehaviour speed;
  Counters counters;

  // Declared before the acceptors that use it, so it is destroyed after them.
  net::io_context io;
  std::optional<tcp::acceptor> plain;
  std::optional<tcp::acceptor> secure;
  std::optional<ssl::context> tls;
  std::thread ioThread;
  bool started = false;
  uint16_t plainPort = 0;
  uint16_t securePort = 0;

  std::mutex connectionsM;
  std::condition_variable stopCv;
  bool stopping = false;
  std::list<std::unique_ptr<Connection>> connections;
};

WebService::WebService(WebServiceOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

WebService::~WebService() { stop(); }

std::string WebService::start() {
  Impl& s = *impl_;
  if (s.started) return "already started";
  if (s.options.httpsPort) {
    beast::error_code ec;
    s.tls.emplace(ssl::context::tls_server);
    s.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    s.tls->use_certificate_chain_file(s.options.certificates.certificate.string(), ec);
    if (!ec) s.tls->use_private_key_file(s.options.certificates.key.string(), ssl::context::pem, ec);
    if (ec) return "cannot load the server certificate: " + ec.message();
    if (auto error = s.listen(s.secure, *s.options.httpsPort); !error.empty()) return error;
    s.accept(*s.secure, true);
  }
  if (s.options.httpPort) {
    if (auto error = s.listen(s.plain, *s.options.httpPort); !error.empty()) return error;
    s.accept(*s.plain, false);
  }
  // Read back from the sockets, because port 0 lets the system choose one.
  if (s.plain) s.plainPort = s.plain->local_endpoint().port();
  if (s.secure) s.securePort = s.secure->local_endpoint().port();
  s.started = true;
  // Handlers run only from here on; until then, clients that connect wait in the listener's queue.
  s.ioThread = std::thread([&s] { s.io.run(); });
  return {};
}

void WebService::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.connectionsM);
    // Makes a second call return at once, such as the destructor's after an explicit stop().
    if (s.stopping) return;
    s.stopping = true;
  }
  s.stopCv.notify_all();
  s.io.stop();
  // Once this thread has ended, no handler can add or remove a connection, so the list stays fixed
  // below.
  if (s.ioThread.joinable()) s.ioThread.join();
  beast::error_code ec;
  if (s.plain) s.plain->close(ec);
  if (s.secure) s.secure->close(ec);
  {
    // Wakes the connection threads out of their blocking reads and writes.
    std::lock_guard<std::mutex> lock(s.connectionsM);
    for (auto& c : s.connections) {
      // Shuts the socket down without closing it; the connection's own thread still owns the
      // descriptor.
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  // Joined without connectionsM, since the threads need that lock in forget() before they can end.
  for (auto& c : s.connections) c->thread.join();
  s.connections.clear();
}

uint16_t WebService::httpPort() const { return impl_->plainPort; }

uint16_t WebService::httpsPort() const { return impl_->securePort; }

std::string WebService::httpsHost() const {
  const std::string& a = impl_->options.address;
  const bool v6 = a.find(':') != std::string::npos;
  // An IPv6 address needs brackets to set its colons apart from the port: "::1" with port 8443
  // gives "[::1]:8443".
  return (v6 ? "[" + a + "]" : a) + ":" + std::to_string(httpsPort());
}

JoinDesk& WebService::joinDesk() { return impl_->desk; }

void WebService::setSpeedTest(const SpeedTestBehaviour& behaviour) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->speed = behaviour;
}

WebService::Counters WebService::counters() const {
  std::lock_guard<std::mutex> lock(impl_->m);
  return impl_->counters;
}

}  // namespace brevanta::studio
