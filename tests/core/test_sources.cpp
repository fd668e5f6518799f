/*
 * Checks how HTTP requests to the sources are repeated, logged and failed, and how pages of offers
 * are read ahead on another thread. The request tests queue answers on a stub server, call
 * request(), then compare the waits gathered in pauses_, the calls the stub counted and the text
 * of the error or log line. The read-ahead test needs no network: lambdas play the page reader and
 * show the order, failure and end of the stream.
 */
#include "veltora/sources/sources.hpp"

#include "support/sources_fixture.hpp"
#include "veltora/errors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltora::sources {
namespace {

using json::Json;
using test::StubResponse;

class RequestTest : public veltora::testing::SourcesTest {};

StubResponse status_with_retry_after(int status, std::string retry_after) {
  StubResponse r = StubResponse::json({{"error", "busy"}}, status);
  if (!retry_after.empty()) r.with_header("Retry-After", std::move(retry_after));
  return r;
}

// The pause starts at 1 and doubles; a Retry-After made only of digits can lengthen it, up to 300,
// but not shorten it. A second pause with Retry-After 1 is therefore max(2, 1) = 2, while 86400 is
// cut to 300. Forty digits must reach the cap too instead of overflowing an integer, and a date,
// "5s" or "-3" counts as no header.
TEST_F(RequestTest, RetryScheduleTable) {
  struct Case {
    std::string name;
    std::vector<StubResponse> answers;  // the last one repeats
    std::vector<double> pauses;
    std::size_t attempts;
    int status;  // of the answer given back; 0: an error is raised
  };
  const StubResponse ok = StubResponse::json({{"results", Json::array()}});
  const std::vector<Case> cases = {
      {"429 every time", {status_with_retry_after(429, "")}, {1, 2, 4, 8}, 5, 0},
      {"503 with Retry-After 30", {status_with_retry_after(503, "30"), ok}, {30}, 2, 200},
      {"Retry-After shorter than the pause", {status_with_retry_after(500, ""), status_with_retry_after(502, "1"), ok},
       {1, 2}, 3, 200},
      {"Retry-After above the cap", {status_with_retry_after(503, "86400"), ok}, {300}, 2, 200},
      {"Retry-After of 40 digits", {status_with_retry_after(503, std::string(40, '9')), ok}, {300}, 2, 200},
      {"Retry-After as an HTTP date", {status_with_retry_after(503, "Wed, 21 Oct 2026 07:28:00 GMT"), ok}, {1}, 2, 200},
      {"Retry-After not digits only", {status_with_retry_after(429, "5s"), status_with_retry_after(429, "-3"), ok},
       {1, 2}, 3, 200},
      {"404 at once", {StubResponse::json({}, 404)}, {}, 1, 0},
      {"401 at once", {StubResponse::json({}, 401)}, {}, 1, 0},
      {"redirect at once", {StubResponse::redirect("/elsewhere", 302)}, {}, 1, 0},
      {"204 given back", {StubResponse::status_only(204)}, {}, 1, 204},
      {"broken twice then fine", {StubResponse::drop(), StubResponse::drop(), ok}, {1, 2}, 3, 200},
  };
  const http::Client client = make_client();
  for (const auto& c : cases) {
    // The stub's count and the pauses add up over calls, so without a reset a case would include
    // those before it.
    stub_->reset();
    for (const auto& a : c.answers) stub_->on("GET", "/search/1", a);
    pauses_.clear();
    RequestOptions options;
    options.query = {{"what", "développeur"}};
    // Stays 0 when request() throws, which is how the table marks a case that ends in an error.
    int status = 0;
    try {
      status = request(client, "GET", stub_->url("/search/1"), DEFAULT_RETRIES, options).status;
    } catch (const http::StatusError& e) {
      EXPECT_EQ(std::string(e.what()).find("what="), std::string::npos) << e.what();
    }
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(pauses_, c.pauses) << c.name;
    EXPECT_EQ(stub_->count(), c.attempts) << c.name;
  }
}

TEST_F(RequestTest, RetriesAreLoggedWithTheAddressWithoutItsQuery) {
  // The dropped second attempt is followed by a pause of 2, not 30 or 1: Retry-After holds for its
  // own answer only, yet that attempt still advances the doubling.
  stub_->on("GET", "/v1/search/1", status_with_retry_after(503, "30"));
  stub_->on("GET", "/v1/search/1", StubResponse::drop());
  stub_->on("GET", "/v1/search/1", StubResponse::json({}));
  RequestOptions options;
  options.query = {{"app_id", "ID-SECRET"}, {"app_key", "KEY-SECRET"}};
  options.secret = true;
  secrets_ = {"ID-SECRET", "KEY-SECRET"};
  EXPECT_EQ(request(make_client(), "GET", stub_->url("/v1/search/1"), DEFAULT_RETRIES, options).status, 200);
  const auto warnings = out_->lines("WARNING", "veltora.sources");
  ASSERT_EQ(warnings.size(), 2u);
  const std::string shown = "GET " + stub_->url("/v1/search/1");
  EXPECT_TRUE(warnings[0].ends_with("veltora.sources: " + shown + " : HTTP 503, nouvel essai dans 30s")) << warnings[0];
  EXPECT_TRUE(warnings[1].ends_with("veltora.sources: " + shown + " : connexion interrompue, nouvel essai dans 2s"))
      << warnings[1];
  // The secrets did travel, in the query.
  EXPECT_EQ(stub_->requests().back().param("app_key"), "KEY-SECRET");
}

TEST_F(RequestTest, LastFailureIsRaisedUnchangedAndNamesNoQueryNorForm) {
  stub_->on("POST", "/token", StubResponse::json({{"error", "invalid_client"}}, 401));
  RequestOptions options;
  options.query = {{"realm", "/partenaire"}};
  options.form = http::Fields{{"client_secret", "CS-SECRET"}};
  options.secret = true;
  secrets_ = {"CS-SECRET", "realm"};
  // The message is compared whole, so a query or form field added to it would break the equality.
  EXPECT_EQ(error_of<http::StatusError>([&] { request(make_client(), "POST", stub_->url("/token"), 4, options); }),
            "POST " + stub_->url("/token") + " : HTTP 401 Unauthorized");
  EXPECT_EQ(stub_->requests().at(0).form_field("client_secret"), "CS-SECRET");
  EXPECT_EQ(stub_->requests().at(0).header("Content-Type"), "application/x-www-form-urlencoded");

  // No answer at all: the transport error of the fifth attempt, after four pauses.
  const int dead = stub_->port();
  // The port is read before the stop and the address then built by hand, so that the next calls
  // reach a port where nothing listens.
  stub_->stop();
  pauses_.clear();
  const std::string url = "http://127.0.0.1:" + std::to_string(dead) + "/token";
  EXPECT_EQ(error_of<http::TransportError>([&] { request(make_client(), "POST", url, 4, options); }),
            "POST " + url + " : connexion impossible");
  EXPECT_EQ(pauses_, (std::vector<double>{1, 2, 4, 8}));
  // retries 0: a single attempt.
  pauses_.clear();
  error_of<http::TransportError>([&] { request(make_client(), "GET", url, 0); });
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(RequestTest, AnswersAboveTheBoundAreRefusedWithoutRetry) {
  // One byte over the bound. The call below keeps the default retries, so the empty pauses_ shows
  // that the size error itself ends the attempts.
  stub_->on("GET", "/big", StubResponse::text(std::string(MAX_ANSWER + 1, 'x')));
  error_of<http::TooLargeError>([&] { request(make_client(), "GET", stub_->url("/big")); });
  EXPECT_EQ(stub_->count(), 1u);
  EXPECT_TRUE(pauses_.empty());
}

// The paged sources read a few pages ahead on a thread of their own, and write each offer's
// raw text there.
TEST(ReadAhead, HandsOutInOrderFailsAfterWhatWasReadAndStopsWithTheStream) {
  // Only source_id is set, so the raw text checked below comes from the reader, not from this
  // helper.
  const auto offer = [](int n) {
    models::Offer o;
    o.source_id = std::to_string(n);
    return o;
  };
  // Atomic because the reader's thread writes them while the test reads them. They are declared
  // outside the inner block because the lambda holds references to them: the stream must end
  // first.
  std::atomic<int> pages = 0;
  std::atomic<bool> other_thread = true;
  const auto caller = std::this_thread::get_id();
  {
    // Endless pages of three.
    OfferStream stream = read_ahead(
        [&]() -> std::optional<std::vector<models::Offer>> {
          if (std::this_thread::get_id() == caller) other_thread = false;
          const int p = pages++;
          return std::vector<models::Offer>{offer(3 * p), offer(3 * p + 1), offer(3 * p + 2)};
        },
        3);
    EXPECT_FALSE(stream.ready());
    EXPECT_EQ(pages, 0);  // nothing read before the first next()
    // Four offers use up page 0 (ids 0 to 2) and begin page 1 with id 3, so the stream is
    // destroyed part-way through a page.
    for (int n = 0; n < 4; ++n) {
      auto o = stream.next();
      ASSERT_TRUE(o);
      EXPECT_EQ(o->source_id, std::to_string(n));
      EXPECT_EQ(o->raw_text, "{}");
      stream.release(std::move(*o));
    }
  }
  // The stream is gone: its reader stopped once its pages ahead were read (two pages taken,
  // one of them part-way).
  const int read = pages;
  // The lambda never reports an end, so an unbounded reader would push this count far higher.
  EXPECT_LE(read, static_cast<int>(READ_AHEAD_PAGES) + 2);
  EXPECT_TRUE(other_thread);

  // A failure comes after the offers of the pages before it, once, then the end.
  int calls = 0;
  OfferStream failing = read_ahead(
      [&]() -> std::optional<std::vector<models::Offer>> {
        // The second call throws on the reader's thread, so the exception has to be carried over
        // and thrown again from next().
        if (calls++ == 0) return std::vector<models::Offer>{offer(1), offer(2)};
        throw AnswerError("GET https://ex.test/s : réponse inattendue (pas du JSON)");
      },
      2);
  EXPECT_EQ(failing.next()->source_id, "1");
  EXPECT_EQ(failing.next()->source_id, "2");
  EXPECT_THROW(failing.next(), AnswerError);
  EXPECT_EQ(failing.next(), std::nullopt);

  // An empty page is no end; none is.
  int step = 0;
  OfferStream sparse = read_ahead(
      [&]() -> std::optional<std::vector<models::Offer>> {
        ++step;
        if (step == 1) return std::vector<models::Offer>{};
        if (step == 2) return std::vector<models::Offer>{offer(7)};
        return std::nullopt;
      },
      1);
  EXPECT_EQ(sparse.next()->source_id, "7");
  EXPECT_EQ(sparse.next(), std::nullopt);
  // One call each for the empty page, the page with offer 7 and the end: the reader does not call
  // again after nullopt. Reading the plain int is fine here because next() has already given the
  // end.
  EXPECT_EQ(step, 3);
}

}  // namespace
}  // namespace veltora::sources
