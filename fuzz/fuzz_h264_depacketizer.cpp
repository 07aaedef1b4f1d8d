/*
 * Runs the H.264 depacketizer on packets cut from fuzz input, fresh each time.
 */
#include "fuzz/depacketizer_fuzz_input.h"
#include "rtc/h264_rtp_depacketizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brevanta::rtc::H264RtpDepacketizer depacketizer;
  brevanta::rtc::runDepacketizer(depacketizer, data, size);
  return 0;
}
