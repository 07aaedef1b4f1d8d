/*
 * Turns the launch arguments into a GuestOptions value in one pass from left to right, stopping at
 * the first mistake with a reason for the caller to print. The environment is read before the
 * arguments, so an explicit option overrides it. Everything not starting with a dash, and
 * everything after `--`, is taken as the link.
 */
#include "app/guest_options.h"

#include <charconv>
#include <cstdlib>

namespace brevanta {

std::optional<GuestOptions> parseGuestOptions(const std::vector<std::string>& args, std::string* error) {
  GuestOptions options;
  // With BREVANTA_CAMERA=synthetic and `--camera system`, the later assignment wins and the system
  // camera is used.
  if (const char* camera = std::getenv("BREVANTA_CAMERA"); camera && std::string(camera) == "synthetic") {
    options.syntheticCamera = true;
  }
  auto fail = [error](std::string why) -> std::optional<GuestOptions> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.empty() || arg[0] != '-') {
      // Only one non-empty link is accepted; an empty argument leaves the link unset.
      if (!options.link.empty()) return fail("more than one link");
      options.link = arg;
      continue;
    }
    const bool hasValue = i + 1 < args.size();
    if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--join") {
      options.join = true;
    } else if (arg == "--report") {
      options.report = true;
    } else if (arg == "--probe") {
      options.probe = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--camera") {
      if (!hasValue) return fail("--camera needs a value");
      const std::string& value = args[++i];
      if (value == "synthetic") options.syntheticCamera = true;
      else if (value == "system") options.syntheticCamera = false;
      else return fail("--camera: synthetic or system");
    } else if (arg == "--seconds") {
      if (!hasValue) return fail("--seconds needs a value");
      const std::string& value = args[++i];
      double seconds = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      // The whole value must be a number, so `5s` fails on the rest. The range test is negated so
      // that NaN, which fails every comparison, is refused too.
      if (ec != std::errc() || end != value.data() + value.size() || !(seconds > 0 && seconds <= 86400)) {
        return fail("--seconds: a number of seconds from 0 to 86400");
      }
      options.seconds = seconds;
    } else if (arg == "--screenshot") {
      if (!hasValue) return fail("--screenshot needs a file");
      options.screenshot = args[++i];
    } else {
      return fail("unknown option " + arg);
    }
  }
  return options;
}

}  // namespace brevanta
