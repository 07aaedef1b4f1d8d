// One program per user: the first launch holds a lock and listens on a user-private local socket; every
// later launch hands its invite link (or nothing) to it over that socket and exits, so a second window or a
// second session never starts. The socket takes only the owning user's connections, and only a short text
// from each; what arrives goes to the code field and never joins by itself.
#pragma once

#include <sys/types.h>

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

class QLocalServer;
class QLocalSocket;

namespace brevanta {

// The longest text a launch may hand over (an invite link is well under 200 bytes).
inline constexpr size_t kMaxHandedTextBytes = 4096;

// Whether the process at the other end of a connected local socket runs as `owner` (SO_PEERCRED). False
// when the kernel cannot say.
bool peerIsOwner(int socketFd, uid_t owner);

// The folder for the lock and the socket: $XDG_RUNTIME_DIR when it is a directory of this user closed to
// everybody else, else /tmp/brevanta-guest-<uid>, made with mode 0700 and checked the same way. None, with
// the reason in `why`, when neither is fit.
std::optional<std::string> privateRuntimeFolder(std::string* why = nullptr);

// A later launch's side: sends `text` (line breaks become blanks; at most kMaxHandedTextBytes) to the
// program listening at `socketPath` and waits for its receipt. Plain sockets, no Qt: it runs before the
// toolkit or any device is touched.
enum class HandOver { delivered, noListener, refused };
HandOver handOverText(const std::string& socketPath, const std::string& text, std::chrono::milliseconds patience);

class InstanceLink : public QObject {
  Q_OBJECT
public:
  static constexpr const char* kSocketName = "brevanta-guest.sock";
  static constexpr const char* kLockName = "brevanta-guest.lock";
  // A connection that has not sent its whole text by then is dropped.
  static constexpr std::chrono::milliseconds kReadTimeout{2000};
  static constexpr int kMaxConnections = 8;

  explicit InstanceLink(std::string folder, QObject* parent = nullptr);
  ~InstanceLink() override;

  // Takes the lock. True: this is the one program (call listen() once Qt runs). False: another program of
  // this user holds it.
  bool claim();
  // The claimed program's side: listens on the socket (mode 0600). Returns why it could not, or empty.
  std::string listen();
  // The later launch's side: hands `text` to the program that holds the lock, waiting up to `patience`
  // for it to listen (it may still be starting).
  HandOver handOver(const std::string& text, std::chrono::milliseconds patience = std::chrono::seconds(5)) const;

  std::string socketPath() const { return folder_ + "/" + kSocketName; }
  // The user whose connections are taken (tests pretend to be somebody else by changing it).
  void setOwner(uid_t owner) { owner_ = owner; }

signals:
  // A text handed over by a later launch, on the main thread.
  void textReceived(const QString& text);

private:
  void accept();
  void readFrom(QLocalSocket* socket);
  void drop(QLocalSocket* socket);

  std::string folder_;
  uid_t owner_;
  int lockFd_ = -1;
  QLocalServer* server_ = nullptr;
  int open_ = 0;  // connections being read
};

}  // namespace brevanta
