// Process entry of the gallery API service: configuration, application, listener, and the
// graceful stop on SIGTERM or SIGINT.

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "app/access_log.h"
#include "app/app.h"
#include "app/metrics.h"
#include "base/log.h"
#include "config/config.h"
#include "net/client/client.h"
#include "net/http/server.h"

namespace {

// Many browsers polling means many sockets: allow as many open files as the hard limit permits.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::string signalName(int sig) {
  return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "signal " + std::to_string(sig);
}

// The stop signals are blocked in every thread (masks are inherited, so this runs before any
// thread starts) and taken by one thread with sigwait: the first asks the server to stop
// gracefully, a second ends the process at once.
sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void watchStopSignals(sigset_t set, net::http::Server& server) {
  std::thread([set, &server] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    server.shutdown();  // returns once the listener is closed
    base::log::line("Received " + signalName(sig) +
                    ": shutting down; requests in flight finish, a second signal stops at once");
    if (sigwait(&set, &sig) != 0) return;
    base::log::line("Received " + signalName(sig) + " while shutting down: stopping at once");
    _exit(1);
  }).detach();
}

void printHelp() {
  std::string text =
      "Usage: gallery-api [--help | --version]\n"
      "Serves the gallery HTTP API. Every setting comes from the environment:\n\n";
  for (const config::Setting& s : config::Settings()) {
    text += "  " + std::string(s.name) + "\n      " + std::string(s.meaning) +
            " (default: " + (s.fallback.empty() ? std::string("empty") : std::string(s.fallback)) + ")\n";
  }
  text +=
      "\nSIGTERM or SIGINT stops gracefully (requests in flight are answered, for at most\n"
      "GALLERY_SHUTDOWN_SECONDS; then they are cut); a second one stops at once.\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Whether the port part of "host:port" asks for any free port ("", "0").
bool anyPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view port = address.substr(colon + 1);
  return port.find_first_not_of('0') == std::string_view::npos;
}

net::http::ServerOptions serverOptions(const config::Config& cfg, app::App& app) {
  net::http::ServerOptions options;
  options.headerTimeout = cfg.HeaderTimeout;
  options.bodyTimeout = cfg.BodyTimeout;
  options.idleTimeout = cfg.IdleTimeout;
  options.writeTimeout = cfg.WriteTimeout;
  options.shutdownTimeout = cfg.ShutdownTimeout;
  options.connectionBudgetBytes = static_cast<std::size_t>(cfg.ConnectionBudgetBytes);
  options.descriptorReserve = static_cast<std::size_t>(cfg.DescriptorReserve);
  options.errorLog = [](std::string_view line) { base::log::line(line); };
  if (app.metrics) options.openConnections = &app.metrics->openConnections;
  if (cfg.AccessLog) {
    options.onAnswered = [](const net::http::Answered& a) { base::log::line(app::accessLogLine(a)); };
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (arg == "--version") {
      std::printf("gallery-api %s\n", GALLERY_VERSION);
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      printHelp();
      return 0;
    }
    std::fprintf(stderr, "gallery-api: unknown argument %s (try --help)\n", argv[1]);
    return 2;
  }
  // Blocks of 256 KiB and more (request bodies, job payloads, large answers) are mapped for
  // themselves and unmapped when freed. Left to itself, glibc raises this threshold to the
  // largest block freed so far, after which 30 MiB job requests are carved from the heap and
  // their pages stay with the process long after the burst: six waves of six such requests
  // left 359 MiB behind at rest, 4 MiB with the threshold fixed (bench/job_memory.py).
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  std::signal(SIGPIPE, SIG_IGN);
  // A gallery file that outgrows the file size limit (ulimit -f) must make that write fail
  // (EFBIG, logged by the store) rather than end the process.
  std::signal(SIGXFSZ, SIG_IGN);
  const sigset_t stopSignals = blockStopSignals();
  raiseOpenFileLimit();

  config::Loaded settings = config::Load();
  for (const std::string& warning : settings.warnings) base::log::line("Warning: " + warning);
  // Every upstream call needs libcurl, which is loaded on first use: a missing library ends the
  // start here rather than failing every later call.
  if (auto curl = net::http::checkOutboundLibrary(); !curl) {
    base::log::fatal("failed to initialise app: " + curl.error().text() + " (install libcurl4)");
  }
  if (!settings.config) base::log::fatal("failed to initialise app: " + settings.config.error().text());
  const config::Config& cfg = *settings.config;
  auto app = app::App::New(cfg);
  if (!app) base::log::fatal("failed to initialise app: " + app.error().text());
  // Loading the gallery parsed the whole file into a document that is gone now: give its pages
  // back rather than keep them for the life of the process.
  malloc_trim(0);

  base::log::line("KELVO gallery API listening on " + cfg.Address);
  std::unique_ptr<net::http::Handler> handler = (*app)->Router();
  net::http::Server server(*handler, serverOptions(cfg, **app));
  if (auto started = server.start(cfg.Address); !started) {
    base::log::fatal("server stopped: " + started.error().text());
  }
  if (anyPort(cfg.Address))
    base::log::print("Listening on port {} (any free port was asked for)", server.port());
  watchStopSignals(stopSignals, server);
  if (auto served = server.wait(); !served) base::log::fatal("server stopped: " + served.error().text());
  // Only a graceful stop ends serving without an error. A gallery change is on disk before its
  // answer goes out; requests cut at the stop's deadline had their handlers come back (a change
  // either made durable or not made), unless some were still running when the wait gave up.
  const net::http::StopReport stop = server.stopReport();
  if (stop.deadlinePassed) {
    base::log::print("Shutdown deadline of {}s passed: connections cut: {}, with a request unfinished: {}",
                     cfg.ShutdownTimeout.count(), stop.connectionsCut, stop.requestsCut);
  }
  if (stop.handlersLeft > 0) {
    base::log::print("Shutdown: {} requests still running after the cut; their changes may not be durable",
                     stop.handlersLeft);
    _exit(1);
  }
  base::log::line("Shutdown complete");
  _exit(0);
}
