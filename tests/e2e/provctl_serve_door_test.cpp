// provctl serve's front door as libmicrohttpd's gatekeeper: a request that arrives in
// pieces, or a byte at a time, is still answered once whole; a second request pipelined on
// the same connection is never answered (it would pass the web server without the front
// door's limits); a POST is refused with the dashboard's headers.
#include "serve_e2e.h"

namespace {

using namespace std::chrono_literals;
using provtest::RedisServer;
using serve_e2e::RawClient;
using serve_e2e::Served;

class ProvctlServeDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!redis_.available()) GTEST_SKIP() << redis_.why_unavailable();
    if (!serve_e2e::provctl_has_serve()) GTEST_SKIP() << "this provctl is built without serve";
  }
  RedisServer redis_;
};

TEST_F(ProvctlServeDoor, ARequestInPiecesOrByteByByteIsAnsweredOnceWhole) {
  Served s(redis_.port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  const std::string request =
      "GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
  {
    RawClient c(s.port());
    ASSERT_TRUE(c.connected());
    for (std::size_t at = 0; at < request.size(); at += request.size() / 3 + 1) {
      c.send(request.substr(at, request.size() / 3 + 1));
      EXPECT_TRUE(at + request.size() / 3 + 1 >= request.size() || !c.answered_within(150ms))
          << "answered before the request was whole";
    }
    const auto r = c.reply(5s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "live\n");
  }
  {
    RawClient c(s.port());
    ASSERT_TRUE(c.connected());
    const auto start = std::chrono::steady_clock::now();
    for (const char ch : request) {
      c.send(std::string(1, ch));
      std::this_thread::sleep_for(1ms);
    }
    const auto r = c.reply(5s);
    EXPECT_EQ(r.status, 200) << "after " << (std::chrono::steady_clock::now() - start) / 1ms << " ms";
  }
}

TEST_F(ProvctlServeDoor, ASecondRequestOnTheConnectionIsNotAnswered) {
  Served s(redis_.port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  RawClient c(s.port());
  ASSERT_TRUE(c.connected());
  // The second would be refused at the front door (a target past the limit).
  c.send("GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /" + std::string(3000, 'a') +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto r = c.reply(5s);  // read until the server closes
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_EQ(r.body, "live\n") << "a second answer followed the first";
}

TEST_F(ProvctlServeDoor, OtherMethodsThanGetAreRefusedWithTheSafeHeaders) {
  Served s(redis_.port(), {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(s.started()) << s.process().err_so_far();
  const auto r = serve_e2e::http_raw(
      s.port(),
      "POST /api/summary HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("allow"), "GET, HEAD");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  const auto head =
      serve_e2e::http_raw(s.port(), "HEAD /livez HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

}  // namespace
