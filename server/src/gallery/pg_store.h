#pragma once
// The gallery in a PostgreSQL database, shared by every replica of the service.
//
// Every change is answered once its transaction committed; publishes that arrive together share
// one transaction (group commit). Changes that alter the number of
// items (publish, delete) are serialised across replicas by a transaction advisory lock, so the
// cap and the per-type counters stay exact; the counters give page totals without counting rows.
// Each committed change is announced with NOTIFY. At a cap a replica can hold (the default
// 500), every replica keeps the whole gallery in memory, refreshed from those notifications on
// one listening connection whose socket waits on an Asio event loop; reads then never touch the
// database and keep answering through an outage. Above that, reads are indexed queries (job id,
// public/type and wallet indexes, newest first), so a page costs the same with a million items.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "gallery/gallery.h"

namespace gallery {

// Above this cap, a replica reads pages from the database instead of keeping the gallery.
inline constexpr std::int64_t kMemoryItemsLimit = 10000;

struct DatabaseOptions {
  std::string url;  // libpq connection string, URI or key=value form
  std::int64_t maxItems = 500;
  std::int64_t maxPerWallet = 0;  // items one wallet may hold (0: no limit)
  std::string importPath;         // a gallery file imported once into an empty, never-imported table
};

// Connects, creates or upgrades the schema (under an advisory lock, so replicas starting
// together do not race), imports the gallery file when due and starts listening for changes.
// Errors name the cause with the password masked.
base::Result<std::shared_ptr<Gallery>> OpenDatabaseGallery(const DatabaseOptions& options);

}  // namespace gallery
