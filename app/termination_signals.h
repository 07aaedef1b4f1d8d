// SIGTERM, SIGINT and SIGHUP as a Qt signal on the main thread, so that the program leaves the room as it
// does when the window closes. A second such signal while leaving ends the program at once.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace brevanta {

class TerminationSignals : public QObject {
  Q_OBJECT
public:
  // One per process; installs the handlers until destroyed.
  explicit TerminationSignals(QObject* parent = nullptr);
  ~TerminationSignals() override;

signals:
  void received(int signal);

private:
  void drain();
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace brevanta
