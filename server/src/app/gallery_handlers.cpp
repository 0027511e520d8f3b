// The gallery endpoints: list the public gallery, publish, list one wallet's items, fetch one
// item, delete one's own item.

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/gallery_request.h"
#include "app/metrics.h"
#include "app/respond.h"
#include "auth/session.h"
#include "base/log.h"
#include "base/text.h"
#include "gallery/gallery.h"
#include "gallery/store.h"
#include "json/json.h"

namespace app {

namespace {

constexpr std::int64_t kGalleryPageSize = 25;
constexpr std::int64_t kGalleryMaxPageSize = 100;
constexpr std::int64_t kWalletDefaultLimit = 100;

// The answer when the gallery file could not be written. The change was dropped, so the caller
// may try again; the cause (paths, the disk's state) goes to the log, not to the caller.
constexpr const char* kNotSaved = "the gallery could not be saved";

// Page size: 1 to 100, anything else (absent, malformed, out of range) gives 25.
std::int64_t pageLimit(const std::string& text) {
  std::int64_t v = 0;
  if (text.empty() || !base::text::parseInt64(text, v) || v < 1 || v > kGalleryMaxPageSize)
    return kGalleryPageSize;
  return v;
}

// Offset: absent, malformed or negative gives 0.
std::int64_t pageOffset(const std::string& text) {
  std::int64_t v = 0;
  if (text.empty() || !base::text::parseInt64(text, v) || v < 0) return 0;
  return v;
}

// Wallet listing limit: absent, malformed or below 1 gives 100; no upper bound.
std::int64_t walletLimit(const std::string& text) {
  std::int64_t v = 0;
  if (text.empty() || !base::text::parseInt64(text, v) || v <= 0) return kWalletDefaultLimit;
  return v;
}

// The JSON of a page is mostly the items' cached text; reserving it up front saves regrowing.
std::size_t encodedSize(const std::vector<gallery::ItemRef>& items) {
  std::size_t size = 128;
  for (const auto& ref : items) size += ref->json.size() + 1;
  return size;
}

// The answer to a change the store could not make: 503 when the storage cannot be reached,
// 500 when it could not keep the change.
void writeStoreFailure(Response& w, gallery::WriteResult result) {
  if (result == gallery::WriteResult::Unavailable) return writeError(w, 503, "gallery storage unavailable");
  writeError(w, 500, kNotSaved);
}

// Each field within the item's limits; the error names the first one that is too long.
base::Status checkSizes(const AddToGalleryRequest& r) {
  struct Limit {
    std::string_view key;
    const std::string& value;
    std::size_t max;
  };
  const Limit limits[] = {
      {"jobId", r.JobID, gallery::kMaxIdBytes},
      {"modelId", r.ModelID, gallery::kMaxIdBytes},
      {"modelName", r.ModelName, gallery::kMaxIdBytes},
      {"prompt", r.Prompt, gallery::kMaxPromptBytes},
      {"negativePrompt", r.NegativePrompt, gallery::kMaxPromptBytes},
      {"type", r.Type, gallery::kMaxShortFieldBytes},
      {"walletAddress", r.WalletAddress, gallery::kMaxShortFieldBytes},
  };
  for (const Limit& l : limits) {
    if (l.value.size() > l.max) {
      return base::fail(fmt::format("{} is too long (at most {} bytes)", l.key, l.max));
    }
  }
  return {};
}

}  // namespace

base::Task<void> App::handleListGallery(const Request& r, Response& w, const PathParams&) const {
  const std::string type = r.query("type");
  const std::int64_t limit = pageLimit(r.query("limit")), offset = pageOffset(r.query("offset"));
  auto page = co_await readGallery([&] { return galleryStore->List(type, limit, offset); });
  if (!page) co_return writeError(w, 503, "gallery storage unavailable");
  w.body.reserve(encodedSize(page->Items));
  writeJSON(w, 200, *page);
}

base::Task<void> App::handleAddToGallery(const Request& r, Response& w, const PathParams&) const {
  // With signed writes the item's wallet is the signed-in one, whatever the body says.
  std::optional<auth::Session> session;
  if (signedWrites && !(session = requireSession(r, w))) co_return;
  AddToGalleryRequest req;
  if (auto st = json::decode(r.body, req, json::Ending::IgnoreRest); !st) {
    writeError(w, 400, st.error());
    co_return;
  }
  if (req.JobID.empty() || req.Prompt.empty()) {
    writeError(w, 400, "jobId and prompt are required");
    co_return;
  }
  if (auto st = checkSizes(req); !st) {
    writeError(w, 400, st.error());
    co_return;
  }
  if (session) {
    if (!req.WalletAddress.empty() &&
        base::text::toLower(req.WalletAddress) != base::text::toLower(session->address)) {
      writeError(w, 403, "walletAddress is not the signed-in wallet");
      co_return;
    }
    req.WalletAddress = session->address;
  }
  const bool isPublic = req.IsPublic;
  std::string logLine = "Gallery: added job " + req.JobID + " (model=" + req.ModelName +
                        ", type=" + req.Type + ", wallet=" + req.WalletAddress +
                        ", public=" + base::text::goBool(isPublic) + ")";
  gallery::GalleryItem item;
  item.JobID = std::move(req.JobID);
  item.ModelID = std::move(req.ModelID);
  item.ModelName = std::move(req.ModelName);
  item.Prompt = std::move(req.Prompt);
  item.NegativePrompt = std::move(req.NegativePrompt);
  item.Type = std::move(req.Type);
  item.IsNSFW = req.IsNSFW;
  item.IsPublic = isPublic;
  item.WalletAddress = std::move(req.WalletAddress);
  // The change waits for the disk or the database, on the blocking pool.
  const gallery::WriteResult done =
      co_await base::offload([&] { return galleryStore->Add(std::move(item)); });
  if (done == gallery::WriteResult::ShareFull) {
    if (metrics) metrics->shareRefusals.add();
    co_return writeError(w, 403,
                         fmt::format("the wallet already holds its share of the gallery ({} items)",
                                     cfg.GalleryMaxItemsPerWallet));
  }
  if (done != gallery::WriteResult::Ok) co_return writeStoreFailure(w, done);
  base::log::line(logLine);

  json::Object body;
  body.set("success", true).set("message", "Added to gallery");
  writeJSON(w, 200, body);
}

base::Task<void> App::handleListByWallet(const Request& r, Response& w, const PathParams& p) const {
  const std::string_view wallet = p.get("wallet");
  if (wallet.empty()) {
    writeError(w, 400, "wallet address is required");
    co_return;
  }
  const std::int64_t limit = walletLimit(r.query("limit"));
  bool showPrivate = true;  // with signed writes, private items are listed to their owner only
  if (signedWrites) {
    const std::optional<auth::Session> viewer = viewerSession(r);
    showPrivate = viewer && base::text::toLower(wallet) == base::text::toLower(viewer->address);
  }
  const std::int64_t wanted = showPrivate ? limit : std::numeric_limits<std::int64_t>::max();
  auto listed = co_await readGallery([&] { return galleryStore->ListByWallet(wallet, wanted); });
  if (!listed) co_return writeError(w, 503, "gallery storage unavailable");
  std::vector<gallery::ItemRef> items;
  if (showPrivate) {
    items = std::move(*listed);
  } else {
    for (gallery::ItemRef& ref : *listed) {
      if (static_cast<std::int64_t>(items.size()) == limit) break;
      if (ref->item.IsPublic) items.push_back(std::move(ref));
    }
  }
  json::Object body;
  body.set("items", items).set("count", static_cast<std::int64_t>(items.size())).set("wallet", wallet);
  w.body.reserve(encodedSize(items) + wallet.size());
  writeJSON(w, 200, body);
}

base::Task<void> App::handleGetGalleryItem(const Request& r, Response& w, const PathParams& p) const {
  const std::string_view id = p.get("id");
  if (id.empty()) {
    writeError(w, 400, "job ID is required");
    co_return;
  }
  auto found = co_await readGallery([&] { return galleryStore->Get(id); });
  if (!found) co_return writeError(w, 503, "gallery storage unavailable");
  const gallery::ItemRef item = std::move(*found);
  // With signed writes a private item exists only for its owner.
  if (!item || !visibleTo(item->item, r)) {
    writeError(w, 404, "gallery item not found");
    co_return;
  }
  w.body.reserve(item->json.size() + 1);
  writeJSON(w, 200, *item);
}

base::Task<void> App::handleDeleteGalleryItem(const Request& r, Response& w, const PathParams& p) const {
  const std::string id(p.get("id"));
  if (id.empty()) {
    writeError(w, 400, "job ID is required");
    co_return;
  }
  std::string requester;
  if (signedWrites) {
    auto session = requireSession(r, w);
    if (!session) co_return;
    requester = base::text::toLower(session->address);
  } else {
    requester = base::text::toLower(base::text::trim(r.header("X-Wallet-Address")));
  }
  if (requester.empty()) {
    writeError(w, 401, "wallet address required - connect your wallet to delete");
    co_return;
  }
  auto found = co_await readGallery([&] { return galleryStore->Get(id); });
  if (!found) co_return writeError(w, 503, "gallery storage unavailable");
  const gallery::ItemRef item = std::move(*found);
  const std::string owner = item ? base::text::toLower(base::text::trim(item->item.WalletAddress)) : "";
  // With signed writes another owner's private item does not exist for the requester: the
  // answer is the one for a missing item, so that a delete cannot tell that it is there.
  if (!item || (signedWrites && !item->item.IsPublic && owner != requester)) {
    writeError(w, 404, "gallery item not found");
    co_return;
  }
  if (owner.empty() && signedWrites) {
    // Nobody can prove to own an item published without a wallet.
    writeError(w, 403, "you can only delete your own gallery items");
    co_return;
  }
  if (owner.empty()) {
    base::log::line("Gallery: deleting legacy item " + id + " with no wallet (requested by " + requester +
                    ")");
  } else if (owner != requester) {
    writeError(w, 403, "you can only delete your own gallery items");
    co_return;
  }
  if (const auto done = co_await base::offload([&] { return galleryStore->Remove(id); });
      done != gallery::WriteResult::Ok) {
    if (done == gallery::WriteResult::NotFound) co_return writeError(w, 500, "failed to remove from gallery");
    co_return writeStoreFailure(w, done);
  }
  base::log::line("Gallery: deleted job " + id + " (model=" + item->item.ModelName +
                  ", type=" + item->item.Type + ", owner=" + item->item.WalletAddress +
                  ", requestedBy=" + requester + ")");

  json::Object body;
  body.set("success", true).set("message", "Removed from gallery").set("jobId", id);
  writeJSON(w, 200, body);
}

}  // namespace app
