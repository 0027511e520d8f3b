#pragma once
// The one outbound client of the Kelvo API: statistics, job submission, job status. Nothing is
// retried or cached. A job submission is one HTTP exchange under the caller's scope. The two
// reads are shared: callers asking for the statistics, or for the status of the same job, while
// such an exchange is in flight wait for it and each gets its outcome, as if each had made it
// (see base/shared_call.h); the exchange ends when it has its answer or when its last caller has
// left, and nothing of it is kept.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/scope.h"
#include "base/shared_call.h"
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

  struct SharingFigures {
    base::SharedCallFigures statistics, jobStatus;
  };
  SharingFigures Sharing() const;

 private:
  auto statsCall() const;
  auto statusCall(std::string jobID) const;
  base::Task<base::Result<std::vector<ModelStatus>>> fetchModelStats(const base::Scope& scope) const;
  base::Task<base::Result<JobStatusResponse>> fetchJobStatus(const base::Scope& scope,
                                                             const std::string& jobID) const;

  std::string baseURL;
  std::shared_ptr<const net::http::Client> httpClient;
  std::string clientAgent;
  // The status request carries no key of the caller's: everything that can make two status
  // requests differ is the job id, so that is what they are shared by.
  base::SharedCalls<int, base::Result<std::vector<ModelStatus>>> statsCalls;
  base::SharedCalls<std::string, base::Result<JobStatusResponse>> statusCalls;
};

// A client with its own HTTP client limited to 30 seconds per exchange.
std::shared_ptr<const Client> NewClient(std::string baseURL, std::string clientAgent);

}  // namespace kelvo
