// Process entry of the gallery API service: configuration, application, listener.

#include <malloc.h>
#include <sys/resource.h>

#include <csignal>

#include "app/app.h"
#include "base/http_server.h"
#include "base/log.h"
#include "config/config.h"

namespace {

// Many browsers polling means many sockets: allow as many open files as the hard limit permits.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  // A gallery file that outgrows the file size limit (ulimit -f) must make that write fail
  // (EFBIG, logged by the store) rather than end the process.
  std::signal(SIGXFSZ, SIG_IGN);
  raiseOpenFileLimit();

  config::Config cfg = config::Load();
  auto app = app::App::New(cfg);
  if (!app) base::log::fatal("failed to initialise app: " + app.error().text());
  // Loading the gallery parsed the whole file into a document that is gone now: give its pages
  // back rather than keep them for the life of the process.
  malloc_trim(0);

  base::log::line("KELVO gallery API listening on " + cfg.Address);
  std::unique_ptr<base::http::Handler> handler = (*app)->Router();
  base::http::ServerOptions options;
  options.connectionBudgetBytes = static_cast<std::size_t>(cfg.ConnectionBudgetBytes);
  options.descriptorReserve = static_cast<std::size_t>(cfg.DescriptorReserve);
  options.errorLog = [](std::string_view line) { base::log::line(line); };
  base::Status served = base::http::serve(cfg.Address, *handler, options);
  base::log::fatal("server stopped: " + (served ? std::string("listener closed") : served.error().text()));
}
