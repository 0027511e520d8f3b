// Media links of one gallery item: presigned object-storage links made from its stored generation
// ids, else the links the Kelvo API reports for the job (stored back with the item), else the
// links stored earlier.

#include <chrono>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/metrics.h"
#include "app/respond.h"
#include "base/log.h"
#include "gallery/gallery.h"
#include "gallery/store.h"
#include "json/json.h"
#include "kelvo/client.h"
#include "r2/client.h"

namespace app {

namespace {

constexpr std::chrono::seconds kMediaDeadline{10};

json::Object mediaAnswer(const std::string& jobID, const std::vector<std::string>& urls,
                         const std::string& type, const char* source) {
  json::Object answer;
  answer.set("jobId", jobID).set("mediaUrls", urls).set("type", type).set("source", source);
  return answer;
}

// Presigned links for every stored generation id a link can be made for.
// Signing a link is the one operation on object storage: it is counted as its exchange.
std::vector<std::string> storageLinks(const r2::Client& storage, const base::Scope& scope,
                                      const gallery::GalleryItem& item, ServiceMetrics* metrics) {
  std::vector<std::string> links;
  for (const std::string& generationID : item.GenerationIDs) {
    const auto started = std::chrono::steady_clock::now();
    auto link = storage.GenerateMediaURL(scope, generationID, item.Type);
    if (metrics) {
      metrics->recordExchange(ServiceMetrics::Upstream::objectStorage,
                              link ? ServiceMetrics::Outcome::ok : ServiceMetrics::Outcome::failed,
                              std::chrono::steady_clock::now() - started);
    }
    if (!link) {
      base::log::line("Warning: failed to generate R2 URL for " + generationID + ": " + link.error().text());
      continue;
    }
    links.push_back(std::move(*link));
  }
  return links;
}

// A generation's link: its video, else its image link, else its image reference.
const std::string& generationLink(const kelvo::Generation& g) {
  if (!g.Video.empty()) return g.Video;
  if (!g.ImgURL.empty()) return g.ImgURL;
  return g.Img;
}

}  // namespace

base::Task<void> App::handleGetGalleryMedia(const Request& r, Response& w, const PathParams& p) const {
  const std::string jobID(p.get("id"));
  if (jobID.empty()) co_return writeError(w, 400, "job ID is required");
  auto found = co_await readGallery([&] { return galleryStore->Get(jobID); });
  if (!found) co_return writeError(w, 503, "gallery storage unavailable");
  const gallery::ItemRef stored = std::move(*found);
  if (!stored || !visibleTo(stored->item, r)) co_return writeError(w, 404, "gallery item not found");
  const gallery::GalleryItem& item = stored->item;

  const base::Scope scope = r.scope.withTimeout(kMediaDeadline);
  if (r2Client && !item.GenerationIDs.empty()) {
    std::vector<std::string> links = storageLinks(*r2Client, scope, item, metrics.get());
    if (!links.empty()) co_return writeJSON(w, 200, mediaAnswer(jobID, links, item.Type, "r2"));
  }

  auto status = co_await client->JobStatus(scope, jobID);
  if (!status) {
    base::log::line("Warning: failed to fetch job status for " + jobID + ": " + status.error().text());
    json::Object answer = mediaAnswer(jobID, item.MediaURLs, item.Type, "cache");
    if (item.MediaURLs.empty()) answer.setNull("mediaUrls");
    answer.set("error", "Job may have expired from Kelvo API");
    co_return writeJSON(w, 200, answer);
  }

  std::vector<std::string> links, generationIDs;
  for (const kelvo::Generation& g : status->Generations) {
    if (const std::string& link = generationLink(g); !link.empty()) links.push_back(link);
    if (!g.ID.empty()) generationIDs.push_back(g.ID);
  }
  // Stored for later calls: object storage then answers from the ids, and the links serve as the
  // fall-back once the job has left the Kelvo API. A deleted item simply stores nothing. A
  // store-back that cannot be kept (a failed write, logged by the store; storage out of reach,
  // logged here) is dropped: the caller asked for links, not for a save, and still gets them.
  // Stored within the item's limits, and only when that changes something: a media call that
  // learns nothing new writes nothing.
  if (!links.empty() || !generationIDs.empty()) {
    std::vector<std::string> storedIDs = gallery::boundedList(generationIDs);
    std::vector<std::string> storedLinks = gallery::boundedList(links);
    if (storedIDs != item.GenerationIDs || storedLinks != item.MediaURLs) {
      const gallery::WriteResult stored = co_await base::offload([&] {
        return galleryStore->UpdateGenerations(jobID, std::move(storedIDs), std::move(storedLinks));
      });
      if (stored == gallery::WriteResult::Unavailable)
        base::log::line("Warning: media links of " + jobID + " not stored: gallery storage unavailable");
    }
  }
  writeJSON(w, 200, mediaAnswer(jobID, links, item.Type, "kelvo-api"));
}

}  // namespace app
