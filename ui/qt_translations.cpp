/*
 * Loads Qt's base translation for the text table's language and keeps it installed as long as the
 * object lives.
 */
#include "ui/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <string>

#include "platform/system_log.h"
#include "text/localized_text.h"

namespace brevanta {

QtTranslations::QtTranslations() {
  const std::string language(textLanguage(preferredLanguage()));
  if (language == "en") return;  // Qt's texts are written in English
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(QLocale(QString::fromStdString(language)), QStringLiteral("qtbase"), QStringLiteral("_"),
                        folder)) {
    systemLog("Brevanta Guest: Qt's own texts stay English: no qtbase_" + language + ".qm in " +
              folder.toStdString());
    return;
  }
  // Qt stores only the pointer, so this object must own the translator until the destructor takes
  // it out. The member is set only after a successful load, which is what installed() reports.
  QCoreApplication::installTranslator(translator.get());
  translator_ = std::move(translator);
}

QtTranslations::~QtTranslations() {
  if (translator_) QCoreApplication::removeTranslator(translator_.get());
}

}  // namespace brevanta
