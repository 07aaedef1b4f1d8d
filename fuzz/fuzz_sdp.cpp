// SDP parsing, generation and answering: a description read from a peer must write back to text that
// reads the same way.

#include <cstdlib>
#include <string_view>

#include "rtc/answer.h"
#include "rtc/description.h"

using namespace brevanta::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Description offer(text, "offer");
  const std::string written = offer.generateSdp();
  Description reread(written, "offer");
  if (reread.generateSdp() != written) std::abort();
  for (int i = 0; i < offer.mediaCount(); ++i) {
    const auto* media = offer.media(i);
    for (int pt : media->payloadTypes()) {
      if (const auto* map = media->rtpMap(pt)) (void)map->format.size();
    }
  }
  (void)offer.candidates();
  Description answer = answerSkeleton(offer);
  (void)answer.generateSdp();
  return 0;
}
