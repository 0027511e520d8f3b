#pragma once
// Metrics in the Prometheus text exposition format (version 0.0.4).
//
// Counting takes no lock: counters, gauges and histogram buckets are relaxed atomics, so the
// request path never waits on a scrape or on another request. A scrape runs the collectors
// registered at start-up, each of which writes whole families (the # HELP and # TYPE lines,
// then every sample of the family) from the current values.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::metrics {

class Counter {
 public:
  void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  void set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Durations counted in fixed buckets: 0.5 ms to 30 s, then +Inf.
class Histogram {
 public:
  static constexpr std::array<double, 15> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                     0.25,   0.5,   1,      2.5,   5,    10,    30};
  void observe(std::chrono::nanoseconds elapsed);

  struct Snapshot {
    std::array<std::uint64_t, kBounds.size() + 1> cumulative{};  // the last is +Inf, the count
    double sumSeconds = 0;
  };
  Snapshot snapshot() const;

 private:
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> counts_{};
  std::atomic<std::uint64_t> sumNanos_{0};
};

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Builds one exposition text.
class Writer {
 public:
  // Starts a family: `type` is "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, Labels labels, double value);
  void sample(std::string_view name, Labels labels, std::uint64_t value);
  void sample(std::string_view name, Labels labels, std::int64_t value);
  // The _bucket, _sum and _count samples of one labelled histogram.
  void histogram(std::string_view name, Labels labels, const Histogram& h);

  std::string& text() { return out_; }

 private:
  void labels(Labels labels, std::string_view extraName = {}, std::string_view extraValue = {});
  std::string out_;
};

class Registry {
 public:
  using Collector = std::function<void(Writer&)>;
  // At start-up, before scrapes begin to matter; families are written in registration order.
  void add(Collector collector);
  // The whole exposition.
  std::string scrape() const;

 private:
  mutable std::mutex mu_;
  std::vector<Collector> collectors_;
};

// The process_* families: CPU seconds, resident memory, open and maximum descriptors, threads
// and start time, read from /proc.
void writeProcessMetrics(Writer& w);

}  // namespace base::metrics
