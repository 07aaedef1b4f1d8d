/*
 * Runs WebSocket against real peers on the loopback interface: a Python server started once for
 * the suite, a hand-written peer that leaves a close unanswered, and a listener that leaves the
 * handshake unanswered. A test passes a Recorder's callbacks to open(), drives the server with
 * text commands and blocks in waitFor() until the recorded events satisfy a condition. Callbacks
 * arrive on another thread, so the recorder's lists are shared under its mutex. The Python
 * server's greeting is always texts[0], which shifts replies and counts by one. A Recorder is
 * declared before the WebSocket that calls into it, so that it is destroyed after it.
 */
#include "platform/web_socket.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "tests/fixtures/ports.h"

namespace brevanta {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A WebSocket server on Debian's python3-websockets, plain and TLS, answering simple commands:
// "burst N" sends N numbered messages, "binary" a binary message, "size N" a text of N bytes,
// "close C" closes with code C, "lastclose" tells the close code and the last message of the previous
// connection; anything else comes back. Every connection first gets "protocol=<offered sub-protocols> path=<target>".
constexpr char kServerScript[] = R"py(
import asyncio, ssl, sys, websockets

last_close = {"code": None, "message": None, "previous": None}

async def handler(ws, path=None):
    offered = ws.request_headers.get("Sec-WebSocket-Protocol") or ""
    await ws.send("protocol=" + offered + " path=" + ws.path)
    try:
        async for message in ws:
            last_close["message"] = message
            if isinstance(message, bytes):
                await ws.send(message)
                continue
            command, _, argument = message.partition(" ")
            if command == "burst":
                for i in range(int(argument)):
                    await ws.send(str(i))
            elif command == "binary":
                await ws.send(b"\x00\xffbin\x80")
            elif command == "size":
                await ws.send("x" * int(argument))
            elif command == "close":
                await ws.close(code=int(argument))
                return
            elif command == "lastclose":
                await ws.send("lastclose=%s last=%s" % (last_close["code"], last_close["previous"]))
            else:
                await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    finally:
        last_close["code"] = ws.close_code
        last_close["previous"] = last_close["message"]

async def main():
    port, tls_port, cert, key = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    options = dict(subprotocols=["janus-protocol"], max_size=None, compression=None)
    async with websockets.serve(handler, "127.0.0.1", port, **options), \
               websockets.serve(handler, "127.0.0.1", tls_port, ssl=context, **options):
        await asyncio.Future()

asyncio.run(main())
)py";

// The shell's output is discarded, so a missing tool and a failing one both show up only as false.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A test CA and a certificate for "localhost" signed by it, plus an unrelated CA.
bool makeCertificates(const fs::path& dir) {
  const std::string d = dir.string();
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before openssl reads it. The only name in it is the DNS name localhost, so the
  // certificate does not cover 127.0.0.1.
  std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                    "extendedKeyUsage=serverAuth\n";
  // The order matters: the last step signs server.csr with ca.pem and ca.key, which earlier steps
  // create. The chain stops at the first command that fails.
  return run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d + "/ca.pem -days 2" +
             " -subj '/CN=Brevanta Test CA'") &&
         run("openssl req -x509" + ec + " -keyout " + d + "/other.key -out " + d + "/other-ca.pem -days 2" +
             " -subj '/CN=Other Test CA'") &&
         run("openssl req" + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=localhost") &&
         run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key" +
             " -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf");
}

class WebSocketTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dirTemplate[] = "/tmp/brevanta-ws-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    dir_ = dirTemplate;
    ASSERT_TRUE(makeCertificates(dir_)) << "openssl failed";
    std::ofstream(dir_ / "server.py") << kServerScript;
    port_ = testing::freeTcpPort();
    // The server binds both ports, so a second draw that equals the first is repeated until they
    // differ.
    tlsPort_ = testing::freeTcpPort();
    while (tlsPort_ == port_) tlsPort_ = testing::freeTcpPort();
    // The order is that of sys.argv in the script: plain port, TLS port, certificate, key.
    const std::vector<std::string> args = {"/usr/bin/python3", (dir_ / "server.py").string(), std::to_string(port_),
                                           std::to_string(tlsPort_), (dir_ / "server.pem").string(),
                                           (dir_ / "server.key").string()};
    server_ = fork();
    ASSERT_GE(server_, 0);
    if (server_ == 0) {
      // The kernel kills the server when the thread that forked it dies, so a crash that skips
      // TearDownTestSuite leaves no server behind. The setting survives execv.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::vector<char*> argv;
      // The pointers refer to the strings in args, which stay alive until execv replaces the
      // process. execv needs the null entry after them as the end of the list.
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit ends the child without running the exit handlers and
      // stdio flushes it inherited from the test process.
      _exit(127);
    }
    // The script opens the plain port first and the TLS port second, so one answering port says
    // nothing about the other.
    ASSERT_TRUE(testing::waitForTcpPort("127.0.0.1", port_, 10s));
    ASSERT_TRUE(testing::waitForTcpPort("127.0.0.1", tlsPort_, 10s));
  }

  static void TearDownTestSuite() {
    // server_ is still -1 when setup stopped before the fork or the fork failed, and kill(-1, ...)
    // would signal every process this user may signal.
    if (server_ > 0) {
      kill(server_, SIGTERM);
      // Reaps the child and makes sure it is gone before its directory is removed.
      waitpid(server_, nullptr, 0);
    }
    std::error_code ignored;
    // The overload with an error code reports failure there instead of throwing out of the
    // teardown.
    fs::remove_all(dir_, ignored);
  }

  // The environment belongs to the whole process, so a CA file set by one test would otherwise
  // still apply in the next.
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  static std::string url(const std::string& path = "/") { return "ws://127.0.0.1:" + std::to_string(port_) + path; }
  // The caller picks the host, since the certificate check depends on the name used and not on
  // where the connection ends up.
  static std::string tlsUrl(const std::string& host) {
    return "wss://" + host + ":" + std::to_string(tlsPort_) + "/";
  }

  // Static because gtest builds a new fixture object for each test, while the directory and the
  // server serve the whole suite.
  static fs::path dir_;
  static pid_t server_;
  static uint16_t port_;
  static uint16_t tlsPort_;
};

fs::path WebSocketTest::dir_;
pid_t WebSocketTest::server_ = -1;
uint16_t WebSocketTest::port_ = 0;
uint16_t WebSocketTest::tlsPort_ = 0;

// Everything the callbacks saw, and whether they ever overlapped or changed threads.
struct Recorder {
  // Guards opens, texts, closes and threads. The two atomics are changed outside the lock.
  std::mutex m;
  std::condition_variable cv;
  int opens = 0;
  std::vector<std::string> texts;
  std::vector<std::string> closes;
  std::set<std::thread::id> threads;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // Set it before open(), because the text callback reads it without the lock.
  std::function<void(const std::string&)> onText;  // runs inside the text callback, unlocked

  // The returned functions hold a pointer to this recorder, so it must outlive every callback made
  // through them.
  WebSocket::Callbacks callbacks() {
    return {[this] { note([&] { ++opens; }); },
            [this](const std::string& text) {
              // fetch_add returns the count before the increment: 0 when no other text callback is
              // running, 1 when a second one enters during the first.
              if (inside.fetch_add(1) != 0) overlapped = true;
              // Runs before the text is recorded, so a waiter that sees the text in the list knows
              // that onText has returned for it.
              if (onText) onText(text);
              inside.fetch_sub(1);
              note([&] { texts.push_back(text); });
            },
            [this](const std::string& reason) { note([&] { closes.push_back(reason); }); }};
  }

  // Notifies under the lock: once a waiter has seen the change, this callback no longer touches the
  // recorder, which may then go away.
  template <class F>
  void note(F change) {
    std::lock_guard<std::mutex> lock(m);
    threads.insert(std::this_thread::get_id());
    // The change runs with the mutex held, so it must not call note() or waitFor() itself: the
    // mutex is not recursive.
    change();
    cv.notify_all();
  }

  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(m);
    // The condition is tested under the lock, at once and after each wake-up, so it may read the
    // lists but must not lock m. The result is its last value: false means that the time ran out.
    return cv.wait_for(lock, timeout, [&] { return pred(*this); });
  }
};

