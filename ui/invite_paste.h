// The paste control of the entry screen, and the limits on what the entry fields take in.
#pragma once

#include <QPushButton>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>

namespace brevanta {

// The most characters an entry field holds: a pasted document never becomes a join request.
constexpr int kEntryFieldLimit = 4096;

// `text` cut to `limit` characters without splitting a character, as UTF-8.
std::string fieldUtf8(const QString& text, int limit = kEntryFieldLimit);

// The room code of the first pasted text that holds one (an invite link or a bare code), if any. Each text
// is looked at only up to the field limit.
std::optional<std::string> acceptPasted(const QStringList& texts);

class InvitePasteButton : public QPushButton {
  Q_OBJECT
public:
  // `onCode` gets a recognised room code; anything else on the clipboard is ignored.
  explicit InvitePasteButton(std::function<void(const QString&)> onCode, QWidget* parent = nullptr);

  // Runs the acceptance rule on the clipboard's plain text.
  void pasteFromClipboard();

private:
  std::function<void(const QString&)> onCode_;
};

}  // namespace brevanta
