// Leaves the process while the HEVC trial is still running, as a guest who quits within the first second
// does. Built with ThreadSanitizer: the exit must not destroy anything the trial's thread still uses, and it
// must wait for that thread before the libraries shut down.
#include "link/bv_video_encoder.h"

int main() {
  brevanta::BVVideoEncoder::startHevcProbe();
  return 0;
}
