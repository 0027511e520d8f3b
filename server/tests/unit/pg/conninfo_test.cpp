// The password of a database connection string never shows in text meant for a log line.

#include <gtest/gtest.h>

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
  auto c = pg::Connection::open(info);
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().text().find("connect to postgresql://app:***@127.0.0.1:9/gallery: "), std::string::npos)
      << c.error().text();
  EXPECT_EQ(c.error().text().find("Sekr1t-pw"), std::string::npos);
}

}  // namespace
