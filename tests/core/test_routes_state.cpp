// The page's saved state: members replaced one by one, and stamped writes that reach the
// engine out of order never undo a later one.
#include "support/fixtures.hpp"
#include "support/local_server.hpp"

#include "veltora/web/routes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace veltora::web {
namespace {

using test::RawAnswer;

class StateRoutes : public test::LocalServerTest {
 protected:
  void SetUp() override {
    LocalServerTest::SetUp();
    start();
  }
  Json state() {
    const RawAnswer a = get("/api/state");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json();
  }
};

TEST_F(StateRoutes, MembersAreReplacedOneByOneAndNullRemovesThem) {
  EXPECT_EQ(state(), Json::object());
  ASSERT_EQ(post("/api/state", R"({"veltora.filters": {"text": "java"}, "veltora.seen": {"until": "x"}})").status, 200);
  ASSERT_EQ(post("/api/state", R"({"veltora.filters": {"text": "rust"}})").status, 200);
  EXPECT_EQ(state().dump(), R"({"veltora.filters":{"text":"rust"},"veltora.seen":{"until":"x"}})");
  ASSERT_EQ(post("/api/state", R"({"veltora.seen": null})").status, 200);
  EXPECT_EQ(state().dump(), R"({"veltora.filters":{"text":"rust"}})");

  struct stat st {};
  ASSERT_EQ(::stat((home_ / PAGE_STATE_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (const char* refused : {"[1, 2]", "\"texte\"", R"({"_at": "hier", "veltora.filters": {}})", "{pas du json"}) {
    EXPECT_EQ(post("/api/state", refused).status, 400) << refused;
  }
  EXPECT_EQ(state().dump(), R"({"veltora.filters":{"text":"rust"}})") << "a refused write changes nothing";
}

TEST_F(StateRoutes, AnOlderStampedWriteLeavesTheMembersALaterOneSet) {
  // The write sent as the page went (stamp 2000) arrived before the one sent just before it
  // (stamp 1000), which also carried a member of its own.
  ASSERT_EQ(post("/api/state", R"({"_at": 2000, "veltora.filters": {"text": "lyon"}})").status, 200);
  ASSERT_EQ(post("/api/state",
                 R"({"_at": 1000, "veltora.filters": {"text": "aucune offre ici"}, "veltora.seen": {"until": "a"}})")
                .status,
            200);
  EXPECT_EQ(state().dump(), R"({"veltora.filters":{"text":"lyon"},"veltora.seen":{"until":"a"}})");

  // A removal is a write like another: an older write does not bring the member back.
  ASSERT_EQ(post("/api/state", R"({"_at": 3000, "veltora.seen": null})").status, 200);
  ASSERT_EQ(post("/api/state", R"({"_at": 2500, "veltora.seen": {"until": "b"}})").status, 200);
  EXPECT_EQ(state().dump(), R"({"veltora.filters":{"text":"lyon"}})");

  // Later writes win, and an unstamped one (an older page) is taken as it comes.
  ASSERT_EQ(post("/api/state", R"({"_at": 4000, "veltora.filters": {"text": "nantes"}})").status, 200);
  EXPECT_EQ(state()["veltora.filters"]["text"], "nantes");
  ASSERT_EQ(post("/api/state", R"({"veltora.filters": {"text": "brest"}})").status, 200);
  EXPECT_EQ(state()["veltora.filters"]["text"], "brest");
}

}  // namespace
}  // namespace veltora::web