TEST_F(WebSocketTest, OffersTheSubprotocolAndDeliversInOrderOneAtATimeOnOneThread) {
  Recorder r;
  r.onText = [](const std::string& text) {
    if (text == "0") std::this_thread::sleep_for(50ms);  // later messages pile up meanwhile
  };
  WebSocket ws;
  ws.open(url("/janus?x=1"), "janus-protocol", r.callbacks());
  // Waiting for a close as well ends the wait at once when the connection fails, instead of after
  // the full ten seconds.
  ASSERT_TRUE(r.waitFor([](Recorder& s) { return !s.texts.empty() || !s.closes.empty(); }));
  EXPECT_EQ(r.opens, 1);
  EXPECT_EQ(r.texts[0], "protocol=janus-protocol path=/janus?x=1");
  ws.send("burst 300");
  // 301 is the greeting plus the 300 numbered messages.
  ASSERT_TRUE(r.waitFor([](Recorder& s) { return s.texts.size() == 301 || !s.closes.empty(); }));
  // Number i sits at index i + 1, so "0" is texts[1] and "299" is texts[300].
  for (int i = 0; i < 300; ++i) ASSERT_EQ(r.texts[i + 1], std::to_string(i));
  EXPECT_FALSE(r.overlapped);
  EXPECT_TRUE(r.closes.empty());
  // note() stores the thread of every callback, the open one included, so one entry means that
  // they all shared a thread. The next check shows that it was not the thread that called open().
  EXPECT_EQ(r.threads.size(), 1u);
  EXPECT_EQ(r.threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(WebSocketTest, SendsFromManyThreadsKeepEachThreadsOrder) {
  Recorder r;
  WebSocket ws;
  ws.open(url(), "janus-protocol", r.callbacks());
  ASSERT_TRUE(r.waitFor([](Recorder& s) { return !s.texts.empty(); }));
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it. ws can be taken by reference because the
    // threads are joined before it goes out of scope.
    senders.emplace_back([&ws, t] {
      for (int i = 0; i < 50; ++i) ws.send("t" + std::to_string(t) + " " + std::to_string(i));
    });
  }
  for (auto& s : senders) s.join();
  // Four threads with 50 messages each, plus the greeting, make 201. The server echoes them, as
  // "t0" to "t3" are none of its commands.
  ASSERT_TRUE(r.waitFor([](Recorder& s) { return s.texts.size() == 201; }));
  std::vector<int> next(4, 0);
  for (size_t i = 1; i < r.texts.size(); ++i) {
    // The threads' messages may interleave freely, so only the order within each thread is
    // checked. For "t2 17" the digit gives t = 2, and next[2] must be 17 at that point.
    const int t = r.texts[i][1] - '0';
    EXPECT_EQ(r.texts[i], "t" + std::to_string(t) + " " + std::to_string(next[t]++));
  }
}

TEST_F(WebSocketTest, SendBeforeOpenIsDropped) {
  Recorder r;
  WebSocket ws;
  // The greeting proves that the connection is open, so "late" is sent at a time when it must go
  // through.
  r.onText = [&ws](const std::string& text) {
    if (text.rfind("protocol=", 0) == 0) ws.send("late");
  };
  ws.open(url(), "janus-protocol", r.callbacks());
  // Sent while the handshake is still to be done. Had it been kept for later, its echo would
  // arrive ahead of the one for "late" and take texts[1].
  ws.send("early");
  ASSERT_TRUE(r.waitFor([](Recorder& s) { return s.texts.size() >= 2; }));
  EXPECT_EQ(r.texts[1], "late");
}

TEST_F(WebSocketTest, PeerCloseReportsItsCodeOnce) {
  for (int code : {1000, 1001, 4000}) {
    Recorder r;
    WebSocket ws;
    ws.open(url(), "janus-protocol", r.callbacks());
    ASSERT_TRUE(r.waitFor([](Recorder& s) { return !s.texts.empty(); }));
    ws.send("close " + std::to_string(code));
    ASSERT_TRUE(r.waitFor([](Recorder& s) { return !s.closes.empty(); }));
    // A send on an ended connection must bring neither a crash nor another report.
    ws.send("after the end");
    std::this_thread::sleep_for(100ms);  // room for a second, wrong report
    // Held during the comparison, since the connection's thread could still add to the list.
    // Comparing the whole list checks the count along with the text, for example "closed (4000)".
    std::lock_guard<std::mutex> lock(r.m);
    EXPECT_EQ(r.closes, std::vector<std::string>{"closed (" + std::to_string(code) + ")"});
  }
}

TEST_F(WebSocketTest, BinaryMessagesArriveAsTheirBytes) {
  Recorder r;
  WebSocket ws;
  ws.open(url(), "janus-protocol", r.callbacks());
  ASSERT_TRUE(r.waitFor([](Recorder& s) { return !s.texts.empty(); }));
  ws.send("binary");
  // The binary message comes through the same callback as text, so it counts as the second entry
  // after the greeting.
  ASSERT_TRUE(r.waitFor([](Recorder& s) { return s.texts.size() == 2; }));
  // The length is given because the data begins with a zero byte. The literal is split because b
  // is a hex digit and would otherwise become part of the \xff escape.
  EXPECT_EQ(r.texts[1], std::string("\x00\xff" "bin\x80", 6));
}

TEST_F(WebSocketTest, MessagesUpTo8MiBArriveAndLargerOnesEndTheConnection) {
  Recorder r;
  WebSocket ws;
  ws.open(url(), "janus-protocol", r.callbacks());
  ASSERT_TRUE(r.waitFor([](Recorder& s) { return !s.texts.empty(); }));
  // The server handles the two requests in order, so the largest message allowed arrives complete
  // before the one that is a byte too long.
  ws.send("size " + std::to_string(WebSocket::kMaxMessageBytes));
  ws.send("size " + std::to_string(WebSocket::kMaxMessageBytes + 1));
  ASSERT_TRUE(r.waitFor([](Recorder& s) { return !s.closes.empty(); }, 20s));
  std::this_thread::sleep_for(100ms);
  std::lock_guard<std::mutex> lock(r.m);
  // The greeting and the message at the limit; nothing of the oversized one is delivered, not even
  // a part.
  ASSERT_EQ(r.texts.size(), 2u);
  EXPECT_EQ(r.texts[1].size(), WebSocket::kMaxMessageBytes);
  ASSERT_EQ(r.closes.size(), 1u);
  // The wording of the reason is left open here; it only has to be there.
  EXPECT_FALSE(r.closes[0].empty());
}

TEST_F(WebSocketTest, NothingIsDeliveredAfterCloseAndThePeerGetsWhatWasSentThen1000) {
  Recorder r;
  WebSocket ws;
  std::atomic<bool> closeCalled{false};
  std::atomic<int> afterClose{0};
  r.onText = [&](const std::string& text) {
    // closeCalled is set after close() has returned, so this counts the texts delivered later than
    // that.
    if (closeCalled) ++afterClose;
    // "5" comes early in a burst of 2000, so plenty of messages are still on their way when the
    // connection is closed.
    if (text == "5") {
      ws.send("last words");  // still goes out before the close frame
      ws.close();             // from the connection's own thread
      closeCalled = true;
    }
  };
  ws.open(url(), "janus-protocol", r.callbacks());
  ASSERT_TRUE(r.waitFor([](Recorder& s) { return !s.texts.empty(); }));
  ws.send("burst 2000");
  // The flag belongs to the test and not to the recorder, but note() runs after onText returns and
  // wakes this wait.
  ASSERT_TRUE(r.waitFor([&](Recorder&) { return closeCalled.load(); }));
  // Time for messages already under way to show up wrongly, and for the server to finish its side
  // of the close.
  std::this_thread::sleep_for(300ms);
  // If this still went out, the server could name it as the last message instead of "last words".
  ws.send("ignored");
  EXPECT_EQ(afterClose, 0);
  EXPECT_TRUE(r.closes.empty());

  // The server keeps the last close in a variable shared by its connections, so a second
  // connection can ask how the first one ended.
  Recorder probe;
  WebSocket second;
  second.open(url(), "janus-protocol", probe.callbacks());
  ASSERT_TRUE(probe.waitFor([](Recorder& s) { return !s.texts.empty(); }));
  second.send("lastclose");
  ASSERT_TRUE(probe.waitFor([](Recorder& s) { return s.texts.size() == 2; }));
  // The query itself replaces only the server's "message" entry. "previous" is copied when a
  // connection ends, so it still holds the first connection's last text.
  EXPECT_EQ(probe.texts[1], "lastclose=1000 last=last words");
}

TEST_F(WebSocketTest, DestroyedFromItsOwnCallback) {
  Recorder r;
  auto ws = std::make_unique<WebSocket>();
  std::atomic<bool> destroyed{false};
  r.onText = [&](const std::string&) {
    // The destructor runs on the connection's own thread, inside the callback. onText belongs to
    // the recorder and not to the WebSocket, so it is still there for the next line.
    ws.reset();
    destroyed = true;
  };
  ws->open(url(), "janus-protocol", r.callbacks());
  // The text is recorded after onText returns, so this also waits until the callback has carried
  // on past the destruction.
  ASSERT_TRUE(r.waitFor([&](Recorder& s) { return destroyed && !s.texts.empty(); }));
  EXPECT_TRUE(r.closes.empty());
}

// A WebSocket peer that takes the handshake and then never answers anything, a close frame included;
// it notes whether a close frame came and when the connection ended.
class MutePeer {
public:
  // The port stays zero for bind(), which makes the kernel choose a free one; getsockname() then
  // tells which. The thread starts last, when the listener and the port are in place. Clients can
  // connect from listen() on, as the kernel queues them until accept().
  MutePeer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 1);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~MutePeer() {
    // Wakes serve() if it is still blocked in accept(). After an accept, the join waits until the
    // client ends its connection. The descriptor is closed last, so that the thread cannot use a
    // number that has been given to something else.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Both flags are written by the serving thread and polled by the test, hence atomic.
  std::atomic<bool> closeFrameSeen{false};
  std::atomic<bool> ended{false};

private:
  void serve() {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string request;
    char buf[4096];
    // The request may arrive in pieces; the empty line marks the end of its header.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    const std::string marker = "Sec-WebSocket-Key: ";
    const size_t at = request.find(marker);
    // The value runs from behind the marker to the end of its line. With the marker at 100 and the
    // line end at 143, the length is 143 - 100 - 19 = 24.
    const std::string key =
        at == std::string::npos ? "" : request.substr(at + marker.size(), request.find("\r\n", at) - at - marker.size());
    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Protocol: janus-protocol\r\nSec-WebSocket-Accept: " +
                              acceptKey(key) + "\r\n\r\n";
    (void)!write(fd, reply.data(), reply.size());
    ssize_t n;
    // Reads until the client ends the connection or an error occurs, and writes nothing back. The
    // low four bits of a frame's first byte are its opcode, and 8 is close: 0x88 & 0x0f gives 8.
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      // Client frames here are small: the first byte of what arrives is a frame's first byte.
      if ((static_cast<unsigned char>(buf[0]) & 0x0f) == 0x8) closeFrameSeen = true;
    }
    ended = true;
    close(fd);
  }

  // The WebSocket handshake proves that the server understood the request: the client's key with
  // the protocol's fixed GUID appended, hashed with SHA-1 and encoded in Base64.
  static std::string acceptKey(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The 20-byte digest becomes 28 characters, and EVP_EncodeBlock adds a terminating zero, which
    // the conversion to a string relies on.
    unsigned char encoded[64] = {};
    EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return reinterpret_cast<char*>(encoded);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(WebSocketTest, DestructorReturnsWhileAnUnansweredCloseIsStillPending) {
  MutePeer peer;
  Recorder r;
  std::atomic<pid_t> ioThread{0};
  auto callbacks = r.callbacks();
  // Replaces the recorder's own open callback to catch the kernel's thread id as well. The id is
  // stored before note(), so it is set by the time a waiter sees opens == 1.
  callbacks.onOpen = [&r, &ioThread] {
    ioThread = static_cast<pid_t>(gettid());
    r.note([&r] { ++r.opens; });
  };
  auto ws = std::make_unique<WebSocket>();
  ws->open(peer.url(), "janus-protocol", callbacks);
  ASSERT_TRUE(r.waitFor([](Recorder& s) { return s.opens == 1; })) << (r.closes.empty() ? "" : r.closes[0]);
  // Linux lists each live thread of the process as a directory here, so the path exists for as
  // long as the thread does.
  const fs::path task = "/proc/self/task/" + std::to_string(ioThread.load());
  ws.reset();
  // The owner is free again while the close handshake still waits for an answer that never comes: the
  // io thread lives on and the peer has not seen the connection end.
  EXPECT_TRUE(fs::exists(task)) << "the destructor joined the io thread";
  EXPECT_FALSE(peer.ended);
  // ... and the close still runs to its end on its own: the frame went out, the connection ended.
  for (int i = 0; i < 100 && !peer.ended; ++i) std::this_thread::sleep_for(50ms);
  // The loop above allows 100 times 50 ms, about five seconds. The peer sets closeFrameSeen before
  // ended, so once ended is true this flag no longer changes.
  EXPECT_TRUE(peer.closeFrameSeen);
  EXPECT_TRUE(peer.ended);
  EXPECT_TRUE(r.closes.empty()) << "no report follows a close";
}

TEST_F(WebSocketTest, FailuresBeforeOpenReportOnceWithAReason) {
  // Accepts TCP connections (the kernel does) but never answers the handshake.
  testing::SilentTcpListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string silentUrl = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/";

  struct Case {
    std::string address;
    std::string reason;
  };
  // One case for each stage: a port nobody listens on, an address refused by its scheme, and a
  // peer that accepts the connection but stays silent.
  const Case cases[] = {
      {"ws://127.0.0.1:" + std::to_string(testing::freeTcpPort()) + "/", "Connection refused"},
      {"http://127.0.0.1/", "invalid WebSocket address"},
      {silentUrl, "open timed out"},
  };
  for (const Case& c : cases) {
    Recorder r;
    WebSocket ws;
    // The silent peer uses up this whole limit, so it is kept short.
    ws.open(c.address, "janus-protocol", r.callbacks(), 300ms);
    ASSERT_TRUE(r.waitFor([](Recorder& s) { return !s.closes.empty(); })) << c.address;
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> lock(r.m);
    EXPECT_EQ(r.opens, 0) << c.address;
    EXPECT_EQ(r.closes, std::vector<std::string>{c.reason}) << c.address;
  }
}

TEST_F(WebSocketTest, SecureConnectionTrustsOnlyTheGivenCaAndTheRightName) {
  struct Case {
    const char* caFile;
    const char* host;
    bool opens;
  };
  // The right CA and name, then a CA that did not sign the certificate, then the right CA with a
  // host that the certificate does not name.
  for (const Case& c : {Case{"ca.pem", "localhost", true}, Case{"other-ca.pem", "localhost", false},
                        Case{"ca.pem", "127.0.0.1", false}}) {
    // OpenSSL takes its default CA file from this variable, so it has to be set before open(). The
    // 1 replaces the value left by the previous case.
    setenv("SSL_CERT_FILE", (dir_ / c.caFile).c_str(), 1);
    Recorder r;
    WebSocket ws;
    ws.open(tlsUrl(c.host), "janus-protocol", r.callbacks());
    ASSERT_TRUE(r.waitFor([](Recorder& s) { return !s.texts.empty() || !s.closes.empty(); }))
        << c.caFile << " " << c.host;
    std::lock_guard<std::mutex> lock(r.m);
    if (c.opens) {
      EXPECT_EQ(r.opens, 1);
      EXPECT_EQ(r.texts[0], "protocol=janus-protocol path=/");
    } else {
      EXPECT_EQ(r.opens, 0) << c.caFile << " " << c.host;
      ASSERT_EQ(r.closes.size(), 1u);
      // An unknown CA and a wrong host name both surface as a failed verification, so one text
      // covers both refusals.
      EXPECT_NE(r.closes[0].find("certificate verify failed"), std::string::npos) << r.closes[0];
    }
  }
}

}  // namespace
}  // namespace brevanta
