/*
 * Checks isOpenSpeakerDevice against a table of hand-built sinks, with no sound server or main
 * queue involved.
 */
#include "audio/speaker_reference.h"

#include <gtest/gtest.h>

namespace brevanta {
namespace {

TEST(SpeakerReference, OpenSpeakerIsNeitherHeadphonesNorANetworkSink) {
  struct Case {
    const char* what;
    std::optional<SoundDevice> sink;
    bool open;
  };
  // Fields not passed in keep their SoundDevice defaults, so the rows differ only in port name,
  // port type and network flag.
  auto sink = [](std::string port, SoundPortType type, bool network = false) {
    SoundDevice d;
    d.name = "out";
    d.activePort = std::move(port);
    d.activePortType = type;
    d.network = network;
    return std::optional<SoundDevice>(d);
  };
  // Each exclusion has a row of its own: "port-3" can be caught only by its type,
  // "analog-output-headphones" only by its name. The network row has no port, like the open second
  // row, so the flag alone makes it false.
  const std::vector<Case> cases = {
      {"default output unreadable", std::nullopt, false},
      {"a device without ports", sink("", SoundPortType::unknown), true},
      {"built-in speakers", sink("analog-output-speaker", SoundPortType::speaker), true},
      {"headphones by port type", sink("port-3", SoundPortType::headphones), false},
      {"a headset", sink("headset-output", SoundPortType::headset), false},
      {"headphones by port name only", sink("analog-output-headphones", SoundPortType::unknown), false},
      {"line out to active speakers", sink("analog-output-lineout", SoundPortType::line), true},
      {"HDMI to a television", sink("hdmi-output-0", SoundPortType::hdmi), true},
      {"a Bluetooth speaker", sink("speaker-output", SoundPortType::speaker), true},
      {"USB speakers", sink("analog-output", SoundPortType::usb), true},
      {"a network sink", sink("", SoundPortType::unknown, true), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOpenSpeakerDevice(c.sink), c.open) << c.what;
}

}  // namespace
}  // namespace brevanta
