// The one file that speaks Boost.Beast: everything else sees only platform/web_socket.h.
#include "platform/web_socket.h"

#include <pthread.h>

#include <deque>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/thread_reaper.h"
#include "platform/web_socket_url.h"

namespace brevanta {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// A peer that never answers our close frame does not hold the io thread (and a destructor joining it)
// for longer than this.
constexpr std::chrono::seconds kCloseTimeout{2};

std::string describe(const error_code& ec, const char* fallback) {
  std::string text = ec.message();
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace

// State shared by the owner's threads and the io thread. The mutex guards the flags and callbacks only;
// everything else is touched on the io thread alone.
class WebSocket::Connection : public std::enable_shared_from_this<Connection> {
public:
  explicit Connection(Callbacks callbacks) : callbacks_(std::move(callbacks)), keepRunning_(io.get_executor()) {}
  virtual ~Connection() = default;

  asio::io_context io;

  void run() {
    pthread_setname_np(pthread_self(), "brevanta.ws");
    io.run();
  }


  void send(std::string text) {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (!open_ || closed_) return;
    }
    asio::post(io, [self = shared_from_this(), text = std::move(text)]() mutable {
      self->enqueue(std::move(text));
    });
  }

  // The owner's callbacks are released here, on the caller's thread, not whenever the io thread ends.
  void close() {
    Callbacks released;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (closeCalled_) return;
      closeCalled_ = true;
      closed_ = true;
      open_ = false;
      released = std::move(callbacks_);
      callbacks_ = {};
    }
    asio::post(io, [self = shared_from_this()] { self->beginClose(); });
    // Posted first, so the io thread runs the close handshake before it can run out of work and end.
    keepRunning_.reset();
  }

  // Ends a connection that never got going; on the io thread like every other report.
  void failSoon(std::string reason) {
    asio::post(io, [self = shared_from_this(), reason = std::move(reason)] { self->reportClose(reason); });
  }

  virtual void start(std::chrono::milliseconds openTimeout) = 0;

protected:
  virtual void enqueue(std::string text) = 0;
  virtual void beginClose() = 0;

  void deliverOpen() {
    std::function<void()> callback;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (closed_) return;
      open_ = true;
      callback = callbacks_.onOpen;
    }
    if (callback) callback();
  }

  void deliverText(const std::string& text) {
    std::function<void(const std::string&)> callback;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (closed_) return;
      callback = callbacks_.onText;
    }
    if (callback) callback(text);
  }

  // The first report wins; none follows close().
  void reportClose(const std::string& reason) {
    std::function<void(const std::string&)> callback;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (closed_) return;
      closed_ = true;
      open_ = false;
      callback = callbacks_.onClose;
    }
    if (callback) callback(reason);
  }

private:
  std::mutex m_;
  bool open_ = false;
  bool closed_ = false;  // close() called or the end reported: nothing more is delivered
  bool closeCalled_ = false;
  Callbacks callbacks_;
  // Keeps the io thread running until close(): whatever is posted before that is run, and nothing is
  // left behind in the io_context holding the connection that holds it.
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning_;
};

namespace {

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Stream>
class Link final : public WebSocket::Connection {
public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Link(WebSocket::Callbacks callbacks, WebSocketUrl url, std::string subprotocol)
      : Connection(std::move(callbacks)),
        url_(std::move(url)),
        subprotocol_(std::move(subprotocol)),
        resolver_(io),
        openTimer_(io),
        closeTimer_(io) {
    if constexpr (kTls) {
      tls_.emplace(asio::ssl::context::tls_client);
      error_code ignored;
      // Reads SSL_CERT_FILE / SSL_CERT_DIR now, so each connection sees the environment of its open().
      tls_->set_default_verify_paths(ignored);
      tls_->set_verify_mode(asio::ssl::verify_peer);
      ws_.emplace(io, *tls_);
      SSL* ssl = ws_->next_layer().native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (url_.hostIsAddress) {
        X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl, url_.host.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), 0);
      }
    } else {
      ws_.emplace(io);
    }
  }

  void start(std::chrono::milliseconds openTimeout) override {
    auto self = selfLink();
    asio::post(io, [self, openTimeout] {
      self->openTimer_.expires_after(openTimeout);
      self->openTimer_.async_wait([self](const error_code& ec) {
        if (!ec && !self->handshakeDone_) self->fail("open timed out");
      });
      self->resolver_.async_resolve(self->url_.host, self->url_.port,
                                    [self](const error_code& ec, tcp::resolver::results_type results) {
                                      if (ec) return self->fail(describe(ec, "connection failed"));
                                      self->connect(results);
                                    });
    });
  }

