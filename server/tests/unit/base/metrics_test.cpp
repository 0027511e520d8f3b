/*
 * Checks base::metrics. Histogram sorts durations into cumulative buckets, whose upper bounds are
 * in seconds, and keeps their sum. Writer renders families, samples and histograms as Prometheus
 * text exposition, escaping label values and help text.
 */
#include "base/metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;

TEST(Metrics, HistogramBucketsAreCumulativeWithInclusiveBounds) {
  base::metrics::Histogram h;
  h.observe(500us);  // exactly on the first bound: counted in it
  h.observe(501us);
  // 2 s is past the 1 bound and within 2.5, so it first appears in index 11.
  h.observe(2s);
  h.observe(31s);  // beyond the last bound: only in +Inf
  const auto s = h.snapshot();
  EXPECT_EQ(s.cumulative[0], 1u);   // le 0.0005
  EXPECT_EQ(s.cumulative[1], 2u);   // le 0.001
  EXPECT_EQ(s.cumulative[10], 2u);  // le 1
  EXPECT_EQ(s.cumulative[11], 3u);  // le 2.5
  EXPECT_EQ(s.cumulative[14], 3u);  // le 30
  EXPECT_EQ(s.cumulative[15], 4u);  // +Inf, the count
  // 500 µs + 501 µs + 2 s + 31 s = 33.001001 s; the observation beyond the last bound still counts
  // in the sum.
  EXPECT_DOUBLE_EQ(s.sumSeconds, 33.001001);
}

TEST(Metrics, WriterEscapesLabelValuesAndHelp) {
  base::metrics::Writer w;
  // Help text escapes backslash and line feed; label values also escape the double quote.
  w.family("x_total", "counter", "a \\ help\nline");
  w.sample("x_total", {{"route", "/a\"b\\c\nd"}, {"status", "200"}}, std::uint64_t{3});
  // An empty label list prints the bare name with no braces.
  w.sample("x_ratio", {}, 0.25);
  EXPECT_EQ(w.text(),
            "# HELP x_total a \\\\ help\\nline\n# TYPE x_total counter\n"
            "x_total{route=\"/a\\\"b\\\\c\\nd\",status=\"200\"} 3\n"
            "x_ratio 0.25\n");
}

TEST(Metrics, HistogramText) {
  base::metrics::Histogram h;
  h.observe(3ms);
  base::metrics::Writer w;
  // The le label is appended after the caller's labels. 3 ms is above 0.0025 and within 0.005, so
  // the cumulative count steps from 0 to 1 at that bound.
  w.histogram("d_seconds", {{"route", "/r"}}, h);
  const std::string& t = w.text();
  EXPECT_NE(t.find("d_seconds_bucket{route=\"/r\",le=\"0.0025\"} 0\n"), std::string::npos) << t;
  EXPECT_NE(t.find("d_seconds_bucket{route=\"/r\",le=\"0.005\"} 1\n"), std::string::npos) << t;
  EXPECT_NE(t.find("d_seconds_bucket{route=\"/r\",le=\"+Inf\"} 1\n"), std::string::npos) << t;
  EXPECT_NE(t.find("d_seconds_sum{route=\"/r\"} 0.003\n"), std::string::npos) << t;
  EXPECT_NE(t.find("d_seconds_count{route=\"/r\"} 1\n"), std::string::npos) << t;
}

}  // namespace
