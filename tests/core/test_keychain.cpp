#include "veltora/keychain.hpp"

#include "support/fake_programs.hpp"
#include "support/fixtures.hpp"
#include "veltora/codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltora::keychain {
namespace {

using veltora::testing::set_env;
using veltora::testing::unset_env;

TEST(Codec, Base64RoundTripsAndRejectsWhatIsNotStrictBase64) {
  const std::string bytes = std::string("{\"a\":\"b\\\\\"}\n\xc3\xa9\0x", 14);
  EXPECT_EQ(codec::base64_decode(codec::base64_encode(bytes)), bytes);
  EXPECT_EQ(codec::base64_encode("ab"), "YWI=");
  EXPECT_EQ(codec::base64_decode(""), "");
  for (const char* bad : {"YWI", "YW=I", "Y===", "YWI*", "YWI=\n", "====", "YW_="})
    EXPECT_FALSE(codec::base64_decode(bad).has_value()) << bad;
}

TEST(Codec, UrlSafeBase64ToleratesMissingPadding) {
  const std::string bytes = "\xfb\xff\xfe?>";
  const std::string enc = codec::base64url_encode(bytes);
  EXPECT_EQ(enc.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(codec::base64url_decode(enc), bytes);
  EXPECT_EQ(codec::base64url_decode(codec::base64url_encode(bytes, true)), bytes);
  EXPECT_EQ(codec::base64url_decode("YWI"), "ab");
  EXPECT_FALSE(codec::base64url_decode("YW+I").has_value());
  EXPECT_FALSE(codec::base64url_decode("Y").has_value());
}

TEST(Keychain, QuoteEscapesBackslashesThenQuotes) {
  EXPECT_EQ(quote("plain"), "\"plain\"");
  EXPECT_EQ(quote("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(quote("a\\b"), "\"a\\\\b\"");
  EXPECT_EQ(quote("\\\""), "\"\\\\\\\"\"");
}

class KeychainTest : public veltora::testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    tool_ = std::make_unique<test::FakeSecurity>(tmp_.path() / "keychain");
  }
  void TearDown() override {
    tool_.reset();
    HomeTest::TearDown();
  }
  std::unique_ptr<test::FakeSecurity> tool_;
};

TEST_F(KeychainTest, AvailableFollowsTheSwitchAndTheTool) {
  EXPECT_TRUE(available());
  for (const char* off : {"off", "OFF", "Off"}) {
    set_env("VELTORA_KEYCHAIN", off);
    EXPECT_FALSE(available()) << off;
  }
  set_env("VELTORA_KEYCHAIN", "on");
  EXPECT_TRUE(available());
  unset_env("VELTORA_KEYCHAIN");
  use_dotenv({{"VELTORA_KEYCHAIN", "oFF"}});
  EXPECT_FALSE(available());
}

TEST(KeychainPlatform, OutsideMacosASecurityProgramOnThePathIsNeverRun) {
  veltora::testing::TempDir dir;
  unset_env("VELTORA_KEYCHAIN");
  test::FakeSecurity tool(dir.path(), test::FakeSecurity::Use::path_only);
  tool.put_raw("acct", codec::base64_encode("{\"token\": \"t\"}"));
  EXPECT_FALSE(available());
  EXPECT_FALSE(get("acct").has_value());
  EXPECT_FALSE(set("acct", "secret"));
  EXPECT_FALSE(remove("acct"));
  EXPECT_EQ(tool.runs(), 0u);
  EXPECT_EQ(TOOL, "/usr/bin/security");
}

TEST_F(KeychainTest, OnlyAJsonObjectIsAToken) {
  const std::string token = "{\"token\": \"t\", \"refresh_token\": \"r\"}";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt}, {"pas du json", std::nullopt}, {"[1, 2]", std::nullopt},
      {"\"texte\"", std::nullopt}, {"{\"token\": ", std::nullopt}, {token, token},
  };
  for (const auto& [stored, expected] : cases) {
    tool_->put_raw("acct", codec::base64_encode(stored));
    EXPECT_EQ(get_token("acct"), expected) << stored;
    ASSERT_TRUE(remove("acct"));
  }
  EXPECT_FALSE(get_token("missing").has_value());
}

TEST_F(KeychainTest, SecretRoundTripsWithoutEverStandingOnACommandLine) {
  const std::string secret = "{\"token\": \"tok-SECRET-\\\"q\\\"\", \"x\": \"a\\\\b\"}\nligne 2 été";
  const std::string account = "gmail:/tmp/a \"b\" \\c/token.json";
  ASSERT_TRUE(set(account, secret));
  EXPECT_EQ(get(account), secret);
  EXPECT_EQ(tool_->raw(account), codec::base64_encode(secret));
  EXPECT_EQ(tool_->argv_log().find("tok-SECRET"), std::string::npos);
  EXPECT_EQ(tool_->argv_log().find(codec::base64_encode(secret)), std::string::npos);
  // The one interactive command, with the account escaped.
  EXPECT_EQ(tool_->stdin_log(), "add-generic-password -U -s \"Veltora\" -a \"gmail:/tmp/a \\\"b\\\" \\\\c/token.json\" -w " +
                                    codec::base64_encode(secret) + "\n");
  // Replacing keeps one item.
  ASSERT_TRUE(set(account, "second"));
  EXPECT_EQ(get(account), "second");
  EXPECT_EQ(tool_->item_count(), 1u);
}

TEST_F(KeychainTest, ReadsThatAreNotStrictBase64OfUtf8GiveNone) {
  tool_->put_raw("x", "not base64!");
  tool_->put_raw("y", codec::base64_encode("\xff\xfe"));
  tool_->put_raw("z", codec::base64_encode("ok"));
  EXPECT_FALSE(get("x").has_value());
  EXPECT_FALSE(get("y").has_value());
  EXPECT_EQ(get("z"), "ok");
  EXPECT_FALSE(get("missing").has_value());
  tool_->set_mode("locked");
  EXPECT_FALSE(get("z").has_value());
}

TEST_F(KeychainTest, SetIsTrueOnlyWhenTheItemReadsBackEqual) {
  tool_->set_mode("mismatch");
  EXPECT_FALSE(set("acct", "secret"));
  tool_->set_mode("refuse");
  const std::size_t before = tool_->runs();
  EXPECT_FALSE(set("acct2", "secret"));
  EXPECT_EQ(tool_->runs(), before + 1) << "no read-back after a failed write";
}

TEST_F(KeychainTest, RemoveReportsWhetherAnItemWentAway) {
  ASSERT_TRUE(set("a", "1"));
  ASSERT_TRUE(set("b", "2"));
  EXPECT_TRUE(remove("a"));
  EXPECT_FALSE(remove("a"));
  EXPECT_FALSE(get("a").has_value());
  EXPECT_EQ(get("b"), "2");
}

TEST_F(KeychainTest, NamesWithControlCharactersAreRefusedBeforeAnyProgramRuns) {
  for (const std::string& account : {std::string("a\nadd-generic-password -s Veltora -a b -w x"), std::string("a\rb"),
                                    std::string("a\0b", 3), std::string("a\tb"), std::string("a\x7f")}) {
    EXPECT_FALSE(set(account, "secret"));
    EXPECT_FALSE(get(account).has_value());
    EXPECT_FALSE(remove(account));
  }
  EXPECT_EQ(tool_->runs(), 0u);
}

}  // namespace
}  // namespace veltora::keychain