private:
  std::shared_ptr<Link> selfLink() { return std::static_pointer_cast<Link>(shared_from_this()); }

  void connect(const tcp::resolver::results_type& results) {
    // A resolve cannot be cancelled: it may finish after a timeout or close already ended everything.
    if (finished_) return;
    auto self = selfLink();
    beast::get_lowest_layer(*ws_).async_connect(results, [self](const error_code& ec, const tcp::endpoint&) {
      if (ec) return self->fail(describe(ec, "connection failed"));
      if constexpr (kTls) {
        self->ws_->next_layer().async_handshake(asio::ssl::stream_base::client, [self](const error_code& ec2) {
          if (ec2) return self->fail(describe(ec2, "TLS handshake failed"));
          self->handshake();
        });
      } else {
        self->handshake();
      }
    });
  }

  void handshake() {
    if (finished_) return;
    auto self = selfLink();
    ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
    if (!subprotocol_.empty()) {
      ws_->set_option(websocket::stream_base::decorator([protocol = subprotocol_](websocket::request_type& req) {
        req.set(beast::http::field::sec_websocket_protocol, protocol);
      }));
    }
    ws_->read_message_max(WebSocket::kMaxMessageBytes);
    ws_->text(true);
    std::string host = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    const bool defaultPort = url_.port == (kTls ? "443" : "80");
    if (!defaultPort) host += ":" + url_.port;
    ws_->async_handshake(host, url_.target, [self](const error_code& ec) {
      if (ec) return self->fail(describe(ec, "handshake failed"));
      if (self->finished_) return;
      self->handshakeDone_ = true;
      self->openTimer_.cancel();
      self->deliverOpen();
      if (!self->closeRequested_) self->readNext();
    });
  }

  void readNext() {
    auto self = selfLink();
    ws_->async_read(buffer_, [self](const error_code& ec, size_t) {
      if (ec == websocket::error::closed) {
        // A close frame without a status stands for 1005, as RFC 6455 names it.
        const auto code = self->ws_->reason().code;
        return self->fail("closed (" + std::to_string(code == websocket::close_code::none ? 1005 : code) + ")");
      }
      if (ec) return self->fail(describe(ec, "receive failed"));
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->deliverText(text);
      if (!self->finished_ && !self->closeRequested_) self->readNext();
    });
  }

  void enqueue(std::string text) override {
    if (finished_ || closeRequested_ || !handshakeDone_) return;
    queue_.push_back(std::move(text));
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (finished_) {
      writing_ = false;
      return;
    }
    if (queue_.empty()) {
      writing_ = false;
      if (closeRequested_) sendCloseFrame();
      return;
    }
    writing_ = true;
    auto self = selfLink();
    ws_->async_write(asio::buffer(queue_.front()), [self](const error_code& ec, size_t) {
      self->queue_.pop_front();
      if (ec) {
        self->writing_ = false;
        return self->fail(describe(ec, "send failed"));
      }
      self->writeNext();
    });
  }

  // What was sent before close() still goes out (a session's last "destroy", say), then the close frame;
  // the whole of it bounded by the close timeout.
  void beginClose() override {
    if (closeRequested_) return;
    closeRequested_ = true;
    if (!handshakeDone_ || finished_) return teardown();
    auto self = selfLink();
    closeTimer_.expires_after(kCloseTimeout);
    closeTimer_.async_wait([self](const error_code& ec) {
      if (!ec) self->teardown();
    });
    if (!writing_) sendCloseFrame();
  }

  void sendCloseFrame() {
    if (closeSent_ || finished_) return;
    closeSent_ = true;
    auto self = selfLink();
    ws_->async_close(websocket::close_code::normal, [self](const error_code&) { self->teardown(); });
  }

  void fail(const std::string& reason) {
    reportClose(reason);
    // While our own close handshake runs, its completion or its timer ends the connection.
    if (!closeRequested_) teardown();
  }

  // Aborts whatever is still pending so that the io thread runs out of work and ends.
  void teardown() {
    if (finished_) return;
    finished_ = true;
    openTimer_.cancel();
    closeTimer_.cancel();
    resolver_.cancel();
    beast::get_lowest_layer(*ws_).close();
  }

  WebSocketUrl url_;
  std::string subprotocol_;
  tcp::resolver resolver_;
  asio::steady_timer openTimer_;
  asio::steady_timer closeTimer_;
  std::optional<asio::ssl::context> tls_;
  std::optional<Stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool handshakeDone_ = false;
  bool closeRequested_ = false;
  bool closeSent_ = false;
  bool finished_ = false;
};

// Stands in for a connection whose address could not be used; it only reports that.
class FailedLink final : public WebSocket::Connection {
public:
  FailedLink(WebSocket::Callbacks callbacks, std::string reason)
      : Connection(std::move(callbacks)), reason_(std::move(reason)) {}
  void start(std::chrono::milliseconds) override { failSoon(reason_); }

private:
  void enqueue(std::string) override {}
  void beginClose() override {}
  std::string reason_;
};

}  // namespace

WebSocket::WebSocket() = default;

WebSocket::~WebSocket() {
  close();
  finishThread();
}

void WebSocket::open(const std::string& address, const std::string& subprotocol, Callbacks callbacks,
                     std::chrono::milliseconds openTimeout) {
  close();
  finishThread();
  std::optional<WebSocketUrl> url = parseWebSocketUrl(address);
  if (!url) {
    connection_ = std::make_shared<FailedLink>(std::move(callbacks), "invalid WebSocket address");
  } else if (url->secure) {
    connection_ = std::make_shared<Link<TlsStream>>(std::move(callbacks), std::move(*url), subprotocol);
  } else {
    connection_ = std::make_shared<Link<PlainStream>>(std::move(callbacks), std::move(*url), subprotocol);
  }
  connection_->start(openTimeout);
  thread_ = std::thread([connection = connection_] { connection->run(); });
}

void WebSocket::send(std::string text) {
  if (connection_) connection_->send(std::move(text));
}

void WebSocket::close() {
  if (connection_) connection_->close();
}

void WebSocket::finishThread() {
  // The thread keeps its connection alive and ends once the close has run out (the close handshake, at
  // most kCloseTimeout; a name lookup under way, however long it takes): the owner never waits for it.
  joinWhenDone(std::move(thread_));
}

}  // namespace brevanta
