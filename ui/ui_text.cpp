/*
 * Supplies the screens with translated text, scaled fonts, shared colours and the dark application
 * look. The label and button helpers write their settings onto the widget they are given, with
 * sizes worked out from the application font at that moment, so a later font change does not
 * resize labels already styled. applyDarkStyle instead acts on the whole application: style,
 * palette, then icon lookup.
 */
#include "ui/ui_text.h"

#include "text/localized_text.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QStyleFactory>

namespace brevanta {

QString uiText(std::string_view key) { return QString::fromStdString(localizedText(key)); }

QFont styledFont(TextStyle style, bool bold) {
  QFont font = QApplication::font();
  // Qt returns -1 here for a font sized in pixels, hence the fallback of 10 points; with it a
  // title gets 20 points and a caption 8.5.
  const qreal base = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
  qreal factor = 1.0;
  switch (style) {
    case TextStyle::title: factor = 2.0; break;
    case TextStyle::title2: factor = 1.6; break;
    // A headline is bold whatever the caller passed.
    case TextStyle::headline: factor = 1.1; bold = true; break;
    case TextStyle::body: factor = 1.0; break;
    case TextStyle::callout: factor = 0.95; break;
    case TextStyle::caption: factor = 0.85; break;
    case TextStyle::caption2: factor = 0.8; break;
    case TextStyle::footnote: factor = 0.9; break;
  }
  font.setPointSizeF(base * factor);
  if (bold) font.setWeight(QFont::DemiBold);
  return font;
}

QColor secondaryTextColour() { return QColor(255, 255, 255, 150); }
QColor alertColour() { return QColor(255, 69, 58); }
QColor noticeColour() { return QColor(255, 159, 10, 235); }

void styleLabel(QLabel& label, TextStyle style, const QColor& colour, bool bold) {
  label.setFont(styledFont(style, bold));
  label.setWordWrap(true);
  label.setAlignment(Qt::AlignCenter);
  // Left to itself, QLabel would render text that looks like HTML as rich text.
  label.setTextFormat(Qt::PlainText);
  // Only the text colour changes; the label's other palette roles are kept.
  QPalette p = label.palette();
  p.setColor(QPalette::WindowText, colour);
  label.setPalette(p);
}

// A pressed button is usually hovered as well, and of equally specific rules the last one wins, so
// pressed must follow hover.
void makeProminent(QPushButton& button) {
  // Fusion lightens a button's colour into a gradient that washes white text out; a flat fill reads better.
  button.setStyleSheet(QStringLiteral(
      "QPushButton { background-color: #0a84ff; color: white; border: none; border-radius: 7px; padding: 6px 16px; }"
      "QPushButton:hover { background-color: #2a94ff; }"
      "QPushButton:pressed { background-color: #0a6ad0; }"
      "QPushButton:disabled { background-color: #2c3c54; color: #8c96a5; }"));
}

void applyDarkStyle(QApplication& app) {
  // The application takes ownership of the new style.
  app.setStyle(QStyleFactory::create("Fusion"));
  QPalette p;
  const QColor window(30, 30, 32), base(22, 22, 24), text(235, 235, 240), button(52, 52, 56);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, button);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, QColor(150, 150, 155));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, button);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::Link, QColor(100, 170, 255));
  p.setColor(QPalette::Highlight, QColor(10, 132, 255));
  p.setColor(QPalette::HighlightedText, Qt::white);
  // Setting a role without a group fills every group, so these disabled greys must come after the
  // general colours or be overwritten.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, QColor(120, 120, 125));
  p.setColor(QPalette::Disabled, QPalette::Button, QColor(40, 40, 44));
  app.setPalette(p);
  // Without a desktop platform theme (the offscreen platform, a bare X server) Qt knows no icon folders:
  // the freedesktop ones are the XDG data folders' "icons".
  QStringList paths = QIcon::themeSearchPaths();
  QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
  if (dataDirs.isEmpty()) dataDirs = QStringLiteral("/usr/local/share:/usr/share");
  QStringList roots = dataDirs.split(':', Qt::SkipEmptyParts);
  // Put in front so that the user's own icon folder is searched before the system ones.
  roots.prepend(qEnvironmentVariable("XDG_DATA_HOME", QDir::homePath() + "/.local/share"));
  // Paths Qt already knows keep their place ahead of these, and duplicates are skipped;
  // "/usr/share" adds "/usr/share/icons".
  for (const QString& root : roots)
    if (!paths.contains(root + "/icons")) paths.append(root + "/icons");
  QIcon::setThemeSearchPaths(paths);
  // hicolor is just the freedesktop fallback theme, so it counts as no choice; any other theme
  // already set is kept.
  if (QIcon::themeName().isEmpty() || QIcon::themeName() == "hicolor") QIcon::setThemeName("Adwaita");
}

}  // namespace brevanta
