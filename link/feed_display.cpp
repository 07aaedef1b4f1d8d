/*
 * Turns names, requests and wishes into separator-delimited text and reads them back. When
 * reading, field() cuts out a part, NumberScanner moves a cursor over its numbers, and ScanInts
 * uses the scanner for integer lists. Encoder and quality wishes are then bounded and monitor
 * values reduced to signs, while camera requests pass through unbounded. Readers find a value by
 * its position alone, so writers may leave out trailing parts but must fill in the earlier ones. A
 * wrong prefix or id gives no result, whereas unreadable numbers leave defaults. Only the
 * scanner's cursor is kept between calls.
 */
#include "link/feed_display.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>

namespace brevanta {

// ---- Bounded number scanning ---------------------------------------------------------------------

namespace {

// The separator 0x1F is not white space here, so a scan that reaches the end of a field stops
// there instead of running into the next one.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits from `at` as a magnitude that saturates at `limit`; false when there is no digit.
bool magnitude(std::string_view text, size_t& at, uint64_t limit, uint64_t& out) {
  const size_t first = at;
  uint64_t value = 0;
  while (at < text.size() && isDigit(text[at])) {
    const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
    // The test runs before the multiplication, so nothing wraps. With limit 2147483648 and value
    // 214748364, digit 8 still fits, since (limit - 8) / 10 is 214748364, but digit 9 gives
    // 214748363 and saturates. Once at the limit the value stays there while the remaining digits
    // are consumed. The limit must be at least 9, or limit - digit would wrap.
    value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    ++at;
  }
  out = value;
  return at > first;
}

// Reads an optional sign and digits, clamping to the range of Int. On failure neither `at` nor
// `out` changes, which ScanInts relies on to keep the defaults of its callers.
template <typename Int>
bool signedValue(std::string_view text, size_t& at, Int& out) {
  // A working copy of the position, so a sign without digits, as in "-,6", is not consumed.
  size_t p = at;
  bool negative = false;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
  constexpr uint64_t maxPositive = static_cast<uint64_t>(std::numeric_limits<Int>::max());
  uint64_t value = 0;
  // One more than maxPositive is allowed because the lowest Int has that magnitude; for int64_t it
  // is 2^63, which still fits in uint64_t.
  if (!magnitude(text, p, maxPositive + 1, value)) return false;
  if (negative) {
    // A magnitude above maxPositive can only be maxPositive + 1, which stands for the lowest value
    // and for everything below it. It is handled apart because negating it as int64_t would
    // overflow when Int is int64_t.
    out = value > maxPositive ? std::numeric_limits<Int>::min() : static_cast<Int>(-static_cast<int64_t>(value));
  } else {
    out = static_cast<Int>(std::min(value, maxPositive));
  }
  at = p;
  return true;
}

}  // namespace

void NumberScanner::skipSpace() {
  while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
}

bool NumberScanner::int32(int32_t& out) {
  skipSpace();
  return signedValue(text_, at_, out);
}

bool NumberScanner::int64(int64_t& out) {
  skipSpace();
  return signedValue(text_, at_, out);
}

bool NumberScanner::uint64(uint64_t& out) {
  skipSpace();
  size_t p = at_;
  uint64_t value = 0;
  // There is no sign handling, so "-1" and "+1" both fail at their first byte instead of wrapping
  // to a huge count.
  if (!magnitude(text_, p, std::numeric_limits<uint64_t>::max(), value)) return false;
  out = value;
  at_ = p;
  return true;
}

bool NumberScanner::real(double& out) {
  skipSpace();
  size_t p = at_;
  // from_chars takes no '+' and no locale: a program that set a comma locale still reads "1.5" as one and
  // a half.
  if (p < text_.size() && text_[p] == '+') {
    ++p;
    // Without this check, skipping the '+' would let "+-1.5" through as -1.5, because from_chars
    // accepts a minus itself.
    if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) return false;
  }
  double value = 0;
  const char* begin = text_.data() + p;
  const auto [end, error] = std::from_chars(begin, text_.data() + text_.size(), value);
  // from_chars reports "1e999" as out of range, but it accepts "inf" and "nan", so those need the
  // separate finite test.
  if (error != std::errc() || !std::isfinite(value)) return false;
  out = value;
  at_ = static_cast<size_t>(end - text_.data());
  return true;
}

bool NumberScanner::literal(char c) {
  if (at_ >= text_.size() || text_[at_] != c) return false;
  ++at_;
  return true;
}

