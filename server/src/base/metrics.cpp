#include "base/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <sstream>

#include <fmt/format.h>

namespace base::metrics {

void Histogram::observe(std::chrono::nanoseconds elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)),
                      std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  s.sumSeconds = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

namespace {

void appendValue(std::string& out, double v) {
  if (v == std::numeric_limits<double>::infinity()) {
    out += "+Inf";
  } else if (v == -std::numeric_limits<double>::infinity()) {
    out += "-Inf";
  } else if (v != v) {
    out += "NaN";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// Label values escape backslash, double quote and line feed; help texts backslash and line feed.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

void Writer::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Writer::labels(Labels labels, std::string_view extraName, std::string_view extraValue) {
  if (labels.size() == 0 && extraName.empty()) return;
  out_ += '{';
  bool first = true;
  auto one = [&](std::string_view k, std::string_view v) {
    if (!first) out_ += ',';
    first = false;
    out_ += k;
    out_ += "=\"";
    appendEscaped(out_, v, true);
    out_ += '"';
  };
  for (const auto& [k, v] : labels) one(k, v);
  if (!extraName.empty()) one(extraName, extraValue);
  out_ += '}';
}

void Writer::sample(std::string_view name, Labels l, double value) {
  out_ += name;
  labels(l);
  out_ += ' ';
  appendValue(out_, value);
  out_ += '\n';
}

void Writer::sample(std::string_view name, Labels l, std::uint64_t value) {
  out_ += name;
  labels(l);
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

void Writer::sample(std::string_view name, Labels l, std::int64_t value) {
  out_ += name;
  labels(l);
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

void Writer::histogram(std::string_view name, Labels l, const Histogram& h) {
  const Histogram::Snapshot s = h.snapshot();
  char bound[32];
  for (std::size_t i = 0; i <= Histogram::kBounds.size(); ++i) {
    std::string_view le = "+Inf";
    if (i < Histogram::kBounds.size()) {
      const auto r = fmt::format_to_n(bound, sizeof bound, "{}", Histogram::kBounds[i]);
      le = std::string_view(bound, r.size);
    }
    out_ += name;
    out_ += "_bucket";
    labels(l, "le", le);
    fmt::format_to(std::back_inserter(out_), " {}\n", s.cumulative[i]);
  }
  out_ += name;
  out_ += "_sum";
  labels(l);
  out_ += ' ';
  appendValue(out_, s.sumSeconds);
  out_ += '\n';
  out_ += name;
  out_ += "_count";
  labels(l);
  fmt::format_to(std::back_inserter(out_), " {}\n", s.cumulative.back());
}

void Registry::add(Collector collector) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(collector));
}

std::string Registry::scrape() const {
  Writer w;
  w.text().reserve(std::size_t{16} * 1024);
  std::lock_guard lock(mu_);
  for (const Collector& c : collectors_) c(w);
  return std::move(w.text());
}

namespace {

// The whole of a small /proc file ("" when it cannot be read).
std::string readSmallFile(const char* path) {
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return {};
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Seconds since the epoch at which the system booted, from /proc/stat.
double bootTime() {
  const std::string stat = readSmallFile("/proc/stat");
  const std::size_t at = stat.find("\nbtime ");
  if (at == std::string::npos) return 0;
  return std::strtod(stat.c_str() + at + 7, nullptr);
}

int openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  int n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

}  // namespace

void writeProcessMetrics(Writer& w) {
  // /proc/self/stat: the fields after the command name's closing parenthesis, from field 3.
  const std::string stat = readSmallFile("/proc/self/stat");
  const std::size_t close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close != std::string::npos) {
    std::istringstream in(stat.substr(close + 2));
    for (std::string f; in >> f;) fields.push_back(f);
  }
  auto field = [&](std::size_t number) {  // as numbered in proc(5)
    const std::size_t i = number - 3;
    return i < fields.size() ? std::strtod(fields[i].c_str(), nullptr) : 0.0;
  };
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  static const double pageBytes = static_cast<double>(::sysconf(_SC_PAGESIZE));
  static const double started = bootTime() + field(22) / ticks;

  w.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  w.sample("process_cpu_seconds_total", {}, (field(14) + field(15)) / ticks);
  w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  w.sample("process_resident_memory_bytes", {}, field(24) * pageBytes);
  w.family("process_open_fds", "gauge", "Number of open file descriptors.");
  w.sample("process_open_fds", {}, static_cast<std::int64_t>(openDescriptors()));
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    w.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    w.sample("process_max_fds", {}, static_cast<std::uint64_t>(limit.rlim_cur));
  }
  w.family("process_threads", "gauge", "Number of OS threads in the process.");
  w.sample("process_threads", {}, field(20));
  w.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  w.sample("process_start_time_seconds", {}, started);
}

}  // namespace base::metrics
