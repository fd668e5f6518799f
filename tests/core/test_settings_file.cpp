/*
 * Pins down how one section of config.toml is rewritten as text while the rest of the file keeps
 * its bytes. Some tests take single steps: turning a value into a TOML literal, finding a
 * section's byte range, checking the new text before it replaces the old. The others rewrite a
 * real file through live_ and compare the file, cfg() and a fresh load_config(). Section edges are
 * found by looking at line starts, so values that hold a header-like line come up throughout.
 */
#include "veltora/settings_file.hpp"

#include "support/settings_fixture.hpp"
#include "veltora/config.hpp"
#include "veltora/errors.hpp"
#include "veltora/profile.hpp"

#include <cmath>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltora::settings_file {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using veltora::testing::write_text;

using SettingsFileTest = veltora::testing::SettingsTest;

// --- config.toml rewrites --------------------------------------------------------------

TEST(TomlValues, Table) {
  // 4.0 keeps its decimal point and 1e16 its exponent so that both read back as floats, not
  // integers.
  const std::vector<std::pair<Json, std::string>> cases = {
      {true, "true"},
      {false, "false"},
      {42, "42"},
      {-7, "-7"},
      {4.0, "4.0"},
      {1.5, "1.5"},
      {1e16, "1e+16"},
      {"texte", "\"texte\""},
      {"l1\nl2", "'''\nl1\nl2'''"},
      {"l1\n'''l2", "\"l1\\n'''l2\""},
      {"l1\n[gmail]", "\"l1\\n[gmail]\""},
      {Json::array({1, "a", Json::array({true})}), "[1, \"a\", [true]]"},
      {Json::array(), "[]"},
  };
  for (const auto& [value, literal] : cases) {
    EXPECT_EQ(toml_value(value), literal);
    // A literal can be spelled as expected and still mean something else, so it is parsed again
    // and compared with the input.
    EXPECT_TRUE(same_value(config::parse_toml("k = " + literal + "\n")["k"], value)) << literal;
  }
  // TOML has no null, and tables are refused as values even inside an array. The message names the
  // innermost culprit: the array holding an empty object reports {}, not [{}].
  for (const Json& bad : {Json{{"a", 1}}, Json(), Json::array({Json::object()})}) {
    try {
      toml_value(bad);
      ADD_FAILURE() << bad.dump();
    } catch (const InputError& e) {
      EXPECT_EQ(e.what(), "valeur non gérée : " + (bad.is_array() ? std::string("{}") : bad.dump()));
    }
  }
}

