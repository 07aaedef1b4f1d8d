// For the interface's tests: a desktop whose settings program is a script that writes down how it was
// started, in place of the real one, for the life of the object. Without it the tests run on a desktop
// with no known settings program.
#pragma once

#include "platform/desktop_settings.h"
#include "tests/fixtures/child_process.h"
#include "ui/access_text.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace brevanta::testing {

class FakeDesktopSettings {
public:
  // `desktop` as in XDG_CURRENT_DESKTOP; the script takes the name of that desktop's program.
  explicit FakeDesktopSettings(const std::string& desktop = "GNOME", const std::string& program = "gnome-control-center")
      : calls_(dir_.path() / "calls") {
    const auto script = dir_.path() / program;
    std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << calls_.string() << "'\n";
    ::chmod(script.c_str(), 0755);
    useDesktopSettings(DesktopSettings::find(desktop, dir_.path().string()));
  }
  ~FakeDesktopSettings() { useDesktopSettings(DesktopSettings()); }

  // The arguments of every start so far, one line each; waits up to 5 s for `lines` of them.
  std::string calls(size_t lines = 1) const {
    std::string text;
    for (int i = 0; i < 500; ++i) {
      text = readFile(calls_);
      if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }

private:
  TempDir dir_{"brevanta-desktop"};
  std::filesystem::path calls_;
};

}  // namespace brevanta::testing
