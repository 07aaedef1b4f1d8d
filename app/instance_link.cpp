/*
 * Keeps the program to one instance per user with a file lock and a local socket in a private
 * folder. The launch that gets the lock listens; a launch that does not connects, sends one line
 * and waits for a receipt. Both ends ask the kernel who the peer is before any text is sent or
 * read. The claim must come before listening, because listening deletes whatever socket file it
 * finds. The sending side uses blocking calls with a deadline, while the listening side runs on
 * Qt's event loop.
 */
#include "app/instance_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/system_log.h"

namespace brevanta {

namespace {

constexpr char kReceipt[] = "ok\n";

// A directory that only `uid` can enter and change: a real directory (not a link), owned by it, with no
// rights for group or others.
bool isPrivateFolder(const std::string& path, uid_t uid) {
  // lstat describes a symbolic link itself, so a link to a fitting directory is still turned down.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  // Mode 0700 leaves 0 under the mask 077 and passes; 0750 leaves 050 and fails.
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

// Never negative, and cut to whole milliseconds, so less than one millisecond left already counts
// as none.
int64_t remainingMs(std::chrono::steady_clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return std::max<int64_t>(0, left.count());
}

}  // namespace

bool peerIsOwner(int socketFd, uid_t owner) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
    return false;
  }
  return credentials.uid == owner;
}

std::optional<std::string> privateRuntimeFolder(std::string* why) {
  const uid_t uid = geteuid();
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    if (isPrivateFolder(runtime, uid)) return std::string(runtime);
  }
  const std::string fallback = "/tmp/brevanta-guest-" + std::to_string(uid);
  // An existing folder is no error yet; the check below decides whether it can be used.
  if (mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
    if (why) *why = fallback + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // Somebody else may have made it first, to listen in our place: only a folder of ours closed to others.
  if (!isPrivateFolder(fallback, uid)) {
    if (why) *why = fallback + " is not a private folder of this user";
    return std::nullopt;
  }
  return fallback;
}

HandOver handOverText(const std::string& socketPath, const std::string& text, std::chrono::milliseconds patience) {
  // Text over the cap is cut, not refused. Line breaks inside it become blanks because the
  // receiver takes the first break as the end of the text.
  std::string line = text.substr(0, kMaxHandedTextBytes);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than the field, so that the zeroed address still ends it with a null
  // byte.
  if (socketPath.size() >= sizeof address.sun_path) return HandOver::noListener;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());

  const auto end = std::chrono::steady_clock::now() + patience;
  while (true) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return HandOver::noListener;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      // The program holding the lock may not listen yet.
      if (remainingMs(end) == 0) return HandOver::noListener;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Only to our own program: a listener of another user gets nothing.
    if (!peerIsOwner(fd, geteuid())) {
      close(fd);
      return HandOver::refused;
    }
    size_t sent = 0;
    while (sent < line.size()) {
      // A send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error return instead of a SIGPIPE that would end the process.
      const ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        close(fd);
        return HandOver::refused;
      }
      sent += static_cast<size_t>(n);
    }
    std::string answer;
    while (answer.size() < sizeof kReceipt - 1) {
      pollfd in{fd, POLLIN, 0};
      // Each wait for the receipt lasts at least 500 ms, even if connecting used up the patience:
      // with 200 ms left, it still waits 500.
      if (poll(&in, 1, static_cast<int>(std::max<int64_t>(remainingMs(end), 500))) <= 0) break;
      char buffer[8];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    // A missing or partial receipt counts as refused, even though the whole line was sent.
    return answer.rfind(kReceipt, 0) == 0 ? HandOver::delivered : HandOver::refused;
  }
}

InstanceLink::InstanceLink(std::string folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), owner_(geteuid()) {}

InstanceLink::~InstanceLink() {
  if (server_) {
    // The socket goes before the lock. Once the lock is free, another launch may create its own
    // socket at the same path, and a later removal here would take that one away.
    server_->close();  // removes the socket file
  }
  if (lockFd_ >= 0) close(lockFd_);  // releases the lock
}

bool InstanceLink::claim() {
  // Opening the file again would conflict with our own lock, so a repeated claim ends here.
  if (lockFd_ >= 0) return true;
  const std::string path = folder_ + "/" + kLockName;
  // The lock belongs to the open descriptor, not to the file's existence: a file left by a crashed
  // program blocks nobody. O_CLOEXEC keeps the lock from passing to programs started from this
  // one.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    systemLog("Brevanta Guest: cannot open " + path + ": " + std::strerror(errno));
    return true;  // without a lock nothing can be shared; run alone rather than not at all
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  lockFd_ = fd;
  return true;
}

std::string InstanceLink::listen() {
  if (server_) return {};
  const QString path = QString::fromStdString(socketPath());
  // We hold the lock, so a socket file left there belongs to a program that is gone.
  QLocalServer::removeServer(path);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  server_->setMaxPendingConnections(kMaxConnections);
  if (!server_->listen(path)) {
    const std::string why = server_->errorString().toStdString();
    // Cleared so that a later call can try again instead of reporting success.
    delete server_;
    server_ = nullptr;
    return why;
  }
  connect(server_, &QLocalServer::newConnection, this, &InstanceLink::accept);
  return {};
}

HandOver InstanceLink::handOver(const std::string& text, std::chrono::milliseconds patience) const {
  return handOverText(socketPath(), text, patience);
}

void InstanceLink::accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    const int fd = static_cast<int>(socket->socketDescriptor());
    if (!peerIsOwner(fd, owner_)) {
      ucred credentials{};
      socklen_t size = sizeof credentials;
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size);
      systemLog("Brevanta Guest: refused a link hand-over from user " + std::to_string(credentials.uid));
      drop(socket);
      continue;
    }
    if (open_ >= kMaxConnections) {
      drop(socket);
      continue;
    }
    // Counted only past the refusals above, so the sockets dropped there need no matching
    // decrement.
    ++open_;
    connect(socket, &QObject::destroyed, this, [this] { --open_; });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
    // The socket is the timer's context, so a connection that ends earlier takes its timer with
    // it.
    QTimer::singleShot(kReadTimeout, socket, [this, socket] { drop(socket); });
    // Bytes may have arrived before readyRead was connected, and no further signal need follow for
    // them.
    readFrom(socket);
  }
}

// Deletion is deferred because this can run inside one of the socket's own signals.
void InstanceLink::drop(QLocalSocket* socket) {
  socket->abort();
  socket->deleteLater();
}

void InstanceLink::readFrom(QLocalSocket* socket) {
  if (!socket->canReadLine()) {
    // The text and its line break must fit in the cap; a longer one is not an invite link.
    if (socket->bytesAvailable() > static_cast<qint64>(kMaxHandedTextBytes)) {
      systemLog("Brevanta Guest: refused a handed-over text longer than " + std::to_string(kMaxHandedTextBytes) +
                " bytes");
      drop(socket);
    }
    return;
  }
  // A text of 4096 bytes and its break make 4097 and fit the limit of 4098. A longer line that
  // arrived whole is cut before its break and dropped below without a receipt.
  const QByteArray line = socket->readLine(static_cast<qint64>(kMaxHandedTextBytes) + 2);
  if (!line.endsWith('\n')) {
    drop(socket);
    return;
  }
  // The receipt is sent before the text is passed on, so the waiting launch does not depend on how
  // long the receivers take.
  socket->write(kReceipt);
  socket->flush();
  socket->disconnectFromServer();
  emit textReceived(QString::fromUtf8(line.chopped(1)).trimmed());
}

}  // namespace brevanta
