#pragma once
// A data folder with its store, one loopback stub standing for the mailbox (Gmail API and
// Microsoft Graph) and the model service, and the log lines captured.
#include "support/fixtures.hpp"
#include "support/http_stub.hpp"
#include "veltora/codec.hpp"
#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/log.hpp"
#include "veltora/replies.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltora::replies::testing {

namespace fs = std::filesystem;
using test::HttpStub;
using test::StubRequest;
using test::StubResponse;

inline constexpr const char* MODEL_KEY = "sk-ant-REPLIES-KEY-7";

struct OfferSpec {
  std::string title = "Développeur Java";
  std::optional<std::string> company = "Acme";
  std::string status = "new";
  std::optional<std::string> employer = std::nullopt;
  std::optional<std::string> applied_at = std::nullopt;
  int days_ago = 0;
  std::optional<long long> duplicate_of = std::nullopt;
  std::optional<std::string> notes = std::nullopt;
};

struct EventSpec {
  std::string kind = "entretien";
  std::string state = "pending";
  std::optional<long long> offer_id = std::nullopt;
  std::optional<std::string> previous_status = std::nullopt;
  std::string sender = "Acme RH <rh@acme.fr>";
  std::string subject = "Votre candidature";
  std::string excerpt = "Bonjour, merci pour votre candidature chez Acme.";
  std::string summary = "Entretien proposé";
  std::optional<std::string> interview_at = std::nullopt;
  int days_ago = 1;
  std::optional<std::string> link = std::nullopt;
};

// The text of one model answer holding the classification fields.
inline Json classification(const std::string& kind, long long offer_id, const std::string& confidence = "haute",
                           const std::string& summary = "Résumé", const std::string& interview_at = "") {
  return Json{{"kind", kind},
              {"offer_id", offer_id},
              {"confidence", confidence},
              {"summary", summary},
              {"interview_at", interview_at}};
}

