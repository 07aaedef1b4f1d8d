/*
 * Turns SDP text into a Description and writes one back as SDP. The constructor cuts the text into
 * lines and hands them to SdpParser, whose section pointer decides which media section an
 * attribute belongs to; finish() must run after the last line, because a section's mid may follow
 * its candidates. ICE and DTLS values are held once per description, and generateSdp repeats them
 * in each section that is not removed. Sections can also be built in code through Media, Video and
 * Audio and stored with addMedia.
 */
#include "rtc/description.h"

#include <algorithm>

#include "platform/random.h"
#include "rtc/text.h"

namespace brevanta::rtc {

namespace {

// A session description from the network is bounded: beyond these counts the rest is ignored.
constexpr size_t kMaxSections = 32;
// This limit and those below it are applied while parsing; the add methods used by code do not
// check them.
constexpr size_t kMaxCandidatesPerSection = 64;
constexpr size_t kMaxSsrcsPerSection = 64;
constexpr size_t kMaxAttributesPerSection = 256;
constexpr size_t kMaxListPerPayloadType = 32;
// RTP carries the payload type in seven bits, so 127 is the highest value.
constexpr int kMaxPayloadType = 127;

// The mask clears the top two bits, which keeps the number below 2^62 and so within a signed
// 64-bit integer for readers that use one.
std::string randomSessionId() { return std::to_string(randomUint64() & 0x3fffffffffffffffULL); }

// Gives nullopt for text that is not a number and for values above 127, so "96" is accepted and
// "300" is not.
std::optional<int> parsePayloadType(std::string_view text) {
  auto pt = parseUnsigned<unsigned>(text);
  if (!pt || *pt > static_cast<unsigned>(kMaxPayloadType)) return std::nullopt;
  return static_cast<int>(*pt);
}

// "name:value" → (name, value); a flag attribute has an empty value.
std::pair<std::string_view, std::string_view> splitAttribute(std::string_view attribute) {
  // Splits at the first colon, so a value may hold colons itself. Both results are views into the
  // argument and live no longer than its text.
  size_t colon = attribute.find(':');
  if (colon == std::string_view::npos) return {attribute, {}};
  return {attribute.substr(0, colon), trim(attribute.substr(colon + 1))};
}

// "<pt> <rest>" → (pt, rest)
std::optional<std::pair<int, std::string_view>> splitPayloadType(std::string_view value) {
  // A payload type with nothing after it, such as "96", has no separator and is refused.
  size_t space = value.find_first_of(" \t");
  if (space == std::string_view::npos) return std::nullopt;
  auto pt = parsePayloadType(value.substr(0, space));
  if (!pt) return std::nullopt;
  return std::make_pair(*pt, trim(value.substr(space + 1)));
}

// Changes just the letters a to f, so digits and colons pass through: "ab:0c" becomes "AB:0C".
std::string upperHex(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// Unknown gives an empty text, which generateSdp takes as a sign to write no direction line.
std::string_view directionText(Description::Direction direction) {
  switch (direction) {
    case Description::Direction::SendOnly: return "sendonly";
    case Description::Direction::RecvOnly: return "recvonly";
    case Description::Direction::SendRecv: return "sendrecv";
    case Description::Direction::Inactive: return "inactive";
    default: return "";
  }
}

// The direction seen from the other peer. SendRecv and Inactive are their own mirror, and Unknown
// stays Unknown.
Description::Direction reciprocal(Description::Direction direction) {
  switch (direction) {
    case Description::Direction::SendOnly: return Description::Direction::RecvOnly;
    case Description::Direction::RecvOnly: return Description::Direction::SendOnly;
    default: return direction;
  }
}

// ---- Media ----

Description::Media::Media(std::string type, std::string mid, Direction direction)
    : type_(std::move(type)), mid_(std::move(mid)), direction_(direction) {}

// May list payload types that have no RtpMap, for example when the m= line names one without an
// rtpmap line, so check rtpMap() for null.
std::vector<int> Description::Media::payloadTypes() const { return order_; }

// The pointer refers to a map node: adding other payload types leaves it valid, removing this one
// does not.
Description::Media::RtpMap* Description::Media::rtpMap(int payloadType) {
  auto it = rtpMaps_.find(payloadType);
  return it == rtpMaps_.end() ? nullptr : &it->second;
}

const Description::Media::RtpMap* Description::Media::rtpMap(int payloadType) const {
  auto it = rtpMaps_.find(payloadType);
  return it == rtpMaps_.end() ? nullptr : &it->second;
}

void Description::Media::addRtpMap(RtpMap map) {
  int pt = map.payloadType;
  // order_ decides the order on the m= line. A payload type already listed keeps its place when
  // its map is replaced.
  if (std::find(order_.begin(), order_.end(), pt) == order_.end()) order_.push_back(pt);
  rtpMaps_[pt] = std::move(map);
}

void Description::Media::removeRtpMap(int payloadType) {
  // The list and the map must both drop the payload type, or generateSdp would still name it on
  // the m= line.
  std::erase(order_, payloadType);
  rtpMaps_.erase(payloadType);
}

// Adds an SSRC or replaces the whole entry of a known one, including its cname; passing nullopt
// therefore clears the earlier value.
void Description::Media::addSSRC(uint32_t ssrc, std::optional<std::string> cname,
                                 std::optional<std::string> msid, std::optional<std::string> trackId) {
  Ssrc entry{ssrc, std::move(cname), std::nullopt};
  if (msid) {
    // Without a track id the stream id is used twice: "cam" becomes "cam cam".
    entry.msid = *msid + " " + trackId.value_or(*msid);
    // The section's own msid follows the latest SSRC added with one.
    msid_ = entry.msid;
  }
  auto it = std::find_if(ssrcs_.begin(), ssrcs_.end(), [&](const Ssrc& s) { return s.ssrc == ssrc; });
  if (it != ssrcs_.end()) {
    *it = std::move(entry);
  } else {
    ssrcs_.push_back(std::move(entry));
  }
}

std::vector<uint32_t> Description::Media::getSSRCs() const {
  std::vector<uint32_t> out;
  for (const auto& s : ssrcs_) out.push_back(s.ssrc);
  return out;
}

// nullopt can mean either an unknown SSRC or a known one without a cname.
std::optional<std::string> Description::Media::getCNameForSsrc(uint32_t ssrc) const {
  for (const auto& s : ssrcs_) {
    if (s.ssrc == ssrc) return s.cname;
  }
  return std::nullopt;
}

Description::Video::Video(std::string mid, Direction direction) : Media("video", std::move(mid), direction) {}

void Description::Video::addVideoCodec(int payloadType, std::string codec, std::optional<std::string> fmtp) {
  RtpMap map;
  map.payloadType = payloadType;
  map.format = std::move(codec);
  // Video codecs use a 90 kHz RTP clock whatever the frame rate.
  map.clockRate = 90000;
  map.rtcpFbs = {"nack", "nack pli", "goog-remb"};
  // With nullopt the list stays empty and no fmtp line is written for this codec.
  if (fmtp) map.fmtps.push_back(std::move(*fmtp));
  addRtpMap(std::move(map));
}

void Description::Video::addH264Codec(int payloadType, std::optional<std::string> fmtp) {
  addVideoCodec(payloadType, "H264", std::move(fmtp));
}

void Description::Video::addH265Codec(int payloadType, std::optional<std::string> fmtp) {
  addVideoCodec(payloadType, "H265", std::move(fmtp));
}

Description::Audio::Audio(std::string mid, Direction direction) : Media("audio", std::move(mid), direction) {}

// An empty encParams leaves the last part off the rtpmap, giving "name/rate" instead of
// "name/rate/params".
void Description::Audio::addAudioCodec(int payloadType, std::string codec, int clockRate, std::string encParams,
                                       std::optional<std::string> fmtp) {
  RtpMap map;
  map.payloadType = payloadType;
  map.format = std::move(codec);
  map.clockRate = clockRate;
  map.encParams = std::move(encParams);
  if (fmtp) map.fmtps.push_back(std::move(*fmtp));
  addRtpMap(std::move(map));
}

void Description::Audio::addOpusCodec(int payloadType, std::optional<std::string> fmtp) {
  // Opus is signalled as "opus/48000/2" even for mono sound; the real channel use is told through
  // fmtp parameters.
  addAudioCodec(payloadType, "opus", 48000, "2", std::move(fmtp));
}

// ---- Parsing ----

struct SdpParser {
  Description& d;
  // Null until an m= line is accepted, and null again after a refused one. It points into
  // d.media_, so it has to be set anew after each push_back.
  Description::Media* section = nullptr;

  void line(std::string_view text) {
    // Requires the "x=" form. Types other than o, m and a are skipped, so the connection and
    // timing lines are not stored.
    if (text.size() < 2 || text[1] != '=') return;
    std::string_view value = text.substr(2);
    switch (text[0]) {
      case 'o': origin(value); break;
      case 'm': mediaLine(value); break;
      case 'a': attribute(value); break;
      default: break;
    }
  }

  void origin(std::string_view value) {
    auto words = splitWords(value);
    // The session id is the second word. If it is absent or longer than 32 characters, sessionId_
    // stays empty and the constructor draws a random one.
    if (words.size() >= 2 && words[1].size() <= 32) d.sessionId_ = std::string(words[1]);
  }

  void mediaLine(std::string_view value) {
    // Cleared before any check, so that attributes after a refused m= line do not end up in the
    // section before it.
    section = nullptr;
    if (d.media_.size() >= kMaxSections) return;
    auto words = splitWords(value);
    // The kind, port and protocol are required; payload types may be missing.
    if (words.size() < 3) return;
    Description::Media media(std::string(words[0]), "", Description::Direction::Unknown);
    media.protocol_ = std::string(words[2]);
    // Sections built in code default to rtcp-mux, but a parsed one has it just when its a=rtcp-mux
    // line is present.
    media.rtcpMux_ = false;
    if (words[1] == "0") media.removed_ = true;
    for (size_t i = 3; i < words.size(); ++i) {
      auto pt = parsePayloadType(words[i]);
      // Unreadable and repeated payload types are skipped one by one: "300 x 96 96" leaves 96
      // alone.
      if (pt && std::find(media.order_.begin(), media.order_.end(), *pt) == media.order_.end()) {
        media.order_.push_back(*pt);
      }
    }
    d.media_.push_back(std::move(media));
    // Taken after the push_back, which may have moved the sections to new storage.
    section = &d.media_.back();
  }

  // Finds or creates the entry, so rtpmap, fmtp and rtcp-fb lines may come in any order. order_ is
  // left alone: an entry whose payload type is not on the m= line is stored but not written by
  // generateSdp. Needs a current section.
  Description::Media::RtpMap& mapFor(int pt) {
    auto& map = section->rtpMaps_[pt];
    map.payloadType = pt;
    return map;
  }

  void attribute(std::string_view text) {
    auto [name, value] = splitAttribute(trim(text));
    // Runs before the section check because these attributes may stand at session level or inside
    // a section.
    if (transportAttribute(name, value)) return;
    if (!section) {
      if (name == "group") {
        auto words = splitWords(value);
        if (!words.empty() && words[0] == "BUNDLE") {
          d.bundle_.clear();
          // Starts at 1 to step over the word BUNDLE. A later BUNDLE line replaces the mids of an
          // earlier one.
          for (size_t i = 1; i < words.size() && i <= kMaxSections; ++i) d.bundle_.emplace_back(words[i]);
        }
      }
      return;
    }
    if (name == "mid") {
      section->mid_ = std::string(value);
    } else if (name == "sendonly") {
      section->direction_ = Description::Direction::SendOnly;
    } else if (name == "recvonly") {
      section->direction_ = Description::Direction::RecvOnly;
    } else if (name == "sendrecv") {
      section->direction_ = Description::Direction::SendRecv;
    } else if (name == "inactive") {
      section->direction_ = Description::Direction::Inactive;
    } else if (name == "rtcp-mux") {
      section->rtcpMux_ = true;
    } else if (name == "rtpmap") {
      rtpmap(value);
    } else if (name == "fmtp" || name == "rtcp-fb") {
      auto split = splitPayloadType(value);
      if (!split) {
        // A line with no readable payload type, such as "rtcp-fb:* nack", is kept as plain text
        // and written back unchanged.
        keep(text);
        return;
      }
      auto& map = mapFor(split->first);
      auto& list = name == "fmtp" ? map.fmtps : map.rtcpFbs;
      // fmtp and rtcp-fb each have their own count against the limit; entries beyond it are
      // dropped.
      if (list.size() < kMaxListPerPayloadType) list.emplace_back(split->second);
    } else if (name == "ssrc") {
      ssrc(value);
    } else if (name == "msid") {
      section->msid_ = std::string(value);
    } else if (name == "candidate") {
      // Checking the count first means a full section does not even parse further candidates.
      if (section->candidates_.size() < kMaxCandidatesPerSection) {
        if (auto candidate = Candidate::parse(value)) section->candidates_.push_back(std::move(*candidate));
      }
    } else if (name == "end-of-candidates") {
      section->candidatesEnded_ = true;
    } else {
      keep(text);
    }
  }

  // Stores the text without "a=", which generateSdp puts back. Callers must have a current
  // section.
  void keep(std::string_view text) {
    if (section->attributes_.size() < kMaxAttributesPerSection) {
      section->attributes_.emplace_back(trim(text));
    }
  }

  // Attributes of the ICE and DTLS transport; with BUNDLE one value serves every section.
  bool transportAttribute(std::string_view name, std::string_view value) {
    if (name == "ice-ufrag") {
      // The first ufrag, password and non-empty option list win; repeats in later sections are
      // ignored. The setup role below works the other way, with the last line deciding.
      if (!d.iceUfrag_) d.iceUfrag_ = std::string(value);
    } else if (name == "ice-pwd") {
      if (!d.icePwd_) d.icePwd_ = std::string(value);
    } else if (name == "ice-options") {
      if (d.iceOptions_.empty()) {
        for (auto word : splitWords(value)) d.iceOptions_.emplace_back(word);
      }
    } else if (name == "setup") {
      if (value == "active") d.role_ = Description::Role::Active;
      else if (value == "passive") d.role_ = Description::Role::Passive;
      else d.role_ = Description::Role::ActPass;
    } else if (name == "fingerprint") {
      auto words = splitWords(value);
      if (words.size() == 2) {
        Description::Fingerprint fingerprint{toLower(words[0]), upperHex(words[1])};
        // The first fingerprint is taken, and a sha-256 one may replace it if it uses another
        // algorithm. With sha-1, sha-256, sha-256 the second is kept. The lower-cased algorithm
        // makes this comparison independent of the sender's case.
        if (!d.fingerprint_ || (fingerprint.algorithm == "sha-256" && d.fingerprint_->algorithm != "sha-256")) {
          d.fingerprint_ = std::move(fingerprint);
        }
      }
    } else {
      return false;
    }
    // True even when the value was ignored, so that the line is not also kept in attributes_ and
    // written twice.
    return true;
  }

  // Takes "111 opus/48000/2" apart into payload type 111, format "opus", clock 48000 and params
  // "2"; the last part is optional.
  void rtpmap(std::string_view value) {
    auto split = splitPayloadType(value);
    if (!split) return;
    std::string_view encoding = split->second;
    size_t slash = encoding.find('/');
    if (slash == std::string_view::npos || slash == 0) return;
    std::string_view clock = encoding.substr(slash + 1);
    std::string_view params;
    if (size_t second = clock.find('/'); second != std::string_view::npos) {
      params = clock.substr(second + 1);
      clock = clock.substr(0, second);
    }
    auto rate = parseUnsigned<uint32_t>(clock);
    // The upper bound also keeps the cast to int below in range.
    if (!rate || *rate > 10'000'000) return;
    // The entry is created after all checks have passed, so a broken rtpmap leaves no half-filled
    // map behind.
    auto& map = mapFor(split->first);
    map.format = std::string(encoding.substr(0, slash));
    map.clockRate = static_cast<int>(*rate);
    map.encParams = std::string(params);
  }

  // One SSRC is usually described by several lines, so each line updates the entry with that id
  // instead of replacing it.
  void ssrc(std::string_view value) {
    size_t space = value.find_first_of(" \t");
    auto id = parseUnsigned<uint32_t>(value.substr(0, space));
    if (!id) return;
    auto& list = section->ssrcs_;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.ssrc == *id; });
    if (it == list.end()) {
      // The limit stops new SSRCs; lines for those already listed still take effect.
      if (list.size() >= kMaxSsrcsPerSection) return;
      list.push_back({*id, std::nullopt, std::nullopt});
      // push_back may move the list's storage, so the iterator is taken again.
      it = list.end() - 1;
    }
    if (space == std::string_view::npos) return;
    auto [name, attributeValue] = splitAttribute(trim(value.substr(space + 1)));
    if (name == "cname") it->cname = std::string(attributeValue);
    else if (name == "msid") it->msid = std::string(attributeValue);
  }

