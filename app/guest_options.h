// What a launch was given. The desktop opens invite links as `brevanta-guest -- <link>`, so a link's text
// never reads as an option; the options below are for scripts and tests, not for links.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brevanta {

struct GuestOptions {
  std::string link;          // the opened invite link or room code (empty: none)
  bool syntheticCamera = false;  // --camera synthetic: the test-pattern camera instead of the V4L2 devices
  bool join = false;         // --join: press Join once the window shows, as the guest would
  double seconds = 0;        // --seconds N: leave the room and quit after N seconds (0: run until closed)
  bool report = false;       // --report: print the phases and the statistics lines on standard output
  std::string screenshot;    // --screenshot FILE: save the window as PNG shortly before the end
  bool probe = false;        // --probe: measure the interface thread's lateness, reported at the end
  bool help = false;
};

inline constexpr const char* kGuestUsage =
    "usage: brevanta-guest [--camera synthetic] [--join] [--seconds N] [--report] [--screenshot FILE] "
    "[--probe] [--] [LINK]\n"
    "  LINK  an invite link (brevanta:... or https://.../join/CODE) or a room code, put into the code field\n"
    "  --probe  with --report: how late a 10 ms timer on the interface's thread runs (p50, p99, max)\n"
    "  BREVANTA_CAMERA=synthetic has the same effect as --camera synthetic\n";

// Parses the arguments after the program's name; none with the reason in `error` when they do not parse.
std::optional<GuestOptions> parseGuestOptions(const std::vector<std::string>& args, std::string* error);

}  // namespace brevanta
