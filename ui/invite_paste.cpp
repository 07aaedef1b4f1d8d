/*
 * Turns clipboard text into a room code. A click runs pasteFromClipboard, which gives the plain
 * text to acceptPasted; that cuts it with fieldUtf8 before the code check, and the callback runs
 * only when a code came out.
 */
#include "ui/invite_paste.h"

#include "session/room_code.h"
#include "ui/icons.h"
#include "ui/ui_text.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>

namespace brevanta {

std::string fieldUtf8(const QString& text, int limit) {
  qsizetype n = std::min<qsizetype>(text.size(), limit);
  // A surrogate pair cut in half (here or by the field's own length limit) would become a replacement
  // character.
  if (n > 0 && text.at(n - 1).isHighSurrogate()) --n;
  // The limit counts UTF-16 units, not bytes, so the UTF-8 result can be longer than `limit`.
  return text.left(n).toStdString();
}

std::optional<std::string> acceptPasted(const QStringList& texts) {
  for (const QString& text : texts) {
    if (auto code = roomCodeIfValid(fieldUtf8(text))) return code;
  }
  return std::nullopt;
}

InvitePasteButton::InvitePasteButton(std::function<void(const QString&)> onCode, QWidget* parent)
    : QPushButton(parent), onCode_(std::move(onCode)) {
  setText(uiText("paste"));
  setIcon(tintedIcon("edit-paste-symbolic", QStyle::SP_DialogOpenButton, QColor(235, 235, 240), 16));
  connect(this, &QPushButton::clicked, this, &InvitePasteButton::pasteFromClipboard);
}

void InvitePasteButton::pasteFromClipboard() {
  const QMimeData* data = QApplication::clipboard()->mimeData();
  if (!data || !data->hasText()) return;
  // onCode_ is called without a check, so the button must be built with a callable.
  if (auto code = acceptPasted({data->text()})) onCode_(QString::fromStdString(*code));
}

}  // namespace brevanta
