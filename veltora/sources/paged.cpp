#include "veltora/sources/paged.hpp"

#include <optional>
#include <utility>

namespace veltora::sources::paged {
namespace {

// Where the fetch stands; read_page() moves it forward one page at a time.
class Driver {
 public:
  Driver(std::vector<config::Search> searches, std::unique_ptr<Source> source, double pause)
      : searches_(std::move(searches)), source_(std::move(source)), pause_(pause) {}

  std::optional<std::vector<models::Offer>> read_page() {
    try {
      if (source_ && !opened_) {
        opened_ = true;
        limit_ = source_->open();
      }
      std::vector<models::Offer> offers;
      while (offers.empty()) {
        if (!source_) return std::nullopt;
        offers = step();
      }
      return offers;
    } catch (...) {
      source_.reset();
      throw;
    }
  }

 private:
  // The offers of one more page, or none at the move to the next search or at the end.
  std::vector<models::Offer> step() {
    if (!in_search_) {
      if (search_ >= searches_.size()) {
        source_.reset();
        return {};
      }
      in_search_ = true;
      page_ = 0;
      start_ = 0;
    }
    if (pause_due_) {
      pause_due_ = false;
      sleep(pause_);
    }
    if (start_ >= limit_) {
      end_search();
      return {};
    }
    Page got = source_->read_page({searches_[search_], page_, start_, limit_ - start_});
    if (got.last) {
      end_search();
    } else {
      start_ += got.covered;
      ++page_;
      pause_due_ = true;
    }
    return std::move(got.offers);
  }

  void end_search() {
    in_search_ = false;
    pause_due_ = false;
    ++search_;
  }

  const std::vector<config::Search> searches_;
  std::unique_ptr<Source> source_;  // none once the fetch ended or failed
  const double pause_;
  bool opened_ = false;
  long long limit_ = 0;
  std::size_t search_ = 0;
  bool in_search_ = false;
  bool pause_due_ = false;
  long long page_ = 0;
  long long start_ = 0;
};

}  // namespace

OfferStream fetch(std::vector<config::Search> searches, std::unique_ptr<Source> source, Pacing pacing) {
  auto driver = std::make_shared<Driver>(std::move(searches), std::move(source), pacing.pause);
  return read_ahead([driver] { return driver->read_page(); }, pacing.page_size);
}

}  // namespace veltora::sources::paged
