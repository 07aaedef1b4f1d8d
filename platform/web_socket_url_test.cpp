/*
 * Checks parseWebSocketUrl with two tables: addresses whose parts are compared one by one, and
 * addresses that must give nothing.
 */
#include "platform/web_socket_url.h"

#include <gtest/gtest.h>

namespace brevanta {
namespace {

TEST(WebSocketUrlTest, SplitsWellFormedAddresses) {
  struct Case {
    const char* address;
    bool secure;
    const char* host;
    const char* port;
    const char* target;
    bool hostIsAddress;
  };
  // Between them the rows cover both default ports, the highest port, an upper-case scheme, a
  // dropped fragment, a query without a path and an IPv6 literal that loses its brackets.
  const Case cases[] = {
      {"ws://127.0.0.1:8188", false, "127.0.0.1", "8188", "/", true},
      {"WSS://gw.example.org/janus?x=1#frag", true, "gw.example.org", "443", "/janus?x=1", false},
      {"ws://gw.example.org?token=a", false, "gw.example.org", "80", "/?token=a", false},
      {"wss://[::1]:9000/ws", true, "::1", "9000", "/ws", true},
      {"ws://localhost:65535/", false, "localhost", "65535", "/", false},
  };
  for (const Case& c : cases) {
    const auto url = parseWebSocketUrl(c.address);
    // Stops the test here, since the checks below dereference the result.
    ASSERT_TRUE(url) << c.address;
    EXPECT_EQ(url->secure, c.secure) << c.address;
    EXPECT_EQ(url->host, c.host) << c.address;
    EXPECT_EQ(url->port, c.port) << c.address;
    EXPECT_EQ(url->target, c.target) << c.address;
    EXPECT_EQ(url->hostIsAddress, c.hostIsAddress) << c.address;
  }
}

TEST(WebSocketUrlTest, RefusesAnythingElse) {
  // Port 65536 is just past the range, and 123456 is too long to be converted at all. "[gw]" has
  // brackets around a name, and the line break would add a header to the request.
  for (const char* address : {"", "http://gw:80/", "ws://", "ws://:80", "ws://gw:0", "ws://gw:65536", "ws://gw:80x",
                              "ws://user@gw/", "ws://[::1/", "ws://[gw]:80", "ws://gw:123456",
                              "ws://g w/", "ws://gw/a b", "ws://gw/\r\nHost: evil", "gw:8188"}) {
    EXPECT_FALSE(parseWebSocketUrl(address)) << address;
  }
}

}  // namespace
}  // namespace brevanta