int ScanInts(std::string_view text, std::span<int32_t> out) {
  NumberScanner scanner(text);
  int converted = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    // The comma must follow the previous number directly, while int32 skips white space before its
    // own number: "5, 6" gives two values, "5 ,6" only one.
    if (i > 0 && !scanner.literal(',')) break;
    if (!scanner.int32(out[i])) break;
    ++converted;
  }
  return converted;
}

// ---- Bounding --------------------------------------------------------------------------------------

namespace {
// Values outside 1 and 2 fall back to 0 and are not clamped to the nearest choice, so 3 becomes 0,
// not 2.
int32_t oneOrTwo(int32_t value) { return value == 1 || value == 2 ? value : 0; }
}  // namespace

EncoderWish BoundEncoderWish(EncoderWish wish) {
  wish.kbps = std::clamp(wish.kbps, 0, 100'000);
  wish.mode = oneOrTwo(wish.mode);
  wish.keyFrame = std::clamp(wish.keyFrame, 0, 10);
  // Zero has to survive as "no wish", so only positive values are raised to the minimum: 50
  // becomes 100, 900 becomes 400 and -1 becomes 0.
  if (wish.peak <= 0) {
    wish.peak = 0;
  } else {
    wish.peak = std::clamp(wish.peak, 100, 400);
  }
  wish.priority = oneOrTwo(wish.priority);
  wish.profile = oneOrTwo(wish.profile);
  return wish;
}

QualityWish BoundQualityWish(QualityWish wish) {
  wish.edge = std::clamp(wish.edge, 0, 7'680);
  wish.fps = std::clamp(wish.fps, 0, 120);
  wish.kbps = std::clamp(wish.kbps, 0, 100'000);
  return wish;
}

int32_t Sign(int32_t value) { return value < 0 ? -1 : value > 0 ? 1 : 0; }

// ---- Guest display ---------------------------------------------------------------------------------

std::string CleanDisplayField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes are compared as unsigned; with a signed char, the bytes of UTF-8 letters would be
    // negative, count as below 0x20 and be dropped.
    if (c < 0x20 || c == 0x7f) continue;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      ++i;  // U+0085, next line
      continue;
    }
    if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      i += 2;  // U+2028 line separator, U+2029 paragraph separator
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string DisplayName(std::string_view name) {
  // Cleaning comes first, since a control byte could otherwise hide the prefix: "\x1f__prog__"
  // becomes "__prog__" here and "_prog__" after the loop below.
  std::string clean = CleanDisplayField(name);
  // "__" begins the host's own feeds: a guest named so would be taken for the show or hidden from the host.
  size_t drop = 0;
  while (clean.size() - drop >= 2 && clean[drop] == '_' && clean[drop + 1] == '_') ++drop;
  // The loop removes one underscore at a time and stops when fewer than two lead, so "____" leaves
  // "_". The default name is therefore used only when cleaning itself left nothing.
  clean.erase(0, drop);
  return clean.empty() ? std::string(kDefaultGuestName) : clean;
}

std::string MakeBaseDisplay(std::string_view name, std::string_view tag) {
  std::string base = DisplayName(name);
  base.push_back(kDisplaySeparator);
  base += CleanDisplayField(tag);
  return base;
}

// The base already holds the first separator. Each later one is written when its own field or a
// field after it has text, so a key alone still gets empty network and monitor fields before it
// and stays the sixth field. The four texts after the base are appended unchanged, so they must
// not contain the separator.
std::string MakeGuestDisplay(std::string_view baseDisplay, std::string_view cameraFormats, std::string_view netText,
                             std::string_view monitorText, std::string_view keyText) {
  std::string display(baseDisplay);
  display.push_back(kDisplaySeparator);
  display += cameraFormats;
  if (!netText.empty() || !monitorText.empty() || !keyText.empty()) {
    display.push_back(kDisplaySeparator);
    display += netText;
  }
  if (!monitorText.empty() || !keyText.empty()) {
    display.push_back(kDisplaySeparator);
    display += monitorText;
  }
  if (!keyText.empty()) {
    display.push_back(kDisplaySeparator);
    display += keyText;
  }
  return display;
}

std::string MonitorText(int32_t mic, int32_t spk) {
  std::string text = mic > 0 ? "1" : "0";
  text += spk > 0 ? ",1" : ",0";
  return text;
}

std::string SpeedTestNetText(int32_t upload, int32_t download) {
  return std::to_string(std::max(upload, 0)) + "," + std::to_string(std::max(download, 0)) + ",0,0";
}

std::string NetworkText(double upload, double download, uint64_t bytesSent, uint64_t bytesReceived,
                        double programFPS) {
  std::array<char, 160> buffer{};
  // Rates are rounded to whole numbers, so 99.6 is written as 100, and the frame rate to one
  // decimal, so 29.96 becomes 30.0.
  std::snprintf(buffer.data(), buffer.size(), "%.0f,%.0f,%" PRIu64 ",%" PRIu64 ",%.1f", upload, download, bytesSent,
                bytesReceived, programFPS);
  return buffer.data();
}

namespace {

// The text between separator `index` and the next one; the last field asked for takes the rest.
std::string_view field(std::string_view display, int index, bool rest = false) {
  size_t start = 0;
  for (int i = 0; i < index; ++i) {
    const size_t at = display.find(kDisplaySeparator, start);
    // A missing field comes back empty, just like a field that is present but blank, so callers
    // test only for empty.
    if (at == std::string_view::npos) return {};
    start = at + 1;
  }
  if (rest) return display.substr(start);
  const size_t end = display.find(kDisplaySeparator, start);
  return display.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// Reads up to five numbers; each step runs only if all earlier ones converted, so `converted` also
// tells where reading stopped. Four numbers are enough for a report, which is the speed-test form,
// and programFPS is then left unset.
std::optional<NetworkReport> readNetwork(std::string_view text) {
  if (text.empty()) return std::nullopt;
  NumberScanner scanner(text);
  NetworkReport report;
  int32_t fps = -1;
  int converted = 0;
  if (scanner.real(report.upload)) ++converted;
  if (converted == 1 && scanner.literal(',') && scanner.real(report.download)) ++converted;
  if (converted == 2 && scanner.literal(',') && scanner.uint64(report.bytesSent)) ++converted;
  if (converted == 3 && scanner.literal(',') && scanner.uint64(report.bytesReceived)) ++converted;
  // The frame rate is read as an integer although NetworkText writes a decimal: "24.7" gives 24
  // and the rest is ignored.
  if (converted == 4 && scanner.literal(',') && scanner.int32(fps)) ++converted;
  if (converted < 4) return std::nullopt;
  if (converted == 5) report.programFPS = fps;
  return report;
}

}  // namespace

std::optional<GuestDisplay> ParseGuestDisplay(std::string_view display) {
  if (display.starts_with("__")) return std::nullopt;
  GuestDisplay guest;
  guest.name = field(display, 0);
  guest.tag = field(display, 1);
  guest.cameraFormats = field(display, 2);
  guest.network = readNetwork(field(display, 3));
  if (const std::string_view monitor = field(display, 4); !monitor.empty()) {
    // A value that is missing from a readable field stays -1, so "3" gives mic 1 and spk -1. If
    // nothing converts, both optionals stay empty.
    std::array<int32_t, 2> values{-1, -1};
    if (ScanInts(monitor, values) > 0) {
      guest.mic = Sign(values[0]);
      guest.spk = Sign(values[1]);
    }
  }
  NumberScanner key(field(display, 5, true));
  if (!key.int64(guest.key)) guest.key = 0;
  return guest;
}

// ---- Program display -------------------------------------------------------------------------------

std::string MakeProgramDisplay(const CameraRequest& request, int32_t orientation) {
  std::string display(kProgramPrefix);
  if (request.edge <= 0 && request.fps <= 0 && orientation <= 0) return display;
  display.push_back(kDisplaySeparator);
  display += std::to_string(request.edge) + "," + std::to_string(request.fps);
  // The short edge is written even when it is 0 if an orientation follows, since the reader takes
  // the orientation from the fourth place: orientation 2 alone gives "0,0,0,2".
  if (orientation > 0 || request.shortEdge > 0) display += "," + std::to_string(request.shortEdge);
  if (orientation > 0) display += "," + std::to_string(orientation);
  return display;
}

std::optional<ProgramDisplay> ParseProgramDisplay(std::string_view display) {
  if (!display.starts_with(kProgramPrefix)) return std::nullopt;
  ProgramDisplay program;
  if (display.size() == kProgramPrefix.size()) return program;
  // A longer word that merely begins with the prefix, such as "__prog__x", is not a program
  // display.
  if (display[kProgramPrefix.size()] != kDisplaySeparator) return std::nullopt;
  std::array<int32_t, 4> values{};
  if (ScanInts(display.substr(kProgramPrefix.size() + 1), values) > 0) {
    program.request = {values[0], values[1], values[2]};
    program.orientation = values[3];
  }
  return program;
}

// ---- Return display --------------------------------------------------------------------------------

std::string MakeReturnDisplay(std::string_view guestId, const CameraRequest& request, const EncoderWish& encoder,
                              const MonitorWish& monitor, const QualityWish& quality) {
  // The flags are worked out from the last part to the first, and each includes the one after it,
  // so a wish in a late part forces all earlier parts to be written. Neither a revision nor the
  // quality frame rate brings in a part by itself.
  const bool qualityPart = quality.edge > 0 || quality.kbps > 0;
  const bool monitorPart = monitor.mic >= 0 || monitor.spk >= 0 || monitor.key > 0 || qualityPart;
  const bool encoderPart = encoder.kbps > 0 || encoder.mode > 0 || encoder.keyFrame > 0 || encoder.peak > 0 ||
                           encoder.priority > 0 || encoder.profile > 0 || monitorPart;
  const bool requestPart = request.edge > 0 || request.fps > 0 || encoderPart;
  auto join = [](std::initializer_list<int32_t> values) {
    std::string text;
    for (const int32_t v : values) {
      if (!text.empty()) text.push_back(',');
      text += std::to_string(v);
    }
    return text;
  };
  std::string display(kReturnPrefix);
  display += guestId;
  if (!requestPart) return display;
  display.push_back(kDisplaySeparator);
  display += join({request.edge, request.fps});
  if (request.shortEdge > 0 || encoderPart) display += "," + std::to_string(request.shortEdge);
  if (!encoderPart) return display;
  display.push_back(kDisplaySeparator);
  display += join({encoder.kbps, encoder.mode, encoder.keyFrame, encoder.peak, encoder.priority, encoder.profile});
  if (!monitorPart) return display;
  display.push_back(kDisplaySeparator);
  display += join({monitor.mic, monitor.spk, monitor.revision, monitor.key});
  if (!qualityPart) return display;
  display.push_back(kDisplaySeparator);
  display += join({quality.edge, quality.fps, quality.kbps, quality.revision});
  return display;
}

std::optional<ReturnDisplay> ParseReturnDisplay(std::string_view display, std::string_view ownId) {
  // With no own id yet, "__ret__" alone would match every guest's return display.
  if (ownId.empty() || !display.starts_with(kReturnPrefix)) return std::nullopt;
  std::string_view afterPrefix = display.substr(kReturnPrefix.size());
  if (!afterPrefix.starts_with(ownId)) return std::nullopt;
  ReturnDisplay wishes;
  afterPrefix.remove_prefix(ownId.size());
  if (afterPrefix.empty()) return wishes;
  // Own id 12 must not read the display made for 123.
  if (afterPrefix.front() != kDisplaySeparator) return std::nullopt;
  const std::string_view rest = afterPrefix.substr(1);

  std::array<int32_t, 3> request{};
  // The scan stops at the next separator because that is not a comma, so numbers of the encoder
  // part are never taken for the request.
  if (ScanInts(rest, request) > 0) wishes.request = {request[0], request[1], request[2]};

  if (const std::string_view part = field(rest, 1); !part.empty()) {
    std::array<int32_t, 6> v{};
    // The count is not needed here: values that did not convert stay 0, and bounding keeps 0 as it
    // is.
    ScanInts(part, v);
    wishes.encoder = BoundEncoderWish({v[0], v[1], v[2], v[3], v[4], v[5]});
  }
  if (const std::string_view part = field(rest, 2); !part.empty()) {
    // The defaults for microphone and speakers are -1, because 0 would be read as a wish to switch
    // them off.
    std::array<int32_t, 4> v{-1, -1, 0, 0};
    if (ScanInts(part, v) > 0) wishes.monitor = {Sign(v[0]), Sign(v[1]), v[2], v[3]};
  }
  if (const std::string_view part = field(rest, 3); !part.empty()) {
    std::array<int32_t, 4> v{};
    if (ScanInts(part, v) > 0) wishes.quality = BoundQualityWish({v[0], v[1], v[2], v[3]});
  }
  return wishes;
}

// Only the prefix, the id and the byte after them decide the role, so a display with unreadable
// numbers is still recognised. Return displays made for other guests come out as `other`, the same
// as guest displays.
FeedRole ClassifyFeed(std::string_view display, std::string_view ownId) {
  if (ParseProgramDisplay(display)) return FeedRole::program;
  if (ParseReturnDisplay(display, ownId)) return FeedRole::ownReturn;
  return FeedRole::other;
}

}  // namespace brevanta
