#pragma once
// An SDP session description: parsed from text (never throws) and generated back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/candidate.h"

namespace brevanta::rtc {

class Description {
 public:
  enum class Type { Unspec, Offer, Answer, Pranswer, Rollback };
  enum class Role { ActPass, Passive, Active };  // a=setup
  enum class Direction { Unknown, SendOnly, RecvOnly, SendRecv, Inactive };

  struct Fingerprint {
    std::string algorithm;  // lower case, "sha-256"
    std::string value;      // upper-case hex pairs joined by colons
  };

  class Media {
   public:
    struct RtpMap {
      int payloadType = 0;
      std::string format;  // codec name as written: "H264", "opus"
      int clockRate = 0;
      std::string encParams;  // "2" for stereo Opus
      std::vector<std::string> rtcpFbs;
      std::vector<std::string> fmtps;
    };

    Media(std::string type, std::string mid, Direction direction);

    const std::string& type() const { return type_; }  // "video", "audio", ...
    const std::string& mid() const { return mid_; }
    void setMid(std::string mid) { mid_ = std::move(mid); }
    Direction direction() const { return direction_; }
    void setDirection(Direction direction) { direction_ = direction; }
    const std::string& protocol() const { return protocol_; }
    // A section refused by its answer (port 0); it carries no media.
    bool isRemoved() const { return removed_; }
    void markRemoved() { removed_ = true; }
    bool rtcpMux() const { return rtcpMux_; }

    std::vector<int> payloadTypes() const;  // in the order of the m= line
    RtpMap* rtpMap(int payloadType);        // null when the section has none for it
    const RtpMap* rtpMap(int payloadType) const;
    void addRtpMap(RtpMap map);  // replaces one with the same payload type
    void removeRtpMap(int payloadType);

    void addSSRC(uint32_t ssrc, std::optional<std::string> cname,
                 std::optional<std::string> msid = std::nullopt,
                 std::optional<std::string> trackId = std::nullopt);
    std::vector<uint32_t> getSSRCs() const;
    std::optional<std::string> getCNameForSsrc(uint32_t ssrc) const;
    const std::optional<std::string>& msid() const { return msid_; }  // "stream track"

    // Attribute lines this class does not model (extmap, ssrc-group, ...), without "a=".
    const std::vector<std::string>& attributes() const { return attributes_; }
    void addAttribute(std::string attribute) { attributes_.push_back(std::move(attribute)); }
    void clearAttributes() { attributes_.clear(); }

    const std::vector<Candidate>& candidates() const { return candidates_; }
    bool candidatesEnded() const { return candidatesEnded_; }

   private:
    friend class Description;
    friend struct SdpParser;

    struct Ssrc {
      uint32_t ssrc = 0;
      std::optional<std::string> cname;
      std::optional<std::string> msid;
    };

    std::string type_;
    std::string mid_;
    Direction direction_;
    std::string protocol_ = "UDP/TLS/RTP/SAVPF";
    bool removed_ = false;
    bool rtcpMux_ = true;
    std::vector<int> order_;
    std::map<int, RtpMap> rtpMaps_;
    std::vector<Ssrc> ssrcs_;
    std::optional<std::string> msid_;
    std::vector<std::string> attributes_;
    std::vector<Candidate> candidates_;
    bool candidatesEnded_ = false;
  };

  class Video : public Media {
   public:
    explicit Video(std::string mid = "video", Direction direction = Direction::SendOnly);
    // With nack, nack pli and goog-remb feedback.
    void addVideoCodec(int payloadType, std::string codec, std::optional<std::string> fmtp = std::nullopt);
    void addH264Codec(int payloadType,
                      std::optional<std::string> fmtp =
                          "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
    void addH265Codec(int payloadType, std::optional<std::string> fmtp = std::nullopt);
  };

  class Audio : public Media {
   public:
    explicit Audio(std::string mid = "audio", Direction direction = Direction::SendOnly);
    void addAudioCodec(int payloadType, std::string codec, int clockRate, std::string encParams,
                       std::optional<std::string> fmtp = std::nullopt);
    void addOpusCodec(int payloadType, std::optional<std::string> fmtp = "minptime=10;useinbandfec=1");
  };

  // Lenient: unknown lines are kept or skipped, never an exception. An unknown type text is Unspec.
  explicit Description(std::string_view sdp = {}, Type type = Type::Unspec);
  Description(std::string_view sdp, std::string_view typeString);

  Type type() const { return type_; }
  void setType(Type type) { type_ = type; }
  std::string typeString() const { return typeToString(type_); }
  static std::string typeToString(Type type);
  static Type stringToType(std::string_view text);

  Role role() const { return role_; }
  void setRole(Role role) { role_ = role; }
  const std::optional<std::string>& iceUfrag() const { return iceUfrag_; }
  const std::optional<std::string>& icePwd() const { return icePwd_; }
  void setIceCredentials(std::string ufrag, std::string pwd);
  const std::vector<std::string>& iceOptions() const { return iceOptions_; }
  void setIceOptions(std::vector<std::string> options) { iceOptions_ = std::move(options); }
  const std::optional<Fingerprint>& fingerprint() const { return fingerprint_; }  // sha-256 preferred
  void setFingerprint(Fingerprint fingerprint) { fingerprint_ = std::move(fingerprint); }
  const std::vector<std::string>& bundleMids() const { return bundle_; }  // as received

  int mediaCount() const { return static_cast<int>(media_.size()); }
  Media* media(int index);  // null when out of range
  const Media* media(int index) const;
  Media* mediaByMid(std::string_view mid);
  const Media* mediaByMid(std::string_view mid) const;
  int indexOfMid(std::string_view mid) const;  // -1 when absent
  // Appends, or replaces the section with the same mid; returns its index.
  int addMedia(Media media);

  // Every candidate of every section, each carrying its section's mid.
  std::vector<Candidate> candidates() const;
  // Into the section of its mid, else the first section.
  void addCandidate(Candidate candidate);
  bool ended() const;  // every section ended its candidates
  void endCandidates();

  std::string generateSdp(std::string_view eol = "\r\n") const;
  operator std::string() const { return generateSdp(); }

 private:
  friend struct SdpParser;

  Type type_ = Type::Unspec;
  Role role_ = Role::ActPass;
  std::string sessionId_;
  std::optional<std::string> iceUfrag_;
  std::optional<std::string> icePwd_;
  std::vector<std::string> iceOptions_;
  std::optional<Fingerprint> fingerprint_;
  std::vector<std::string> bundle_;
  std::vector<Media> media_;
};

std::string_view directionText(Description::Direction direction);
Description::Direction reciprocal(Description::Direction direction);

}  // namespace brevanta::rtc
