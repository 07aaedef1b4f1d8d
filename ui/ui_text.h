// The text table as Qt strings, and the few looks the screens share.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <string>
#include <string_view>

class QApplication;
class QLabel;
class QPushButton;

namespace brevanta {

// The text of `key` in the user's language (read again on every call).
QString uiText(std::string_view key);
inline QString qstr(const std::string& text) { return QString::fromStdString(text); }

// The platform text styles of the screens, relative to the application font.
enum class TextStyle { title, title2, headline, body, callout, caption, caption2, footnote };
QFont styledFont(TextStyle style, bool bold = false);

QColor secondaryTextColour();
QColor alertColour();  // the red of failures
QColor noticeColour();  // the orange of the notices, at its 0.92 opacity

// A label whose lines are centred and wrap, in `style` and `colour`.
void styleLabel(QLabel& label, TextStyle style, const QColor& colour, bool bold = false);

// The filled accent look of a screen's main button.
void makeProminent(QPushButton& button);

// Fusion with a dark palette: the window is always dark.
void applyDarkStyle(QApplication& app);

}  // namespace brevanta
