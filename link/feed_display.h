// The feed display protocol: guest and host carry every control value in the display texts of their
// videoroom publishers. This file is the one place that writes and reads the three display formats, so
// the guest link and the host link speak exactly the same protocol.
//
//   guest display    name US tag US formats [US network [US monitor [US key]]]
//   program display  "__prog__" [US edge,fps[,short[,orientation]]]
//   return display   "__ret__" <guest id> [US edge,fps[,short] [US encoder [US monitor [US quality]]]]
//
// US is the unit separator 0x1F; numbers are decimal, separated by ",". Every reader is bounded and never
// throws: numbers saturate instead of overflowing, unsigned values refuse a sign.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brevanta {

inline constexpr char kDisplaySeparator = '\x1f';
inline constexpr std::string_view kProgramPrefix = "__prog__";
inline constexpr std::string_view kReturnPrefix = "__ret__";
inline constexpr std::string_view kDefaultGuestName = "Guest";

// ---- Records carried by the displays ------------------------------------------------------------

// The host's wish for the guest's microphone and speakers: -1 no wish, 0 off, 1 on. `revision` counts the
// host's presses; a new `key` above 0 asks the guest for a camera key frame.
struct MonitorWish {
  int32_t mic = -1;
  int32_t spk = -1;
  int32_t revision = 0;
  int32_t key = 0;
  bool operator==(const MonitorWish&) const = default;
};

// The host's wish for the guest's camera encoder. 0 in any field means "the guest's default".
struct EncoderWish {
  int32_t kbps = 0;      // bitrate cap, kbit/s
  int32_t mode = 0;      // 2: constant bit rate
  int32_t keyFrame = 0;  // key-frame interval, seconds
  int32_t peak = 0;      // peak as percent of the bitrate
  int32_t priority = 0;  // 1 speed before quality, 2 quality before speed
  int32_t profile = 0;   // 2: 10-bit HEVC
  bool operator==(const EncoderWish&) const = default;
};

// The host's wish for the guest's picture.
struct QualityWish {
  int32_t edge = 0;  // long edge in pixels, 0 none
  int32_t fps = 0;   // logged only
  int32_t kbps = 0;  // 0 none
  int32_t revision = 0;
  bool operator==(const QualityWish&) const = default;
};

// A camera request: long edge, frame rate and short edge; 0 means no wish for that value.
struct CameraRequest {
  int32_t edge = 0;
  int32_t fps = 0;
  int32_t shortEdge = 0;
  bool operator==(const CameraRequest&) const = default;
};

// What a program display says. Orientation: 0 the camera's own, 1 landscape 16:9, 2 portrait 9:16.
struct ProgramDisplay {
  CameraRequest request;
  int32_t orientation = 0;
  bool operator==(const ProgramDisplay&) const = default;
};

// What a guest's return display says.
struct ReturnDisplay {
  CameraRequest request;  // passed on unbounded: the session controller bounds it
  EncoderWish encoder;
  MonitorWish monitor;
  QualityWish quality;
  bool operator==(const ReturnDisplay&) const = default;
};

// A guest's network field as the host reads it.
struct NetworkReport {
  double upload = 0;    // bit/s
  double download = 0;  // bit/s
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  std::optional<int32_t> programFPS;  // whole pictures per second, when the guest sent it
  bool operator==(const NetworkReport&) const = default;
};

// A guest display as the host reads it.
struct GuestDisplay {
  std::string name;
  std::string tag;
  std::string cameraFormats;
  std::optional<NetworkReport> network;  // none: fewer than four numbers
  std::optional<int32_t> mic;            // none: keep what was read last from this guest
  std::optional<int32_t> spk;
  int64_t key = 0;  // leading decimal integer of the key field, 0 when none
};

// ---- Bounded number scanning ---------------------------------------------------------------------

// Reads numbers the way "%d" / "%llu" / "%lf" count them (leading white space skipped, conversion stops at
// the first byte that does not belong), but saturates instead of overflowing, refuses a sign on unsigned
// values and refuses non-finite reals.
class NumberScanner {
public:
  explicit NumberScanner(std::string_view text) : text_(text) {}
  bool int32(int32_t& out);
  bool int64(int64_t& out);
  bool uint64(uint64_t& out);
  bool real(double& out);
  // Matches exactly one `c` (no white space skipped, as a literal in a scanf format).
  bool literal(char c);
  std::string_view rest() const { return text_.substr(at_); }

private:
  void skipSpace();
  std::string_view text_;
  size_t at_ = 0;
};

// "%d,%d,...": converts up to out.size() comma-separated values into `out` and returns how many converted;
// the outputs that did not convert keep their values.
int ScanInts(std::string_view text, std::span<int32_t> out);

// ---- Bounding --------------------------------------------------------------------------------------

EncoderWish BoundEncoderWish(EncoderWish wish);
QualityWish BoundQualityWish(QualityWish wish);
int32_t Sign(int32_t value);

// ---- Guest display (written by the guest, read by the host) ----------------------------------------

// A field fit for a display: control characters (0x00-0x1F, 0x7F) and line breaks (U+0085, U+2028,
// U+2029) dropped, so no outside text can add or shift a field.
std::string CleanDisplayField(std::string_view text);
// The guest's name as it may appear in a display: cleaned, never beginning with "__" (the prefix of the
// host's own feeds), "Guest" when nothing is left.
std::string DisplayName(std::string_view name);
// Fields 1 and 2: name, separator, tag (both cleaned).
std::string MakeBaseDisplay(std::string_view name, std::string_view tag);
// The whole guest display; fields 4 to 6 are written up to the last one that is not empty.
std::string MakeGuestDisplay(std::string_view baseDisplay, std::string_view cameraFormats,
                             std::string_view netText, std::string_view monitorText, std::string_view keyText);
// Field 5: "1" or "0" for each of microphone and speakers (above 0 is on).
std::string MonitorText(int32_t mic, int32_t spk);
// Field 4 before the first measurement: "up,down,0,0" (negative figures as 0).
std::string SpeedTestNetText(int32_t upload, int32_t download);
// Field 4 from a measurement: "%.0f,%.0f,%llu,%llu,%.1f".
std::string NetworkText(double upload, double download, uint64_t bytesSent, uint64_t bytesReceived,
                        double programFPS);
// None when the display is not a guest display (it begins with "__").
std::optional<GuestDisplay> ParseGuestDisplay(std::string_view display);

// ---- Program display (written by the host, read by the guests) ------------------------------------

std::string MakeProgramDisplay(const CameraRequest& request, int32_t orientation);
std::optional<ProgramDisplay> ParseProgramDisplay(std::string_view display);

// ---- Return display (written by the host for one guest, read by that guest) -------------------------

std::string MakeReturnDisplay(std::string_view guestId, const CameraRequest& request, const EncoderWish& encoder,
                              const MonitorWish& monitor, const QualityWish& quality);
// None unless the display is the return display of `ownId` exactly (an empty id matches nothing).
std::optional<ReturnDisplay> ParseReturnDisplay(std::string_view display, std::string_view ownId);

// ---- Finding the host's feeds ------------------------------------------------------------------------

enum class FeedRole { program, ownReturn, other };
FeedRole ClassifyFeed(std::string_view display, std::string_view ownId);

}  // namespace brevanta
