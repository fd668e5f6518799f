#pragma once
// The driver of the paged job searches: every saved search in turn, page after page, a pause
// between two pages of one search, read ahead of the fetch run. A source gives it its page
// reader and keeps what is its own: the request of a page, its items as offers, its
// authentication and its limit.
#include "veltora/config.hpp"
#include "veltora/models.hpp"
#include "veltora/sources/sources.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace veltora::sources::paged {

// Where a search stands before one of its pages.
struct Cursor {
  const config::Search& search;
  long long page = 0;   // from 0
  long long start = 0;  // items of the search that its earlier pages went through
  long long room = 0;   // items the limit still allows, above 0
};

// What one page gave.
struct Page {
  std::vector<models::Offer> offers;
  long long covered = 0;  // items of the search it went through, counted towards the limit
  bool last = false;      // the search ends with it
};

// A paged source as the driver sees it. Both calls run on the stream's reading thread; the
// source is destroyed once the stream ends or fails, which releases its client.
class Source {
 public:
  virtual ~Source() = default;
  // At the first next(): authentication and client. Gives the limit of items a search.
  virtual long long open() = 0;
  virtual Page read_page(const Cursor& at) = 0;
};

struct Pacing {
  std::size_t page_size = 1;  // the most offers a page gives
  double pause = 0;           // seconds (sources::sleep) between two pages of one search
};

// The offers of the searches, in order. A search ends at a page that says so, or once its
// pages went through the limit (tested after the pause that follows a page). Nothing is
// asked before the first next(); the first failure, of open() or of a page, ends the
// stream. The pages are read ahead as read_ahead() does.
OfferStream fetch(std::vector<config::Search> searches, std::unique_ptr<Source> source, Pacing pacing);

}  // namespace veltora::sources::paged
