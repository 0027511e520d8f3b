// Listener errors read like the ones the fatal start-up line prints.

#include <gtest/gtest.h>

#include "net/http/server.h"

namespace net::http {
namespace {

class NullHandler : public Handler {
 public:
  base::Task<void> serve(Request&, Response&) const override { co_return; }
};

TEST(HttpServerListen, AddressErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"4000", "listen tcp: address 4000: missing port in address"},
      {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {"[::1]", "listen tcp: address [::1]: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
      {"127.0.0.1:nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
  };
  NullHandler handler;
  for (const auto& [address, text] : cases) {
    bool listening = false;
    const base::Status st = serve(address, handler, {}, [&](std::uint16_t) { listening = true; });
    ASSERT_FALSE(st.has_value()) << address;
    EXPECT_EQ(st.error().text(), text);
    EXPECT_FALSE(listening);
  }
}

TEST(HttpServerListen, AddressInUse) {
  NullHandler handler;
  Server first(handler, ServerOptions{.ioThreads = 1});
  ASSERT_TRUE(first.start("127.0.0.1:0").has_value());
  const std::string address = "127.0.0.1:" + std::to_string(first.port());
  const base::Status st = serve(address, handler);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "listen tcp " + address + ": bind: address already in use");
}

TEST(HttpServerListen, NamesResolveAndPortZeroPicksOne) {
  NullHandler handler;
  Server server(handler, ServerOptions{.ioThreads = 1});
  ASSERT_TRUE(server.start("localhost:0").has_value());
  EXPECT_NE(server.port(), 0);

  Server v6(handler, ServerOptions{.ioThreads = 1});
  const base::Status st = v6.start("[::1]:0");
  if (!st && st.error().contains("cannot assign requested address")) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_NE(v6.port(), 0);
}

}  // namespace
}  // namespace net::http
