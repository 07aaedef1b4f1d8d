// The feed display readers take text from every publisher in the room. Any bytes must read without a fault,
// and a guest display built from any name, tag and formats must read back as exactly those fields.

#include <cstdlib>
#include <string>
#include <string_view>

#include "link/feed_display.h"

using namespace brevanta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)ParseProgramDisplay(text);
  (void)ParseGuestDisplay(text);
  // The own id: the digits the return prefix is followed by, when there are any.
  std::string ownId;
  if (text.starts_with(kReturnPrefix)) {
    for (size_t i = kReturnPrefix.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) ownId += text[i];
  }
  if (const auto wishes = ParseReturnDisplay(text, ownId)) {
    if (BoundEncoderWish(wishes->encoder) != wishes->encoder) std::abort();
    if (BoundQualityWish(wishes->quality) != wishes->quality) std::abort();
    if (wishes->monitor.mic < -1 || wishes->monitor.mic > 1 || wishes->monitor.spk < -1 || wishes->monitor.spk > 1) {
      std::abort();
    }
  }
  (void)ClassifyFeed(text, ownId);

  // Split the input at its first two newlines into name, tag and formats.
  const size_t a = text.find('\n');
  const size_t b = a == std::string_view::npos ? a : text.find('\n', a + 1);
  const std::string_view name = text.substr(0, a);
  const std::string_view tag = a == std::string_view::npos ? std::string_view() : text.substr(a + 1, b - a - 1);
  const std::string_view formats = b == std::string_view::npos ? std::string_view() : text.substr(b + 1);
  const std::string cleanFormats = CleanDisplayField(formats);
  const std::string display = MakeGuestDisplay(MakeBaseDisplay(name, tag), cleanFormats, "", "", "");
  const auto guest = ParseGuestDisplay(display);
  if (!guest || ParseProgramDisplay(display) || guest->name != DisplayName(name) ||
      guest->tag != CleanDisplayField(tag) || guest->cameraFormats != cleanFormats) {
    std::abort();
  }
  return 0;
}
