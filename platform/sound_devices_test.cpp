/*
 * Checks the snapshot comparison and the microphone filter on hand-made devices, with no sound
 * server involved. The comparison test edits a copy of one base snapshot per case and compares the
 * full list of changes, order included. The filter test passes a short mixed list and looks at
 * what remains.
 */
#include "platform/sound_devices.h"

#include <gtest/gtest.h>

namespace brevanta {
namespace {

// Sets just the fields the comparison looks at; the others keep their defaults, so monitor stays
// false whatever the name says.
SoundDevice device(const std::string& name, const std::string& port = "", SoundPortType type = SoundPortType::unknown) {
  SoundDevice d;
  d.name = name;
  d.activePort = port;
  d.activePortType = type;
  return d;
}

TEST(SoundDevices, ChangesBetweenTwoLooks) {
  using K = SoundChange::Kind;
  SoundSnapshot before;
  before.server.defaultSink = "builtin";
  before.server.defaultSource = "mic";
  before.sinks = {device("builtin", "analog-output-speaker", SoundPortType::speaker), device("usb")};
  before.sources = {device("mic"), device("builtin.monitor")};

  struct Case {
    const char* what;
    std::function<void(SoundSnapshot&)> change;
    std::vector<SoundChange> expected;
  };
  const std::vector<Case> cases = {
      {"nothing", [](SoundSnapshot&) {}, {}},
      {"headphones plugged into the same output",
       [](SoundSnapshot& s) {
         s.sinks[0].activePort = "analog-output-headphones";
         s.sinks[0].activePortType = SoundPortType::headphones;
       },
       {{K::sinkPort, "builtin"}}},
      {"default output moves", [](SoundSnapshot& s) { s.server.defaultSink = "usb"; }, {{K::defaultSink, "usb"}}},
      {"device unplugged and default falls back",
       [](SoundSnapshot& s) {
         // Index 1 is "usb". The default source becomes empty in the same step, and its change has
         // to come before the removal.
         s.sinks.erase(s.sinks.begin() + 1);
         s.server.defaultSource = "";
       },
       {{K::defaultSource, ""}, {K::sinkRemoved, "usb"}}},
      {"a new microphone", [](SoundSnapshot& s) { s.sources.push_back(device("headset-mic")); },
       {{K::sourceAdded, "headset-mic"}}},
      {"a description change alone is no change", [](SoundSnapshot& s) { s.sinks[1].description = "renamed"; }, {}},
  };
  for (const auto& c : cases) {
    SoundSnapshot after = before;
    c.change(after);
    EXPECT_EQ(diffSoundSnapshots(before, after), c.expected) << c.what;
  }
}

TEST(SoundDevices, MicrophonesLeaveOutMonitorsAndOurEchoCancelSource) {
  // The filter goes by the flag, not by the ".monitor" ending, so the flag is set by hand.
  SoundDevice monitor = device("spk.monitor");
  monitor.monitor = true;
  const auto mics = microphoneSources({device("mic"), monitor, device(kEchoCancelSourceName), device("usb-mic")});
  ASSERT_EQ(mics.size(), 2u);
  EXPECT_EQ(mics[0].name, "mic");
  EXPECT_EQ(mics[1].name, "usb-mic");
}

}  // namespace
}  // namespace brevanta
