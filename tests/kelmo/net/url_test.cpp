#include "kelmo/net/url.h"

#include <gtest/gtest.h>

namespace kelmo::net {
namespace {

TEST(NetUrl, ParsesWhatTheClientsConnectTo) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* target;
    const char* host_header;
  };
  const Case cases[] = {
      {"http://example.com", "http", "example.com", 80, "/", "example.com"},
      {"HTTPS://Example.com:8443/a/b?x=1&y=%20#frag", "https", "Example.com", 8443,
       "/a/b?x=1&y=%20", "Example.com:8443"},
      {"https://h:443/", "https", "h", 443, "/", "h"},
      {"ws://127.0.0.1:3999/api/v2/workspaces/w/events?client_instance_id=c", "ws", "127.0.0.1",
       3999, "/api/v2/workspaces/w/events?client_instance_id=c", "127.0.0.1:3999"},
      {"wss://[::1]/x", "wss", "::1", 443, "/x", "[::1]"},
      {"http://[::1]:8080", "http", "::1", 8080, "/", "[::1]:8080"},
      {"http://user:secret@host:81/p", "http", "host", 81, "/p", "host:81"},
      {"http://host:/p", "http", "host", 80, "/p", "host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_net_url(c.text);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->host_header(), c.host_header);
  }
}

TEST(NetUrl, RefusesWhatCannotBeConnectedTo) {
  const char* cases[] = {
      "ftp://example.com/",    "example.com",          "/relative",    "http://",
      "http:///path",          "http://h:65536/",      "http://h:0/",  "http://h:8x/",
      "http://ex%41mple.com/", "http://exa mple.com/", "mailto:a@b.c", ""};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto url = parse_net_url(text);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message.rfind("invalid url: ", 0), 0u) << url.error().message;
  }
}

}  // namespace
}  // namespace kelmo::net
