// Qt's own texts (a field's right-click menu, a standard dialog's buttons) in the language the text table
// shows, so that a Turkish window is Turkish throughout.
#pragma once

#include <memory>

class QTranslator;

namespace brevanta {

class QtTranslations {
public:
  // Loads Qt's translation for the table's language from Qt's translations folder (Debian's
  // qt6-translations-l10n) and installs it in the running application. Nothing for English; nothing, and a
  // log line, when the translation is not installed.
  QtTranslations();
  // Takes the translation out again.
  ~QtTranslations();
  QtTranslations(const QtTranslations&) = delete;
  QtTranslations& operator=(const QtTranslations&) = delete;

  bool installed() const { return translator_ != nullptr; }

private:
  std::unique_ptr<QTranslator> translator_;
};

}  // namespace brevanta