inline StubResponse model_answer(const std::string& text,
                                 Json usage = {{"input_tokens", 1000}, {"output_tokens", 100}}) {
  return StubResponse::json(Json{{"id", "msg_1"},
                                 {"type", "message"},
                                 {"role", "assistant"},
                                 {"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
                                 {"stop_reason", "end_turn"},
                                 {"usage", usage}});
}

// "Objet : ..." of the user message a classification request carries.
inline std::string subject_of(const StubRequest& r) {
  const std::string text = r.json()["messages"][0]["content"].get<std::string>();
  const std::string mark = "\nObjet : ";
  const auto start = text.find(mark) + mark.size();
  return text.substr(start, text.find('\n', start) - start);
}

// One mail as both providers describe it.
struct MailSpec {
  std::string id;
  std::string from;  // "Name <address>"
  std::string subject;
  std::optional<std::string> html = "<p>Bonjour</p>";
  long long seconds_ago = 3600;
};

using veltora::testing::iso_utc;

class RepliesTest : public veltora::testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    veltora::testing::set_env("VELTORA_KEYCHAIN", "off");
    log::set_level(log::Level::info);
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
    stub_ = std::make_unique<HttpStub>();
    use_dotenv({{"VELTORA_GMAIL_API_URL", stub_->url()},
                {"VELTORA_GRAPH_URL", stub_->url()},
                {"VELTORA_GMAIL_WEB_URL", "https://webmail.test"},
                {"ANTHROPIC_BASE_URL", stub_->url()},
                {"ANTHROPIC_API_KEY", MODEL_KEY}});
    db_ = db::connect(db_path());
  }

  void TearDown() override {
    stub_.reset();
    db_.close();
    log::set_sink(nullptr);
    log::set_level(log::Level::warning);
    for (const auto& line : lines_) EXPECT_EQ(line.find(MODEL_KEY), std::string::npos) << line;
    HomeTest::TearDown();
  }

  fs::path db_path() const { return home_ / "data" / "veltora.db"; }

  config::Config cfg() const {
    config::Config c;
    c.db_path = db_path();
    c.replies = replies_;
    c.gmail = gmail_;
    return c;
  }

  long long add_offer(const OfferSpec& o) {
    db_.execute(
        "INSERT INTO offers (source, source_id, title, company, employer, url, fetched_at, status, applied_at, "
        "duplicate_of, notes) VALUES ('adzuna', ?, ?, ?, ?, ?, datetime('now', ?), ?, ?, ?, ?)",
        {"a-" + std::to_string(++counter_), o.title, o.company, o.employer,
         "https://emploi.example/" + std::to_string(counter_), "-" + std::to_string(o.days_ago) + " days", o.status,
         o.applied_at, o.duplicate_of, o.notes});
    const long long id = db_.last_insert_rowid();
    db_.commit();
    return id;
  }

  long long add_event(const EventSpec& e) {
    db_.execute(
        "INSERT INTO mail_events (gmail_id, received_at, sender, subject, excerpt, kind, offer_id, confidence, summary, "
        "interview_at, state, previous_status, created_at, link) VALUES (?, datetime('now', ?), ?, ?, ?, ?, ?, "
        "'moyenne', ?, ?, ?, ?, datetime('now'), ?)",
        {"m-" + std::to_string(++counter_), "-" + std::to_string(e.days_ago) + " days", e.sender, e.subject, e.excerpt,
         e.kind, e.offer_id, e.summary, e.interview_at, e.state, e.previous_status, e.link});
    const long long id = db_.last_insert_rowid();
    db_.commit();
    return id;
  }

  db::Row offer(long long id) { return *db_.query_one("SELECT * FROM offers WHERE id = ?", {id}); }
  db::Row event(long long id) { return *db_.query_one("SELECT * FROM mail_events WHERE id = ?", {id}); }
  long long count(const std::string& sql) { return *db_.query_one(sql)->integer("n"); }

  // --- mailbox stubs ---------------------------------------------------------------------
  void gmail_connected() {
    veltora::testing::write_text(
        home_ / "secrets" / "gmail_token.json",
        json::dump(Json{{"token", "g-access"}, {"refresh_token", "g-refresh"}, {"token_uri", stub_->url("/token")},
                        {"client_id", "c"}, {"client_secret", "s"},
                        {"scopes", {"https://www.googleapis.com/auth/gmail.readonly"}},
                        {"expiry", iso_utc(std::time(nullptr) + 3600)}}));
  }
  void outlook_connected() {
    veltora::testing::write_text(home_ / "secrets" / "outlook_token.json",
                                 json::dump(Json{{"refresh_token", "o-refresh"},
                                                 {"access_token", "o-access"},
                                                 {"expires_at", static_cast<double>(std::time(nullptr) + 3600)}}));
  }

  // Every search lists every mail (Gmail ids are hexadecimal, newest the largest).
  void serve_gmail(std::vector<MailSpec> mails) {
    const std::time_t now = served_at_ = std::time(nullptr);
    stub_->on("GET", "/gmail/v1/users/me/messages", [mails](const StubRequest&) {
      Json refs = Json::array();
      for (const auto& m : mails) refs.push_back({{"id", m.id}});
      return StubResponse::json({{"messages", refs}});
    });
    stub_->on("GET", "/gmail/v1/users/me/messages/*", [mails, now](const StubRequest& r) {
      const std::string id = r.path.substr(r.path.rfind('/') + 1);
      for (const auto& m : mails) {
        if (m.id != id) continue;
        Json payload{{"mimeType", "multipart/alternative"},
                     {"headers", {{{"name", "From"}, {"value", m.from}}, {{"name", "Subject"}, {"value", m.subject}}}},
                     {"parts", Json::array()}};
        if (m.html)
          payload["parts"].push_back({{"mimeType", "text/html"}, {"body", {{"data", codec::base64url_encode(*m.html)}}}});
        const long long ms = (static_cast<long long>(now) - m.seconds_ago) * 1000;
        return StubResponse::json({{"id", m.id}, {"internalDate", std::to_string(ms)}, {"payload", payload}});
      }
      return StubResponse::status_only(404);
    });
  }

  void serve_outlook(std::vector<MailSpec> mails) {
    const std::time_t now = served_at_ = std::time(nullptr);
    stub_->on("GET", "/v1.0/me/mailFolders/*", [](const StubRequest& r) {
      return StubResponse::json({{"id", "F-" + r.path.substr(r.path.rfind('/') + 1)}});
    });
    auto address_of = [](const std::string& from) {
      const auto lt = from.find('<');
      return std::pair{lt == std::string::npos ? std::string() : from.substr(0, lt - 1),
                       lt == std::string::npos ? from : from.substr(lt + 1, from.size() - lt - 2)};
    };
    stub_->on("GET", "/v1.0/me/messages", [mails, now](const StubRequest&) {
      Json value = Json::array();
      for (const auto& m : mails)
        value.push_back({{"id", m.id},
                         {"receivedDateTime", iso_utc(now - m.seconds_ago)},
                         {"parentFolderId", "INBOX"}});
      return StubResponse::json({{"value", value}});
    });
    stub_->on("GET", "/v1.0/me/messages/*", [mails, address_of, now](const StubRequest& r) {
      const std::string id = r.path.substr(r.path.rfind('/') + 1);
      for (const auto& m : mails) {
        if (m.id != id) continue;
        auto [name, address] = address_of(m.from);
        Json full{{"id", m.id},
                  {"receivedDateTime", iso_utc(now - m.seconds_ago)},
                  {"from", {{"emailAddress", {{"name", name}, {"address", address}}}}},
                  {"subject", m.subject},
                  {"webLink", "https://outlook.office.test/owa/?ItemID=" + m.id},
                  {"parentFolderId", "INBOX"}};
        if (m.html) full["body"] = {{"contentType", "html"}, {"content", *m.html}};
        return StubResponse::json(full);
      }
      return StubResponse::status_only(404);
    });
  }

  // The model answers each mail by its subject; unknown subjects are an overload.
  void serve_model(std::map<std::string, StubResponse> by_subject) {
    stub_->on("POST", "/v1/messages", [by_subject = std::move(by_subject)](const StubRequest& r) {
      auto it = by_subject.find(subject_of(r));
      if (it != by_subject.end()) return it->second;
      return StubResponse::json({{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "busy"}}}},
                                529);
    });
  }

  std::vector<StubRequest> model_requests() const { return stub_->requests("POST", "/v1/messages"); }
  std::size_t mail_downloads() const {
    std::size_t n = 0;
    for (const auto& r : stub_->requests())
      n += r.path.starts_with("/gmail/v1/users/me/messages/") || r.path.starts_with("/v1.0/me/messages/");
    return n;
  }

  std::vector<std::string> log_lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  Json replies_ = Json{{"model", "claude-haiku-5-5"}, {"concurrency", 2}};
  Json gmail_ = Json::object();
  std::time_t served_at_ = 0;  // "now" of the mailbox stubs
  std::unique_ptr<HttpStub> stub_;
  db::Db db_;
  int counter_ = 0;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace veltora::replies::testing
