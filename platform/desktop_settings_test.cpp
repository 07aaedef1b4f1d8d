/*
 * Runs find() and command() on temporary folders holding tiny scripts under the real program
 * names. One table gives the desktop list, the search path and the expected name and commands, so
 * the choice of program and the arguments for each pane are checked together. The environment of
 * the machine running the test plays no part.
 */
#include "platform/desktop_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/fixtures/child_process.h"

namespace brevanta {
namespace {

// The scripts are never run; only their mode counts, 0755 with execute rights and 0644 without.
void addProgram(const std::filesystem::path& dir, const char* name, bool executable = true) {
  std::filesystem::create_directories(dir);
  const auto file = dir / name;
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // mode is set.
  std::ofstream(file) << "#!/bin/sh\n";
  ::chmod(file.c_str(), executable ? 0755 : 0644);
}

TEST(DesktopSettings, FindsTheRunningDesktopsOwnProgramAndItsPanes) {
  testing::TempDir dir;
  const auto gnome = dir.path() / "gnome", kde = dir.path() / "kde", pavu = dir.path() / "pavu";
  addProgram(gnome, "gnome-control-center");
  addProgram(kde, "systemsettings");
  addProgram(pavu, "pavucontrol");
  addProgram(dir.path() / "unusable", "pavucontrol", /*executable=*/false);
  // GNOME's folder comes first here, yet the KDE row must still get systemsettings: the desktop's
  // name decides, not the order of the path.
  const std::string all = gnome.string() + ":" + kde.string() + ":" + pavu.string();
  using P = SettingsPane;
  // The "::" in one row puts an empty entry in the path, which the search has to pass over to
  // reach pavucontrol.
  const struct {
    std::string desktop, path;
    std::string name;
    std::optional<SettingsCommand> microphone, camera, output;
  } cases[] = {
      {"ubuntu:GNOME", all, "GNOME Settings", SettingsCommand{(gnome / "gnome-control-center").string(), {"sound"}},
       std::nullopt,
       SettingsCommand{(gnome / "gnome-control-center").string(), {"sound"}}},
      {"KDE", all, "KDE System Settings", SettingsCommand{(kde / "systemsettings").string(), {"kcm_pulseaudio"}},
       std::nullopt, SettingsCommand{(kde / "systemsettings").string(), {"kcm_pulseaudio"}}},
      // A desktop whose own program is missing, or one without a known program, falls back to pavucontrol.
      {"GNOME", kde.string() + "::" + pavu.string(), "pavucontrol",
       SettingsCommand{(pavu / "pavucontrol").string(), {"--tab=4"}}, std::nullopt,
       SettingsCommand{(pavu / "pavucontrol").string(), {"--tab=3"}}},
      {"XFCE", all, "pavucontrol", SettingsCommand{(pavu / "pavucontrol").string(), {"--tab=4"}}, std::nullopt,
       SettingsCommand{(pavu / "pavucontrol").string(), {"--tab=3"}}},
      // Nothing known: nothing to open. A file that cannot be run and a relative folder do not count.
      {"GNOME", (dir.path() / "unusable").string() + ":gnome", "", std::nullopt, std::nullopt, std::nullopt},
      {"", "", "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const DesktopSettings found = DesktopSettings::find(c.desktop, c.path);
    SCOPED_TRACE(c.desktop + " " + c.path);
    EXPECT_EQ(found.name(), c.name);
    EXPECT_EQ(found.command(P::microphone), c.microphone);
    EXPECT_EQ(found.command(P::camera), c.camera);
    EXPECT_EQ(found.command(P::soundOutput), c.output);
  }
}

}  // namespace
}  // namespace brevanta