  void finish() {
    // Stamps each candidate with the mid its section ended up with, wherever the mid line stood.
    for (auto& media : d.media_) {
      for (auto& candidate : media.candidates_) candidate.setMid(media.mid_);
    }
  }
};

Description::Description(std::string_view sdp, Type type) : type_(type) {
  SdpParser parser{*this};
  while (!sdp.empty()) {
    size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    // Accepts both CRLF and bare LF line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    parser.line(line);
    // A last line without a line end has been parsed by now. Going on would compute npos + 1,
    // which wraps to 0, remove nothing and loop forever.
    if (end == std::string_view::npos) break;
    sdp.remove_prefix(end + 1);
  }
  parser.finish();
  // Also covers a description started from empty text. A parsed id is kept, so writing it out
  // again gives the same o= line.
  if (sessionId_.empty()) sessionId_ = randomSessionId();
}

Description::Description(std::string_view sdp, std::string_view typeString)
    : Description(sdp, stringToType(typeString)) {}

std::string Description::typeToString(Type type) {
  switch (type) {
    case Type::Offer: return "offer";
    case Type::Answer: return "answer";
    case Type::Pranswer: return "pranswer";
    case Type::Rollback: return "rollback";
    default: return "";
  }
}

Description::Type Description::stringToType(std::string_view text) {
  if (text == "offer") return Type::Offer;
  if (text == "answer") return Type::Answer;
  if (text == "pranswer") return Type::Pranswer;
  if (text == "rollback") return Type::Rollback;
  return Type::Unspec;
}

void Description::setIceCredentials(std::string ufrag, std::string pwd) {
  iceUfrag_ = std::move(ufrag);
  icePwd_ = std::move(pwd);
}

// The pointer refers into media_, so a later addMedia that appends may leave it dangling.
Description::Media* Description::media(int index) {
  return index >= 0 && index < mediaCount() ? &media_[static_cast<size_t>(index)] : nullptr;
}

const Description::Media* Description::media(int index) const {
  return index >= 0 && index < mediaCount() ? &media_[static_cast<size_t>(index)] : nullptr;
}

int Description::indexOfMid(std::string_view mid) const {
  for (size_t i = 0; i < media_.size(); ++i) {
    if (media_[i].mid() == mid) return static_cast<int>(i);
  }
  return -1;
}

// An absent mid gives index -1, which media() turns into null.
Description::Media* Description::mediaByMid(std::string_view mid) { return media(indexOfMid(mid)); }

const Description::Media* Description::mediaByMid(std::string_view mid) const {
  return media(indexOfMid(mid));
}

// Replacement is complete: the old section's candidates, SSRCs and attributes go with it. A Video
// or Audio argument is cut down to its Media part, which loses nothing since they add no fields.
int Description::addMedia(Media media) {
  int index = indexOfMid(media.mid());
  if (index >= 0) {
    media_[static_cast<size_t>(index)] = std::move(media);
    return index;
  }
  media_.push_back(std::move(media));
  return mediaCount() - 1;
}

std::vector<Candidate> Description::candidates() const {
  std::vector<Candidate> out;
  for (const auto& media : media_) {
    out.insert(out.end(), media.candidates_.begin(), media.candidates_.end());
  }
  return out;
}

void Description::addCandidate(Candidate candidate) {
  Media* target = mediaByMid(candidate.mid());
  if (!target) target = media(0);
  if (!target) return;
  // The mid is rewritten because the candidate may have fallen back to the first section. With no
  // sections at all it was dropped above.
  candidate.setMid(target->mid());
  target->candidates_.push_back(std::move(candidate));
}

bool Description::ended() const {
  // all_of is true for an empty range, so a description without sections needs this check to count
  // as not ended.
  return !media_.empty() &&
         std::all_of(media_.begin(), media_.end(), [](const Media& m) { return m.candidatesEnded_; });
}

void Description::endCandidates() {
  for (auto& media : media_) media.candidatesEnded_ = true;
}

// ---- Generation ----

std::string Description::generateSdp(std::string_view eol) const {
  std::string out;
  auto line = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    out.append(a).append(b).append(c).append(eol);
  };

