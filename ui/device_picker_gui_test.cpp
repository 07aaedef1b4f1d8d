#include "ui/device_picker.h"

#include "text/localized_text.h"
#include "ui/fake_guest_client_model.h"
#include "ui/gui_test_support.h"

#include <QAction>
#include <QMenu>

#include <gtest/gtest.h>

namespace brevanta {
namespace {

using testing::FakeGuestClientModel;
using testing::guiApp;
using testing::Language;

struct Shown {
  QString text;
  bool checked;
  bool operator==(const Shown&) const = default;
};

std::vector<Shown> openMenu(DevicePicker& picker) {
  emit picker.menu()->aboutToShow();
  std::vector<Shown> shown;
  for (QAction* action : picker.menu()->actions()) shown.push_back({action->text(), action->isChecked()});
  return shown;
}

QAction* entry(DevicePicker& picker, int index) { return picker.menu()->actions().at(index); }

class PickerTest : public ::testing::Test {
protected:
  void SetUp() override { guiApp(); }
  Language english_{"en"};
  FakeGuestClientModel model_;
};

TEST_F(PickerTest, CameraMenuFollowsTheListAndTheStoredChoice) {
  model_.cameraList = {{"usb-1", "Front Camera"}, {"usb-2", "Desk Camera"}};
  CameraPicker picker(model_);
  EXPECT_EQ(picker.text(), "System default");
  EXPECT_EQ(openMenu(picker), (std::vector<Shown>{{"System default", true}, {"Front Camera", false},
                                                  {"Desk Camera", false}}));
  entry(picker, 2)->trigger();
  EXPECT_EQ(model_.cameraSelections, std::vector<std::string>{"usb-2"});
  EXPECT_EQ(picker.text(), "Desk Camera");  // at once, without waiting for a refresh
  EXPECT_EQ(openMenu(picker), (std::vector<Shown>{{"System default", false}, {"Front Camera", false},
                                                  {"Desk Camera", true}}));
  entry(picker, 0)->trigger();
  EXPECT_EQ(model_.cameraSelections.back(), "");
  EXPECT_EQ(picker.text(), "System default");
}

TEST_F(PickerTest, ListsChangeWhileTheMenuIsClosedAndTheMenuIsBuiltOnlyWhenItOpens) {
  model_.cameraList = {{"usb-1", "Front Camera"}};
  model_.storedCamera = "usb-1";
  CameraPicker picker(model_);
  picker.show();
  EXPECT_TRUE(picker.refreshing());
  EXPECT_EQ(picker.text(), "Front Camera");
  // Unplugged while chosen: the next refresh drops it and the label falls back; nothing is checked.
  model_.cameraList = {{"usb-9", "Other Camera"}};
  picker.refresh();
  picker.refresh();
  EXPECT_EQ(picker.menuBuilds(), 0);
  EXPECT_EQ(picker.text(), "System default");
  EXPECT_EQ(openMenu(picker), (std::vector<Shown>{{"System default", false}, {"Other Camera", false}}));
  EXPECT_EQ(picker.menuBuilds(), 1);
  picker.hide();
  EXPECT_FALSE(picker.refreshing());
}

TEST_F(PickerTest, AnEntryChosenAfterTheListChangedWhileOpenSelectsWhatItShowed) {
  model_.cameraList = {{"a", "Camera A"}, {"b", "Camera B"}};
  CameraPicker picker(model_);
  openMenu(picker);
  // A new camera appears in front while the menu is open; the menu stays as it was opened.
  model_.cameraList = {{"c", "Camera C"}, {"a", "Camera A"}, {"b", "Camera B"}};
  picker.refresh();
  EXPECT_EQ(picker.menuBuilds(), 1);
  entry(picker, 2)->trigger();  // "Camera B" as shown
  EXPECT_EQ(model_.cameraSelections, std::vector<std::string>{"b"});
  EXPECT_EQ(picker.text(), "Camera B");
}

TEST_F(PickerTest, MicMenuFollowsTheSessionListAndChoice) {
  model_.change([](GuestClientState& s) {
    s.mics = {{"", "System default"}, {"alsa.usb", "USB Microphone"}};
    s.micChoice = "";
  });
  MicPicker picker(model_);
  picker.show();
  EXPECT_EQ(model_.micRefreshes, 1);  // asked for a fresh list when it came on screen
  EXPECT_EQ(picker.text(), "System default");
  EXPECT_EQ(openMenu(picker), (std::vector<Shown>{{"System default", true}, {"USB Microphone", false}}));
  entry(picker, 1)->trigger();
  EXPECT_EQ(model_.micSelections, std::vector<std::string>{"alsa.usb"});
  EXPECT_EQ(picker.text(), "USB Microphone");

  // A new list while the menu is closed: the label follows at once, the menu when it next opens.
  model_.nextMics = std::vector<MicInput>{{"", "System default"}, {"alsa.headset", "Headset"}};
  picker.refresh();
  EXPECT_EQ(picker.text(), "System default");  // the choice is no longer listed
  EXPECT_EQ(picker.menuBuilds(), 1);
  EXPECT_EQ(openMenu(picker), (std::vector<Shown>{{"System default", false}, {"Headset", false}}));

  // An empty list: no entries, the default label.
  model_.change([](GuestClientState& s) { s.mics.clear(); });
  EXPECT_TRUE(openMenu(picker).empty());
  EXPECT_EQ(picker.text(), "System default");
}

TEST_F(PickerTest, LabelsFollowTheLanguage) {
  Language turkish("tr");
  CameraPicker camera(model_);
  MicPicker mic(model_);
  EXPECT_EQ(camera.text(), QString::fromStdString(localizedText("camera.default", "tr")));
  EXPECT_EQ(mic.accessibleName(), QString::fromStdString(localizedText("mic.choose", "tr")));
}

}  // namespace
}  // namespace brevanta
