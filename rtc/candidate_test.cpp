/*
 * Pins down how ICE candidate text is read, refused and written back. Accepted lines go through
 * the throwing constructor, are compared field by field, then printed and parsed again to show
 * that nothing is lost on the way. Malformed lines go through both the constructor and the
 * non-throwing parse, so the two must agree on what they refuse. A last case starts from fields
 * instead of text and reads its own output back.
 */
#include "rtc/candidate.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace brevanta::rtc {
namespace {

// The second row's foundation is exactly 32 characters, the longest allowed given the 33-character
// refusal below, and its upper-case UDP comes back in lower case. Trailing text with no field of
// its own, such as generation 0, must survive unchanged.
TEST(Candidate, ParsesTheForms) {
  struct Case {
    const char* text;
    Candidate::Type type;
    Candidate::TransportType transport;
    const char* address;
    uint16_t port;
    const char* written;  // "a=candidate:…" text form
  } cases[] = {
      {"candidate:1 1 udp 2015363327 10.99.0.1 20288 typ host", Candidate::Type::Host,
       Candidate::TransportType::Udp, "10.99.0.1", 20288,
       "a=candidate:1 1 udp 2015363327 10.99.0.1 20288 typ host"},
      {"a=candidate:f957a2332b1715da3b0ef8ba684454eb 1 UDP 2130706431 10.99.0.2 60245 typ host",
       Candidate::Type::Host, Candidate::TransportType::Udp, "10.99.0.2", 60245,
       "a=candidate:f957a2332b1715da3b0ef8ba684454eb 1 udp 2130706431 10.99.0.2 60245 typ host"},
      {"candidate:7 1 udp 1677729535 203.0.113.9 40000 typ srflx raddr 10.0.0.2 rport 5000 generation 0",
       Candidate::Type::ServerReflexive, Candidate::TransportType::Udp, "203.0.113.9", 40000,
       "a=candidate:7 1 udp 1677729535 203.0.113.9 40000 typ srflx raddr 10.0.0.2 rport 5000 generation 0"},
      {"candidate:9 1 tcp 1518280447 10.99.0.1 9 typ relay tcptype active", Candidate::Type::Relayed,
       Candidate::TransportType::TcpActive, "10.99.0.1", 9,
       "a=candidate:9 1 tcp 1518280447 10.99.0.1 9 typ relay tcptype active"},
  };
  for (const auto& c : cases) {
    Candidate candidate(c.text, "video");
    EXPECT_EQ(candidate.type(), c.type) << c.text;
    EXPECT_EQ(candidate.transportType(), c.transport) << c.text;
    EXPECT_EQ(candidate.address(), c.address);
    EXPECT_EQ(candidate.port(), c.port);
    EXPECT_EQ(candidate.mid(), "video");
    EXPECT_EQ(std::string(candidate), c.written);
    // The mid is passed in again because the written text does not carry it.
    EXPECT_EQ(Candidate(std::string(candidate), "video"), candidate);
  }
}

// 70000 is above 65535, the most a 16-bit port can hold, and 99999999999 is above 4294967295, the
// most a 32-bit priority can hold.
TEST(Candidate, RefusesMalformedText) {
  for (const char* text : {
           "", "candidate:", "candidate:1 1 udp 1 10.0.0.1 5000 host",    // no "typ"
           "candidate:1 1 udp 1 10.0.0.1 70000 typ host",                  // port out of range
           "candidate:1 0 udp 1 10.0.0.1 5000 typ host",                   // component 0
           "candidate:1 1 udp 99999999999 10.0.0.1 5000 typ host",         // priority beyond 32 bits
           "candidate:1 1 sctp 1 10.0.0.1 5000 typ host",                  // transport
           "candidate:1 1 udp 1 10.0.0.1 5000 typ nonsense",               // type
           "candidate:1 1 udp 1 10.0.0.1 5000 typ srflx raddr 1.2.3.4 rport x",
           "candidate:123456789012345678901234567890123 1 udp 1 10.0.0.1 5000 typ host",  // foundation > 32
       }) {
    EXPECT_FALSE(Candidate::parse(text)) << text;
    EXPECT_THROW(Candidate(text, "0"), std::invalid_argument) << text;
  }
}

// Component and transport keep their defaults, so the expected text has "1 udp" after the
// foundation.
TEST(Candidate, BuiltFromFieldsReadsBack) {
  Candidate::Fields fields;
  fields.foundation = "abc";
  fields.priority = 2130706431;
  fields.address = "10.99.0.2";
  fields.port = 4444;
  fields.type = Candidate::Type::ServerReflexive;
  fields.relatedAddress = "10.0.0.1";
  fields.relatedPort = 4000;
  Candidate candidate(fields, "video");
  EXPECT_EQ(candidate.candidate(), "candidate:abc 1 udp 2130706431 10.99.0.2 4444 typ srflx raddr 10.0.0.1 rport 4000");
  auto back = Candidate::parse(std::string(candidate), "video");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fields().relatedPort, 4000);
}

}  // namespace
}  // namespace brevanta::rtc
