// What the interface's tests share: one offscreen application, the language switch, and test pictures.
#pragma once

#include "platform/pixel_buffer.h"
#include "text/localized_text.h"
#include "ui/ui_text.h"

#include <QApplication>
#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdlib>
#include <optional>
#include <string>

namespace brevanta::testing {

inline QApplication& guiApp() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "brevanta-ui-tests";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    QFont font("DejaVu Sans");
    font.setPointSize(10);
    QApplication::setFont(font);
    applyDarkStyle(*a);
    return a;
  }();
  return *app;
}

// A fixture's first member, so the application exists before the fixture's widgets.
struct WithGuiApp {
  WithGuiApp() { guiApp(); }
};

// The English text of `key`, what a screen shows under LANGUAGE=en.
inline QString english(std::string_view key) { return QString::fromStdString(localizedText(key, "en")); }

// Runs the event loop for `ms` (lets queued calls and short animations finish).
inline void spin(int ms = 0) {
  QElapsedTimer timer;
  timer.start();
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  } while (timer.elapsed() < ms);
}

// Runs the event loop until `done` or `ms` pass (a loaded machine may run animations late); returns done().
template <typename Done>
bool spinUntil(Done done, int ms = 3000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// Sets LANGUAGE for the life of the object (the text table reads it on every call).
class Language {
public:
  explicit Language(const char* language) {
    if (const char* old = std::getenv("LANGUAGE")) old_ = old;
    setenv("LANGUAGE", language, 1);
  }
  ~Language() {
    if (old_)
      setenv("LANGUAGE", old_->c_str(), 1);
    else
      unsetenv("LANGUAGE");
  }

private:
  std::optional<std::string> old_;
};

// An I420 picture whose left half is `left` and right half `right` (video range).
inline PixelBufferRef testPicture(int width, int height, QColor left, QColor right = QColor()) {
  if (!right.isValid()) right = left;
  auto picture = PixelBuffer::create(PixelFormat::I420, width, height);
  auto yuv = [](QColor c, int& y, int& u, int& v) {
    const double r = c.red(), g = c.green(), b = c.blue();
    y = static_cast<int>(16 + 0.183 * r + 0.614 * g + 0.062 * b + 0.5);
    u = static_cast<int>(128 - 0.101 * r - 0.339 * g + 0.439 * b + 0.5);
    v = static_cast<int>(128 + 0.439 * r - 0.399 * g - 0.040 * b + 0.5);
  };
  int yl, ul, vl, yr, ur, vr;
  yuv(left, yl, ul, vl);
  yuv(right, yr, ur, vr);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) picture->data(0)[y * picture->stride(0) + x] = uint8_t(x < width / 2 ? yl : yr);
  for (int y = 0; y < (height + 1) / 2; ++y)
    for (int x = 0; x < (width + 1) / 2; ++x) {
      const bool l = x < width / 4;
      picture->data(1)[y * picture->stride(1) + x] = uint8_t(l ? ul : ur);
      picture->data(2)[y * picture->stride(2) + x] = uint8_t(l ? vl : vr);
    }
  return picture;
}

}  // namespace brevanta::testing
