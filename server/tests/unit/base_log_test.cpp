#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string prefixAt(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

struct Captured {
  std::vector<std::string> lines;
  static void sink(std::string_view line, void* self) {
    static_cast<Captured*>(self)->lines.emplace_back(line);
  }
};

TEST(LogTest, LinesCarryLocalTimePrefixAndOneLineFeed) {
  Captured captured;
  base::log::setSinkForTesting(&Captured::sink, &captured);
  const std::time_t before = std::time(nullptr);
  base::log::line("Gallery store initialized with 3 items");
  base::log::line("already ended\n");
  base::log::print("Warning: failed to fetch model {}: {}", 7, "boom");
  base::log::line("");
  const std::time_t after = std::time(nullptr);
  base::log::setSinkForTesting(nullptr, nullptr);

  ASSERT_EQ(captured.lines.size(), 4u);
  const std::vector<std::string> messages = {"Gallery store initialized with 3 items\n", "already ended\n",
                                             "Warning: failed to fetch model 7: boom\n", "\n"};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string& line = captured.lines[i];
    ASSERT_GE(line.size(), 20u);
    const std::string prefix = line.substr(0, 20);
    EXPECT_TRUE(prefix == prefixAt(before) || prefix == prefixAt(after)) << line;
    EXPECT_EQ(line.substr(20), messages[i]);
  }
}

// Lines longer than a pipe's atomic write size would interleave if two writers raced; each
// line must still arrive whole and in one piece.
TEST(LogTest, ConcurrentLinesToStandardErrorNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int savedErr = ::dup(STDERR_FILENO);
  ASSERT_GE(savedErr, 0);
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  });
  ::dup2(fds[1], STDERR_FILENO);

  constexpr int kThreads = 4, kLines = 40;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string body(20000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) base::log::line("T" + std::to_string(t) + ":" + body);
    });
  }
  for (auto& w : writers) w.join();

  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  // The regex only sees the short head of each line: std::regex recurses per character.
  const std::regex head(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} T([0-9]):)");
  int count = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = received.substr(start, end - start);
    std::smatch m;
    const std::string first = line.substr(0, 23);
    ASSERT_TRUE(std::regex_match(first, m, head)) << line.substr(0, 60);
    const char letter = static_cast<char>('a' + (m[1].str()[0] - '0'));
    EXPECT_EQ(line.substr(23), std::string(20000, letter));
    ++count;
  }
  EXPECT_EQ(start, received.size());
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogDeathTest, FatalWritesTheLineAndExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests may have left threads behind
  EXPECT_EXIT(base::log::fatal("server stopped: listen tcp :4000: bind: address already in use"),
              ::testing::ExitedWithCode(1),
              "^[0-9]+/[0-9]+/[0-9]+ [0-9]+:[0-9]+:[0-9]+ server stopped: listen tcp :4000: bind: address "
              "already in use\n$");
}

}  // namespace
