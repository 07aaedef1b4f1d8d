#pragma once
// An ICE candidate: the "candidate:" attribute of SDP and trickle, with the mid of its section.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevanta::rtc {

class Candidate {
 public:
  enum class Type { Unknown, Host, ServerReflexive, PeerReflexive, Relayed };
  enum class TransportType { Unknown, Udp, TcpActive, TcpPassive, TcpSo, TcpUnknown };

  struct Fields {
    std::string foundation;
    int component = 1;
    TransportType transport = TransportType::Udp;
    uint32_t priority = 0;
    std::string address;
    uint16_t port = 0;
    Type type = Type::Host;
    std::string relatedAddress;  // empty: none
    uint16_t relatedPort = 0;
  };

  // Accepts "a=candidate:…", "candidate:…" or the bare attribute value.
  // Throws std::invalid_argument on text that is not a candidate (callers report the refusal).
  explicit Candidate(std::string_view text, std::string mid = "");
  Candidate(const Fields& fields, std::string mid);

  // The same parse without throwing.
  static std::optional<Candidate> parse(std::string_view text, std::string mid = "");

  const std::string& mid() const { return mid_; }
  void setMid(std::string mid) { mid_ = std::move(mid); }

  std::string candidate() const;  // "candidate:…"
  operator std::string() const;   // "a=candidate:…"

  const Fields& fields() const { return fields_; }
  const std::string& foundation() const { return fields_.foundation; }
  int component() const { return fields_.component; }
  TransportType transportType() const { return fields_.transport; }
  uint32_t priority() const { return fields_.priority; }
  const std::string& address() const { return fields_.address; }
  uint16_t port() const { return fields_.port; }
  Type type() const { return fields_.type; }

  bool operator==(const Candidate& other) const;

 private:
  Candidate() = default;

  Fields fields_;
  std::string extensions_;  // text after the known fields, kept as received
  std::string mid_;
};

}  // namespace brevanta::rtc
