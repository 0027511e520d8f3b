#pragma once
// The one outbound client of the Kelvo API: statistics, job submission, job status. Every call
// is exactly one HTTP exchange under the caller's scope; nothing is retried or cached.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/scope.h"
#include "kelvo/types.h"
#include "net/client/client.h"

namespace kelvo {

class Client {
 public:
  // baseURL is used unchanged (no slash added or removed); call paths are appended to it.
  Client(std::string baseURL, std::string clientAgent, std::shared_ptr<const net::http::Client> httpClient);

  // Each call is awaited on the caller's event loop; the arguments must live until it is over.
  base::Task<base::Result<std::vector<ModelStatus>>> FetchModelStats(const base::Scope& scope) const;
  base::Task<base::Result<CreateJobResponse>> CreateJob(const base::Scope& scope, CreateJobPayload payload,
                                                        const std::string& apiKey,
                                                        const std::string& clientHeader) const;
  base::Task<base::Result<JobStatusResponse>> JobStatus(const base::Scope& scope,
                                                        const std::string& jobID) const;

 private:
  std::string baseURL;
  std::shared_ptr<const net::http::Client> httpClient;
  std::string clientAgent;
};

// A client with its own HTTP client limited to 30 seconds per exchange.
std::shared_ptr<const Client> NewClient(std::string baseURL, std::string clientAgent);

}  // namespace kelvo
