/*
 * Reads ICE candidate lines into fields and writes them back as text. parse() checks the eight
 * fixed tokens first and then goes through the name and value pairs behind them, keeping unknown
 * pairs as plain text. The throwing constructor is built on parse(), while output and comparison
 * both go through candidate().
 */
#include "rtc/candidate.h"

#include <stdexcept>
#include <vector>

#include "rtc/text.h"

namespace brevanta::rtc {

namespace {

constexpr size_t kMaxFoundation = 32;

std::string_view transportName(Candidate::TransportType transport) {
  switch (transport) {
    case Candidate::TransportType::Udp: return "udp";
    // A candidate built from fields without a transport is written as UDP.
    case Candidate::TransportType::Unknown: return "udp";
    default: return "tcp";
  }
}

std::string_view tcpTypeName(Candidate::TransportType transport) {
  switch (transport) {
    case Candidate::TransportType::TcpActive: return "active";
    case Candidate::TransportType::TcpPassive: return "passive";
    case Candidate::TransportType::TcpSo: return "so";
    // Empty for UDP and for TCP of unknown kind; candidate() then leaves out the tcptype
    // attribute.
    default: return "";
  }
}

std::string_view typeName(Candidate::Type type) {
  switch (type) {
    case Candidate::Type::ServerReflexive: return "srflx";
    case Candidate::Type::PeerReflexive: return "prflx";
    case Candidate::Type::Relayed: return "relay";
    default: return "host";
  }
}

std::optional<Candidate::Type> parseType(std::string_view text) {
  if (text == "host") return Candidate::Type::Host;
  if (text == "srflx") return Candidate::Type::ServerReflexive;
  if (text == "prflx") return Candidate::Type::PeerReflexive;
  if (text == "relay") return Candidate::Type::Relayed;
  return std::nullopt;
}

}  // namespace

std::optional<Candidate> Candidate::parse(std::string_view text, std::string mid) {
  text = trim(text);
  // Both prefixes are optional, so a full SDP line, a bare "candidate:" value and the tokens alone
  // are all accepted.
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);

  std::vector<std::string_view> tokens = splitWords(text);
  // The fixed part is foundation, component, transport, priority, address, port, "typ" and the
  // type, so "typ" must be token 6 and the type token 7.
  if (tokens.size() < 8 || tokens[6] != "typ") return std::nullopt;

  Candidate c;
  Fields& f = c.fields_;
  if (tokens[0].empty() || tokens[0].size() > kMaxFoundation) return std::nullopt;
  f.foundation = std::string(tokens[0]);
  auto component = parseUnsigned<uint32_t>(tokens[1]);
  auto priority = parseUnsigned<uint32_t>(tokens[3]);
  auto port = parseUnsigned<uint16_t>(tokens[5]);
  auto type = parseType(tokens[7]);
  // Each number is an optional, empty when its token does not parse, and is dereferenced only
  // after this check. Components run from 1 to 256.
  if (!component || *component < 1 || *component > 256 || !priority || !port || !type ||
      tokens[4].empty()) {
    return std::nullopt;
  }
  f.component = static_cast<int>(*component);
  f.priority = *priority;
  f.address = std::string(tokens[4]);
  f.port = *port;
  f.type = *type;

  const std::string transport = toLower(tokens[2]);
  if (transport == "udp") {
    f.transport = TransportType::Udp;
  } else if (transport == "tcp") {
    // The kind of TCP candidate comes later, if at all, in the tcptype attribute.
    f.transport = TransportType::TcpUnknown;
  } else {
    return std::nullopt;
  }

  std::string extensions;
  // Steps over pairs from token 8 on. A last name without a value gets an empty one and is still
  // kept.
  for (size_t i = 8; i < tokens.size(); i += 2) {
    std::string_view name = tokens[i];
    std::string_view value = i + 1 < tokens.size() ? tokens[i + 1] : std::string_view{};
    if (name == "raddr") {
      f.relatedAddress = std::string(value);
    } else if (name == "rport") {
      auto related = parseUnsigned<uint16_t>(value);
      // A bad related port rejects the whole candidate, whereas an unknown tcptype value below
      // just leaves the kind unknown.
      if (!related) return std::nullopt;
      f.relatedPort = *related;
    } else if (name == "tcptype" && f.transport != TransportType::Udp) {
      if (value == "active") f.transport = TransportType::TcpActive;
      else if (value == "passive") f.transport = TransportType::TcpPassive;
      else if (value == "so") f.transport = TransportType::TcpSo;
    } else {
      // Unknown pairs are joined with single spaces in their original order, so candidate() can
      // write them out again. A tcptype on a UDP candidate lands here too.
      if (!extensions.empty()) extensions += ' ';
      extensions += name;
      if (!value.empty()) {
        extensions += ' ';
        extensions += value;
      }
    }
  }
  c.extensions_ = std::move(extensions);
  c.mid_ = std::move(mid);
  return c;
}

Candidate::Candidate(std::string_view text, std::string mid) {
  auto parsed = parse(text, std::move(mid));
  // The message quotes at most 200 characters, so a huge input does not end up in it whole.
  if (!parsed) throw std::invalid_argument("invalid candidate: " + std::string(text.substr(0, 200)));
  *this = std::move(*parsed);
}

Candidate::Candidate(const Fields& fields, std::string mid) : fields_(fields), mid_(std::move(mid)) {}

std::string Candidate::candidate() const {
  const Fields& f = fields_;
  std::string out = "candidate:" + f.foundation + ' ' + std::to_string(f.component) + ' ' +
                    std::string(transportName(f.transport)) + ' ' + std::to_string(f.priority) + ' ' +
                    f.address + ' ' + std::to_string(f.port) + " typ " + std::string(typeName(f.type));
  // The related port is written only together with an address, so a port on its own is lost in the
  // text.
  if (!f.relatedAddress.empty()) {
    out += " raddr " + f.relatedAddress + " rport " + std::to_string(f.relatedPort);
  }
  if (auto tcpType = tcpTypeName(f.transport); !tcpType.empty()) {
    out += " tcptype ";
    out += tcpType;
  }
  if (!extensions_.empty()) out += ' ' + extensions_;
  return out;
}

Candidate::operator std::string() const { return "a=" + candidate(); }

// Compares the written form, so differences that the text does not show do not count: an Unknown
// transport equals Udp, since both are written as "udp".
bool Candidate::operator==(const Candidate& other) const {
  return candidate() == other.candidate() && mid_ == other.mid_;
}

}  // namespace brevanta::rtc
