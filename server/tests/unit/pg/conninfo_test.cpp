// The password of a database connection string never shows in text meant for a log line, and a
// connection attempt ends at its time limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>

#include "pg/pg.h"

namespace {

struct MaskCase {
  const char* conninfo;
  const char* text;  // what might be logged
  const char* want;
};

TEST(PgConnInfo, MasksThePasswordInEveryForm) {
  const MaskCase cases[] = {
      {"postgresql://app:pa55word@db.internal:5432/gallery",
       "connect to postgresql://app:pa55word@db.internal", "connect to postgresql://app:***@db.internal"},
      // Percent-encoded in the URI: both the encoded and the decoded form are masked.
      {"postgres://app:p%40ss%2Fw@h/db", "url postgres://app:p%40ss%2Fw@h/db said p@ss/w",
       "url postgres://app:***@h/db said ***"},
      {"postgresql://h/db?user=app&password=qwerty77", "postgresql://h/db?user=app&password=qwerty77",
       "postgresql://h/db?user=app&password=***"},
      {"host=h user=app password='s3 cr3t' dbname=g", "host=h user=app password='s3 cr3t' dbname=g",
       "host=h user=app password='***' dbname=g"},
      {"host=h password=abc dbname=g", "host=h password=abc dbname=g", "host=h password=*** dbname=g"},
      // No password: nothing to hide, the text stays as it is.
      {"postgresql://app@h/db", "postgresql://app@h/db", "postgresql://app@h/db"},
      // Not a connection string at all: left alone, and no failure.
      {"this is not = a 'conninfo", "text", "text"},
  };
  for (const MaskCase& c : cases) {
    const pg::ConnInfo info(c.conninfo);
    EXPECT_EQ(info.mask(c.text), c.want) << c.conninfo;
  }
  EXPECT_EQ(pg::ConnInfo("postgresql://u:hunter2@h/d").masked(), "postgresql://u:***@h/d");
}

TEST(PgConnInfo, ConnectFailureNamesTheMaskedStringAndTheCause) {
  // Port 9 on loopback: nothing listens there.
  const pg::ConnInfo info("postgresql://app:Sekr1t-pw@127.0.0.1:9/gallery");
  auto c = pg::Connection::open(info, pg::TimeLimit::of(std::chrono::seconds(5), std::chrono::seconds(5)));
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().text().find("connect to postgresql://app:***@127.0.0.1:9/gallery: "), std::string::npos)
      << c.error().text();
  EXPECT_EQ(c.error().text().find("Sekr1t-pw"), std::string::npos);
}

TEST(PgConnInfo, ConnectToAServerThatNeverAnswersEndsAtTheQuietLimit) {
  // A listening socket nobody serves: the kernel completes the handshake and takes the start-up
  // message, as it does for a server whose processes are stopped, and no answer ever comes.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url =
      "postgresql://app:pw@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/gallery?sslmode=disable";
  const auto quiet = std::chrono::milliseconds(300);
  const auto started = pg::Clock::now();
  auto c = pg::Connection::open(pg::ConnInfo(url), pg::TimeLimit::of(quiet, std::chrono::seconds(30)));
  const auto took = pg::Clock::now() - started;
  ::close(fd);
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().text().find("no answer within the time limit"), std::string::npos) << c.error().text();
  EXPECT_GE(took, quiet);
  EXPECT_LT(took, std::chrono::seconds(20));  // not libpq's own wait, which has no end here
}

}  // namespace