TEST(TomlStrings, EveryFormReadsBackEqual) {
  // TOML drops a line break right after the opening ''', so the writer adds one; without it the
  // text "\nl2" would lose its own. Two quotes may touch the closing ''', hence five in a row for
  // the text ending in two. Control characters, ''' inside the text or a line starting with [
  // force the escaped form. The text with a NUL passes its length, 7, because a plain C string
  // would stop after "nul".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"simple", R"("simple")"},
      {"guillemet \" et \\ barre", R"("guillemet \" et \\ barre")"},
      {"l1\nl2", "'''\nl1\nl2'''"},
      {"\nl2", "'''\n\nl2'''"},
      {"l1\nfin ''", "'''\nl1\nfin '''''"},
      {"l1\n'''x", R"("l1\n'''x")"},
      {"l1\n[gmail]", R"("l1\n[gmail]")"},
      {"[gmail]\nl2", R"("[gmail]\nl2")"},
      {"l1\r\nl2", R"("l1\r\nl2")"},
      {"tab\tici", R"("tab\tici")"},
      {"suppr\x7f", R"("suppr\u007F")"},
      {"l1\nsuppr\x7f", R"("l1\nsuppr\u007F")"},
      {std::string("nul\0x\x01\x1f", 7), R"("nul\u0000x\u0001\u001F")"},
      {"accents é ü 😀", R"("accents é ü 😀")"},
  };
  for (const auto& [text, literal] : cases) {
    EXPECT_EQ(toml_string(text), literal);
    const Json back = config::parse_toml("k = " + toml_string(text) + "\n");
    EXPECT_EQ(back["k"], text) << literal;
  }
}

TEST_F(SettingsFileTest, UpdateSectionRewritesOnlyItsBlock) {
  const std::string head =
      "# tête\n"
      "[general]\n"
      "db_path = \"data/veltora.db\"   # gardé\n"
      "\n";
  const std::string tail =
      "[[searches]]\n"
      "keywords = \"dev\"\n"
      "\n"
      "[replies]\n"
      "days = 30\n";
  // The comment inside the block is lost because the block is written anew from its parsed values,
  // not edited line by line.
  use_config(head +
             "[gmail]\t \n"
             "# commentaire perdu\n"
             "enabled = false\n"
             "query = \"x\"\n"
             "senders = [\"a@b.fr\"]\n"
             "\n" +
             tail);
  // A null removes its key, a known key keeps its place, and new keys follow in the order given.
  // The note holds $1 and \1, which would be expanded if the block were used as regex replacement
  // text.
  const Json out = update_section(*live_, "gmail",
                                  {{"enabled", true}, {"query", nullptr}, {"provider", "outlook"}, {"note", "Salut $1 \\1"}});
  EXPECT_EQ(file(), head +
                        "[gmail]\n"
                        "enabled = true\n"
                        "senders = [\"a@b.fr\"]\n"
                        "provider = \"outlook\"\n"
                        "note = \"Salut $1 \\\\1\"\n"
                        "\n" +
                        tail);
  // Compared as text because key order counts here: it has to match the order in the file.
  EXPECT_EQ(out.dump(), R"({"enabled":true,"senders":["a@b.fr"],"provider":"outlook","note":"Salut $1 \\1"})");
  EXPECT_EQ(cfg().gmail, out);
  EXPECT_EQ(config::load_config().gmail, out);
  EXPECT_EQ(cfg().searches.size(), 1u);

  // A missing section is appended after the file's trailing blanks are cut.
  update_section(*live_, "contacts", {{"enabled", false}, {"min_score", 60}});
  EXPECT_EQ(file(), head + "[gmail]\nenabled = true\nsenders = [\"a@b.fr\"]\nprovider = \"outlook\"\n"
                           "note = \"Salut $1 \\\\1\"\n\n" + tail +
                        "\n[contacts]\nenabled = false\nmin_score = 60\n\n");
  EXPECT_EQ(cfg().contacts["min_score"], 60);
}

// Offsets are in bytes, end excluded: "[a]\n" takes 4 and "x = 1\n" 6, so the first block is 0 to
// 10. Blanks and comments before the next header belong to the block, as in 6 to 15. A line
// starting with [ ends a block, even a lone bracket, but only an unindented header followed by
// nothing but blanks starts one.
TEST(SectionSpans, OneRuleForEveryRewrite) {
  struct Case {
    std::string text, header;
    bool first_only;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
  };
  // The first table takes 19 bytes, 13 for its header line and 6 for "k = 1\n". The second starts
  // there and, with no final line break, runs to the end at 37.
  const std::string two = "[[searches]]\nk = 1\n[[searches]]\nk = 2";
  const std::vector<Case> cases = {
      {"[a]\nx = 1\n[b]\n", "[a]", true, {{0, 10}}},
      {"[a]\nx = 1\n[b] # vide", "[a]", true, {{0, 10}}},  // a last line without line break ends it too
      {"[a]\nx = 1\n[[b]]", "[a]", true, {{0, 10}}},
      {"[a]\nx = 1\n[", "[a]", true, {{0, 10}}},
      {"x = 1\n[a]\n\n# c\n[[s]]\n", "[a]", true, {{6, 15}}},
      {"[a] \t\nx = 1", "[a]", true, {{0, 11}}},
      {"[a]", "[a]", true, {{0, 3}}},
      {"[a] # c\nx = 1\n", "[a]", true, {}},
      {"[ab]\nx = 1\n", "[a]", true, {}},
      {" [a]\nx = 1\n", "[a]", true, {}},
      {"[a]\n[a]\n", "[a]", true, {{0, 4}}},
      {two, "[[searches]]", false, {{0, 19}, {19, two.size()}}},
      {two, "[[searches]]", true, {{0, 19}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (const Span& sp : section_spans(c.text, c.header, c.first_only)) got.emplace_back(sp.begin, sp.end);
    EXPECT_EQ(got, c.spans) << c.text;
  }
}

TEST_F(SettingsFileTest, ALastLineWithoutLineBreakIsNeverLost) {
  struct Case {
    std::string before;
    std::function<void(config::LiveConfig&)> rewrite;
    std::string after;
  };
  // The first three rows end in a header with no line break after it; counted as part of the block
  // above, it would be deleted with the old lines. In the last row the target header is the whole
  // file.
  const std::vector<Case> cases = {
      {"[profile]\nname = \"x\"\n\n[letters] # vide",
       [](config::LiveConfig& l) { update_section(l, "profile", {{"name", "y"}}); },
       "[profile]\nname = \"y\"\n\n[letters] # vide"},
      {"[general]\n[gmail]\nenabled = false\n[replies]",
       [](config::LiveConfig& l) { update_section(l, "gmail", {{"enabled", true}}); },
       "[general]\n[gmail]\nenabled = true\n\n[replies]"},
      {"[preferences]\ncontract = \"CDD\"\n[scoring]",
       [](config::LiveConfig& l) { profile::write_preferences(l, {{"contract", "CDI"}}); },
       "[preferences]\ncontract = \"CDI\"\n\n[scoring]"},
      {"[gmail]", [](config::LiveConfig& l) { update_section(l, "gmail", {{"enabled", true}}); },
       "[gmail]\nenabled = true\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    use_config(c.before);
    c.rewrite(*live_);
    EXPECT_EQ(file(), c.after);
    EXPECT_NO_THROW(config::load_config());
  }
}

TEST_F(SettingsFileTest, TheReadBackCheckRefusesWhatTheRewriteWouldLose) {
  const std::string before = "# garde\n[a]\nx = 1\n[b]\ny = 2\n# fin\n";
  // "# garde\n" is 8 bytes and the [a] block 10, so [b] starts at 18.
  const Span a_block{8, 18};
  const Json asked = Json{{"a", {{"x", 2}}}};
  struct Case {
    const char* name;
    std::string next;
    std::optional<Span> block;
  };
  // With no block given, the refusal has to come from comparing the parsed tables. With one, the
  // text around it counts too, which catches a lost comment that parsing cannot see.
  const std::vector<Case> refused = {
      {"another table lost", "# garde\n[a]\nx = 2\n", std::nullopt},
      {"another table changed", "# garde\n[a]\nx = 2\n[b]\ny = 3\n# fin\n", std::nullopt},
      {"a table gained", "# garde\n[a]\nx = 2\n[b]\ny = 2\n[c]\n# fin\n", std::nullopt},
      {"the asked value not there", "# garde\n[a]\nx = 1\n[b]\ny = 2\n# fin\n", a_block},
      {"a line before the block lost", "[a]\nx = 2\n[b]\ny = 2\n# fin\n", a_block},
      {"a line after the block lost", "# garde\n[a]\nx = 2\n[b]\ny = 2\n", a_block},
      // The old text's block ran over the next header: the same tables, not the same file.
      {"a block holding another header", "# garde\n[a]\nx = 2\n[b]\ny = 2\n# fin\n", Span{8, before.size()}},
  };
  const fs::path path = home_ / "config.toml";
  for (const auto& c : refused) {
    write_text(path, before);
    EXPECT_EQ(error_of<InputError>([&] { write_checked(path, before, c.next, asked, c.block); }),
              "config.toml n'a pas pu être mis à jour proprement : modifie-le à la main")
        << c.name;
    EXPECT_EQ(file(), before) << c.name;
  }
  const std::string good = "# garde\n[a]\nx = 2\n\n[b]\ny = 2\n# fin\n";
  write_checked(path, before, good, asked, a_block);
  EXPECT_EQ(file(), good);
}

TEST_F(SettingsFileTest, RefusedRewritesLeaveFileAndLiveSectionUnchanged) {
  struct Case {
    const char* name;
    std::string config;
    std::string section;
    Json changes;
    std::string message;  // "" : the TOML reader's message
  };
  // In the first row the commented header is not found, so a second [replies] is appended and the
  // reader refuses the duplicate. The date is not among the changes, but the whole section is
  // written anew, so it needs a literal too. NaN does not equal itself and fails the read-back
  // comparison. In the last row the [abc] line inside the string is taken for the end of the
  // block, and the result no longer parses.
  const std::vector<Case> cases = {
      {"a header with a comment is not recognised", "[replies] # lus\nenabled = false\n", "replies",
       {{"enabled", true}}, ""},
      {"a date cannot be written back", "[profile]\nname = \"J\"\nsince = 1979-05-27\n", "profile",
       {{"name", "K"}}, "valeur non gérée : 1979-05-27"},
      {"a table value", "[profile]\nname = \"J\"\n", "profile", {{"extra", {{"a", 1}}}},
       "valeur non gérée : {\"a\":1}"},
      {"a value that does not read back", "[gmail]\nenabled = false\n", "gmail", {{"ratio", std::nan("")}},
       "config.toml n'a pas pu être mis à jour proprement : modifie-le à la main"},
      {"a hand-written string holding a header line",
       "[gmail]\nquery = \"\"\"\n[abc]\n\"\"\"\nenabled = false\n", "gmail", {{"enabled", true}}, ""},
  };
  for (const auto& c : cases) {
    use_config(c.config);
    const Json before = cfg().section(c.section);
    const std::string message = error_of<InputError>([&] { update_section(*live_, c.section, c.changes); });
    if (c.message.empty()) EXPECT_THAT(message, HasSubstr("ligne")) << c.name;
    else EXPECT_EQ(message, c.message) << c.name;
    EXPECT_EQ(file(), c.config) << c.name;
    // Memory must not run ahead of the file: a change applied before the write would survive the
    // refusal here.
    EXPECT_EQ(cfg().section(c.section), before) << c.name;
  }
  fs::remove(home_ / "config.toml");
  EXPECT_EQ(error_of<InputError>([&] { update_section(*live_, "gmail", {{"enabled", true}}); }),
            "config.toml introuvable");
  EXPECT_FALSE(fs::exists(home_ / "config.toml"));
}

// Each update reads the file, changes one block and writes everything back, so overlapping updates
// that were not serialised could drop each other's section.
TEST_F(SettingsFileTest, ConcurrentRewritesOfDifferentSectionsKeepBoth) {
  use_config("[general]\nmax_days_old = 3\n\n[gmail]\nenabled = false\n\n[replies]\nenabled = false\n");
  for (int round = 0; round < 15; ++round) {
    std::thread a([&] { update_section(*live_, "gmail", {{"round", round}}); });
    std::thread b([&] { update_section(*live_, "replies", {{"round", round}}); });
    // [preferences] is not in the starting file, so the first round appends it while the other
    // threads rewrite existing blocks.
    std::thread c([&] { profile::write_preferences(*live_, {{"salary_min", 30000 + round}}); });
    a.join();
    b.join();
    c.join();
    const config::Config back = config::load_config();
    ASSERT_EQ(back.gmail["round"], round);
    ASSERT_EQ(back.replies["round"], round);
    ASSERT_EQ(back.preferences["salary_min"], 30000 + round);
    ASSERT_EQ(cfg().gmail["round"], round);
    ASSERT_EQ(cfg().replies["round"], round);
  }
}

// --- CV import -----------------------------------------------------------------------

}  // namespace
}  // namespace veltora::settings_file
