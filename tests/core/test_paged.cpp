/*
 * Runs fetch() over a scripted source and checks which offers come out, which error ends the
 * stream and what the driver did to get there. The source and the replaced sleep write into one
 * shared journal, so opening, page requests, pauses and release can be compared as a single
 * ordered list. Each case builds its own journal, source and stream, drains the stream, then reads
 * the journal while the stream still exists. The journal is locked because the driver may call the
 * source from another thread.
 */
#include "veltora/sources/paged.hpp"

#include "veltora/errors.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltora::sources::paged {
namespace {

// One scripted page: its offers, the items it went through, whether it ends its search, or
// the failure it raises instead.
struct Scripted {
  int offers = 0;
  // Moves the start of the next page and shrinks its room, whatever the number of offers: under a
  // limit of 10, a page with 1 offer and 6 covered is followed by a request at 6 with room 4.
  long long covered = 0;
  bool last = false;
  // When set, read_page throws before it builds anything, so the other fields of that page have no
  // effect.
  const char* failure = nullptr;
};

// What the driver did, in order, on whatever thread it did it: the source opened, each page
// asked for (search, page, start, room), each pause, the source released.
class Journal {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy made under the lock, so a caller can compare it while another thread still adds
  // lines.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Plays the scripts back as a source. It shares ownership of the journal because its destructor
// writes the "release" line, at a moment the driver chooses.
class FakeSource : public Source {
 public:
  FakeSource(std::shared_ptr<Journal> journal, long long limit, std::map<std::string, std::vector<Scripted>> pages,
             const char* open_failure)
      : journal_(std::move(journal)), limit_(limit), pages_(std::move(pages)), open_failure_(open_failure) {}
  ~FakeSource() override { journal_->add("release"); }

  long long open() override {
    journal_->add("open");
    // The line is journaled before the throw, so a failed opening still reads "open" then
    // "release".
    if (open_failure_) throw OperationError(open_failure_);
    return limit_;
  }

  Page read_page(const Cursor& at) override {
    const std::string& name = at.search.keywords;
    journal_->add(name + "#" + std::to_string(at.page) + " @" + std::to_string(at.start) + " room " +
                  std::to_string(at.room));
    // A name without a script gets an empty one here, so any page asked of it falls into the
    // failure branch below.
    const auto& script = pages_[name];
    if (at.page >= static_cast<long long>(script.size())) {
      // ADD_FAILURE records the error and carries on, which a function returning a value needs;
      // the last page returned after it tells the driver to stop asking.
      ADD_FAILURE() << "page " << at.page << " of " << name << " was not meant to be asked for";
      return Page{{}, 0, true};
    }
    const Scripted& s = script[static_cast<std::size_t>(at.page)];
    if (s.failure) throw AnswerError(s.failure);
    Page page;
    for (int i = 0; i < s.offers; ++i) {
      models::Offer o;
      // Must match what offers_of builds: offer 0 of page 1 of search "a" is "a1.0".
      o.source_id = name + std::to_string(at.page) + "." + std::to_string(i);
      page.offers.push_back(std::move(o));
    }
    page.covered = s.covered;
    page.last = s.last;
    return page;
  }

