// brevanta-demo: the guest road end to end on this machine (see loopback.h). Run it through scripts/run,
// which puts it inside the private network namespace.
//   brevanta-demo [--seconds N] [--h264|--h265] [--size WxH] [--fps N] [--bitrate BPS]
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/bv_video_encoder.h"
#include "tools/demo/loopback.h"

namespace {

volatile std::sig_atomic_t g_signal = 0;

// The run ends early and cleanly, so the gateway is stopped and the temporary folders go; a second
// signal ends the program at once.
void onSignal(int signal) {
  g_signal = signal;
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigaction(signal, &plain, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // The codec choice needs the HEVC trial; it runs while the gateway and the media start.
  brevanta::BVVideoEncoder::startHevcProbe();
  struct sigaction action {};
  action.sa_handler = &onSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  brevanta::demo::LoopbackOptions options;
  options.stopRequested = [] { return g_signal != 0; };
  options.log = [](const std::string& line) { std::printf("%s\n", line.c_str()); std::fflush(stdout); };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--seconds" && value) {
      options.seconds = std::strtod(value, nullptr);
      ++i;
    } else if (arg == "--h264") {
      options.codec = brevanta::demo::LoopbackOptions::Codec::h264;
    } else if (arg == "--h265") {
      options.codec = brevanta::demo::LoopbackOptions::Codec::h265;
    } else if (arg == "--size" && value && std::sscanf(value, "%dx%d", &options.width, &options.height) == 2) {
      ++i;
    } else if (arg == "--fps" && value) {
      options.fps = std::atoi(value);
      ++i;
    } else if (arg == "--bitrate" && value) {
      options.bitrate = std::atoi(value);
      ++i;
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--h264|--h265] [--size WxH] [--fps N] [--bitrate BPS]\n", argv[0]);
      return 2;
    }
  }
  if (options.seconds <= 0 || options.seconds > 3600 || options.fps < 1 || options.fps > 60 || options.width < 64 ||
      options.height < 64 || options.width > 3840 || options.height > 2160 || options.bitrate < 100000) {
    std::fprintf(stderr, "brevanta-demo: option out of range\n");
    return 2;
  }
  const auto r = brevanta::demo::runLoopback(options);
  std::printf("\n%s (%s): encoded and sent %d of %d pictures and %d audio packets; received %d frames, decoded %d pictures "
              "(%d failures), luma PSNR mean %.1f dB, min %.1f dB; %d audio packets back, tone at %.0f Hz; "
              "%llu bytes published, %llu bytes received\n",
              r.codec.c_str(), r.codecReason.c_str(), r.framesEncoded, r.framesSent, r.audioPacketsSent, r.framesReceived, r.picturesDecoded,
              r.decodeFailures, r.meanPsnrDb, r.minPsnrDb, r.audioPacketsReceived, r.audioPeakHz,
              static_cast<unsigned long long>(r.publisherBytesSent),
              static_cast<unsigned long long>(r.subscriberBytesReceived));
  // A few pictures still in the encoder when the run stops are not drops.
  if (r.framesDropped > options.fps / 2) {
    std::fprintf(stderr, "brevanta-demo: warning: the %s encoder dropped %d of %d pictures: it is too slow for %dx%d "
                         "at %d fps on this machine\n",
                 r.codec.c_str(), r.framesDropped, r.framesSent, options.width, options.height, options.fps);
  }
  if (!r.error.empty()) {
    std::fprintf(stderr, "brevanta-demo: %s\n", r.error.c_str());
    return 1;
  }
  if (g_signal != 0) return 128 + g_signal;
  if (r.picturesDecoded == 0) {
    std::fprintf(stderr, "brevanta-demo: no picture came back through the gateway\n");
    return 1;
  }
  return 0;
}
