/*
 * Carries signals from an asynchronous handler into the Qt event loop through a socket pair.
 * onSignal() writes the signal's number as one byte, the notifier wakes the loop, and drain()
 * emits received() for each byte from ordinary code. The descriptors are global because a handler
 * gets no object.
 */
#include "app/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>

namespace brevanta {

namespace {

int g_pipe[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

void onSignal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t n = write(g_pipe[1], &byte, 1);
  // The next one of the same kind ends the program at once: a leave that hangs must not trap the user.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigaction(signal, &plain, nullptr);
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
  // Non-blocking matters at both ends: the handler cannot hang on a full buffer, and drain() stops
  // once nothing is left. On failure no handler is installed.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0) return;
  notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::drain);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : kSignals) sigaction(s, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  // Default actions come back before the descriptors close, so the handler does not write to a
  // closed one.
  for (int s : kSignals) sigaction(s, &plain, nullptr);
  delete notifier_;
  for (int& fd : g_pipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void TerminationSignals::drain() {
  unsigned char bytes[16];
  ssize_t n;
  while ((n = read(g_pipe[0], bytes, sizeof bytes)) > 0) {
    for (ssize_t i = 0; i < n; ++i) emit received(bytes[i]);
  }
}

}  // namespace brevanta