 private:
  std::shared_ptr<Journal> journal_;
  long long limit_;
  std::map<std::string, std::vector<Scripted>> pages_;
  const char* open_failure_;
};

// The pauses go into the journal instead of being slept.
class PausesNoted {
 public:
  explicit PausesNoted(std::shared_ptr<Journal> journal) {
    // std::to_string(0.25) gives "0.250000"; its first four characters make the line "pause 0.25".
    // The lambda holds its own reference to the journal.
    set_sleep([journal](double s) { journal->add("pause " + std::to_string(s).substr(0, 4)); });
  }
  // The hook is set through a free function and would outlive this object, sending the pauses of
  // later tests into an old journal.
  ~PausesNoted() { set_sleep(nullptr); }
};

config::Search search(std::string keywords) {
  config::Search s;
  s.keywords = std::move(keywords);
  return s;
}

// "<name><page>.<i>" for every offer of the given pages of `per` offers.
std::vector<std::string> offers_of(const std::string& name, int pages, int per) {
  // offers_of("a", 2, 2) gives a0.0, a0.1, a1.0, a1.1: page by page, the order in which the stream
  // must deliver them.
  std::vector<std::string> out;
  for (int p = 0; p < pages; ++p)
    for (int i = 0; i < per; ++i) out.push_back(name + std::to_string(p) + "." + std::to_string(i));
  return out;
}

// Lets the case table join expected lists and scripts inside its initialisers; the left operand is
// taken by value and extended.
template <typename T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// With a limit of 5 and pages covering 2, requests start at 0, 2 and 4 with rooms 5, 3 and 1. The
// third page brings the position to 6, past the limit, so the search ends, but only after its
// pause. A page marked last ends its search with no pause at all.
TEST(PagedDriver, PagingLimitsPausesFailuresAndOrderTable) {
  struct Case {
    std::string name;
    long long limit;
    std::vector<std::string> searches;
    std::map<std::string, std::vector<Scripted>> pages;
    const char* open_failure = nullptr;
    // Left empty when the exact sequence isn't checked; the test then only requires that the
    // journal ends with "release".
    std::vector<std::string> journal;
    std::vector<std::string> offers;
    std::optional<std::string> error;
  };
  const Scripted full{2, 2, false};
  const std::vector<Case> cases = {
      {"a last page ends its search; the next one starts without a pause",
       100,
       {"a", "b"},
       {{"a", {full, {1, 1, true}}}, {"b", {{2, 2, true}}}},
       nullptr,
       {"open", "a#0 @0 room 100", "pause 0.25", "a#1 @2 room 98", "b#0 @0 room 100", "release"},
       offers_of("a", 1, 2) + std::vector<std::string>{"a1.0"} + offers_of("b", 1, 2),
       std::nullopt},
      {"the limit ends a search after the pause that follows its page, and shrinks the room",
       5,
       {"a", "b"},
       {{"a", {full, full, full}}, {"b", {full, full, full}}},
       nullptr,
       {"open", "a#0 @0 room 5", "pause 0.25", "a#1 @2 room 3", "pause 0.25", "a#2 @4 room 1", "pause 0.25",
        "b#0 @0 room 5", "pause 0.25", "b#1 @2 room 3", "pause 0.25", "b#2 @4 room 1", "pause 0.25", "release"},
       offers_of("a", 3, 2) + offers_of("b", 3, 2),
       std::nullopt},
      {"the limit counts what the pages went through, not the offers they gave",
       10,
       {"a"},
       {{"a", {{1, 6, false}, {0, 4, false}}}},
       nullptr,
       {"open", "a#0 @0 room 10", "pause 0.25", "a#1 @6 room 4", "pause 0.25", "release"},
       {"a0.0"},
       std::nullopt},
      {"pages without offers are no end",
       100,
       {"a", "b"},
       {{"a", {{0, 2, false}, {0, 0, true}}}, {"b", {{0, 0, true}}}},
       nullptr,
       {"open", "a#0 @0 room 100", "pause 0.25", "a#1 @2 room 98", "b#0 @0 room 100", "release"},
       {},
       std::nullopt},
      {"a limit of zero opens the source and asks for no page",
       0,
       {"a", "b"},
       {},
       nullptr,
       {"open", "release"},
       {},
       std::nullopt},
      {"no search: the source is opened all the same",
       100,
       {},
       {},
       nullptr,
       {"open", "release"},
       {},
       std::nullopt},
      {"a failed page ends the fetch once the offers before it are out; no later search is asked for",
       100,
       {"a", "b"},
       {{"a", {full, {0, 0, false, "GET https://ex.test/2 : réponse inattendue (pas du JSON)"}}}, {"b", {full}}},
       nullptr,
       {"open", "a#0 @0 room 100", "pause 0.25", "a#1 @2 room 98", "release"},
       offers_of("a", 1, 2),
       "GET https://ex.test/2 : réponse inattendue (pas du JSON)"},
      {"a failure to open asks for no page",
       100,
       {"a"},
       {{"a", {full}}},
       "Variable d'environnement manquante : X (voir .env.example)",
       {"open", "release"},
       {},
       "Variable d'environnement manquante : X (voir .env.example)"},
      {"many more pages than are read ahead come out in order, search after search",
       1000,
       {"a", "b", "c"},
       {{"a", std::vector<Scripted>(11, {3, 3, false}) + std::vector<Scripted>{{3, 3, true}}},
        {"b", {{0, 0, true}}},
        {"c", std::vector<Scripted>(5, {3, 3, false}) + std::vector<Scripted>{{3, 3, true}}}},
       nullptr,
       {},
       offers_of("a", 12, 3) + offers_of("c", 6, 3),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto journal = std::make_shared<Journal>();
    // Declared outside the block that holds the stream, so the hook is still in place while the
    // stream is being destroyed.
    PausesNoted pauses(journal);
    std::vector<config::Search> searches;
    for (const auto& name : c.searches) searches.push_back(search(name));
    std::vector<std::string> got;
    std::optional<std::string> error;
    std::vector<std::string> at_end;
    {
      OfferStream stream = fetch(std::move(searches), std::make_unique<FakeSource>(journal, c.limit, c.pages, c.open_failure),
                                 Pacing{3, 0.25});
      EXPECT_TRUE(journal->lines().empty()) << "nothing is done before the first offer is asked for";
      // Offers are gathered one at a time so that those delivered before a failure stay in got:
      // the failed second page of "a" still leaves a0.0 and a0.1.
      try {
        while (auto o = stream.next()) got.push_back(o->source_id);
      } catch (const std::exception& e) {
        error = e.what();
      }
      // Holds after a failure too: the error is raised once, and the next call gives an empty
      // result instead of throwing again.
      EXPECT_FALSE(stream.next()) << "the stream stays at its end";
      // Released at the end or at the failure, while the stream still stands.
      at_end = journal->lines();
    }
    EXPECT_EQ(got, c.offers);
    EXPECT_EQ(error, c.error);
    if (!c.journal.empty()) {
      EXPECT_EQ(at_end, c.journal);
    } else {
      // Stops the test here if nothing was journaled, since back() on an empty vector is
      // undefined.
      ASSERT_FALSE(at_end.empty());
      EXPECT_EQ(at_end.back(), "release");
    }
  }
}

}  // namespace
}  // namespace veltora::sources::paged