  line("v=0");
  line("o=- ", sessionId_, " 0 IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  std::string bundle;
  for (const auto& media : media_) {
    // The group is built from the current sections, not from the received bundle_. Each mid brings
    // its own leading space, giving "a=group:BUNDLE 0 1".
    if (!media.removed_) bundle += " " + media.mid_;
  }
  if (!bundle.empty()) line("a=group:BUNDLE", bundle);
  line("a=msid-semantic:WMS *");

  std::string options;
  for (const auto& option : iceOptions_) options += (options.empty() ? "" : " ") + option;

  for (const auto& media : media_) {
    std::string formats;
    for (int pt : media.order_) formats += " " + std::to_string(pt);
    // An m= line must name at least one format, even in a section that has none.
    if (formats.empty()) formats = " 0";
    // Port 0 marks a refused section. Port 9 is the customary filler when the real addresses come
    // from ICE candidates.
    line("m=", media.type_, (media.removed_ ? " 0 " : " 9 ") + media.protocol_ + formats);
    line("c=IN IP4 0.0.0.0");
    line("a=mid:", media.mid_);
    if (auto direction = directionText(media.removed_ ? Direction::Inactive : media.direction_);
        !direction.empty()) {
      line("a=", direction);
    }
    // A removed section ends after its mid and direction; transport and codec lines would have no
    // use there.
    if (media.removed_) continue;
    if (media.rtcpMux_) line("a=rtcp-mux");
    if (iceUfrag_) line("a=ice-ufrag:", *iceUfrag_);
    if (icePwd_) line("a=ice-pwd:", *icePwd_);
    if (!options.empty()) line("a=ice-options:", options);
    if (fingerprint_) line("a=fingerprint:", fingerprint_->algorithm + " ", fingerprint_->value);
    line("a=setup:", role_ == Role::Active ? "active" : role_ == Role::Passive ? "passive" : "actpass");
    for (int pt : media.order_) {
      const Media::RtpMap* map = media.rtpMap(pt);
      // A payload type without a map still appears on the m= line above but gets no lines of its
      // own.
      if (!map) continue;
      const std::string prefix = std::to_string(pt) + " ";
      // The format is empty when just fmtp or rtcp-fb lines were seen for this payload type; those
      // are still written.
      if (!map->format.empty()) {
        std::string encoding = map->format + "/" + std::to_string(map->clockRate);
        if (!map->encParams.empty()) encoding += "/" + map->encParams;
        line("a=rtpmap:", prefix, encoding);
      }
      for (const auto& fb : map->rtcpFbs) line("a=rtcp-fb:", prefix, fb);
      for (const auto& fmtp : map->fmtps) line("a=fmtp:", prefix, fmtp);
    }
    for (const auto& attribute : media.attributes_) line("a=", attribute);
    if (media.msid_) line("a=msid:", *media.msid_);
    for (const auto& ssrc : media.ssrcs_) {
      const std::string prefix = "a=ssrc:" + std::to_string(ssrc.ssrc) + " ";
      if (ssrc.cname) line(prefix, "cname:", *ssrc.cname);
      if (ssrc.msid) line(prefix, "msid:", *ssrc.msid);
    }
    // The conversion has to supply the complete line with its "a=", since nothing is put in front
    // of it here.
    for (const auto& candidate : media.candidates_) line(std::string(candidate));
    if (media.candidatesEnded_) line("a=end-of-candidates");
  }
  return out;
}

}  // namespace brevanta::rtc
