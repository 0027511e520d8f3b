#include <utility>

#include "gallery/gallery.h"

namespace gallery {

namespace {

class FileBacked final : public Gallery {
 public:
  explicit FileBacked(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  WriteResult Add(GalleryItem item) override {
    store_->Add(std::move(item));
    return WriteResult::Ok;
  }
  WriteResult Remove(std::string_view jobID) override {
    return store_->Remove(jobID) ? WriteResult::Ok : WriteResult::NotFound;
  }
  WriteResult UpdateGenerations(std::string_view jobID, std::vector<std::string> generationIDs,
                                std::vector<std::string> mediaURLs) override {
    return store_->UpdateGenerations(jobID, std::move(generationIDs), std::move(mediaURLs))
               ? WriteResult::Ok
               : WriteResult::NotFound;
  }
  base::Result<ListResult> List(std::string_view typeFilter, std::int64_t limit,
                                std::int64_t offset) const override {
    return store_->List(typeFilter, limit, offset);
  }
  base::Result<std::vector<ItemRef>> ListByWallet(std::string_view walletAddress,
                                                  std::int64_t limit) const override {
    return store_->ListByWallet(walletAddress, limit);
  }
  base::Result<ItemRef> Get(std::string_view jobID) const override { return store_->Get(jobID); }
  bool ReadsBlock() const override { return false; }
  bool Ready() const override { return true; }

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace

std::shared_ptr<Gallery> FileGallery(std::shared_ptr<Store> store) {
  return std::make_shared<FileBacked>(std::move(store));
}

}  // namespace gallery
