// The compact device menus: cameras (the system default first) and microphones (the session's list, whose
// first entry is the system default). Each asks for a fresh list when it comes on screen and every 3 s
// while it stays there; the list is read in the background and shows when it is there, the last one
// until then. The menu is built from the list only when it opens, and each entry keeps the id it showed,
// so a list that changes while the menu is open never selects another device.
#pragma once

#include "session/guest_client_model.h"

#include <QStyle>
#include <QTimer>
#include <QStyleOptionToolButton>
#include <QToolButton>

#include <memory>
#include <string>
#include <vector>

class QMenu;

namespace brevanta {

class ModelWatch;

class DevicePicker : public QToolButton {
  Q_OBJECT
public:
  ~DevicePicker() override;

  struct Entry {
    std::string id;
    QString name;
    bool checked = false;
  };
  // What the menu shows when it opens next.
  virtual std::vector<Entry> entries() const = 0;
  virtual QString currentName() const = 0;
  virtual void select(const std::string& id) = 0;
  // Asks for a fresh list (also done on show and every 3 s).
  virtual void refresh() = 0;

  QMenu* menu() const { return menu_; }
  int menuBuilds() const { return menuBuilds_; }
  // Whether the 3-second refresh runs (it does while the picker is on screen).
  bool refreshing() const { return tick_.isActive(); }

protected:
  DevicePicker(GuestClientModel& model, const char* iconName, QStyle::StandardPixmap fallback,
               const char* accessibleKey, QWidget* parent);
  // Re-reads the label from the model.
  void updateLabel();

  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  QSize sizeHint() const override;

  GuestClientModel& model_;

private:
  void buildMenu();
  int labelSlack(const QStyleOptionToolButton& option) const;

  QMenu* menu_;
  QTimer tick_;
  int menuBuilds_ = 0;
  const char* accessibleKey_;
  std::unique_ptr<ModelWatch> watch_;
};

class CameraPicker : public DevicePicker {
  Q_OBJECT
public:
  explicit CameraPicker(GuestClientModel& model, QWidget* parent = nullptr);

  std::vector<Entry> entries() const override;
  QString currentName() const override;
  void select(const std::string& id) override;
  void refresh() override;
};

class MicPicker : public DevicePicker {
  Q_OBJECT
public:
  explicit MicPicker(GuestClientModel& model, QWidget* parent = nullptr);

  std::vector<Entry> entries() const override;
  QString currentName() const override;
  void select(const std::string& id) override;
  void refresh() override;
};

}  // namespace brevanta
