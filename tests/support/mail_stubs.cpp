/*
 * Plays the OAuth code flow with PKCE on stub routes and builds the Gmail credentials and token
 * that point to them. The consent route keeps the challenge it was shown, and the token route
 * checks the code and the verifier against it, so the consent page must be visited first. Handlers
 * run on the stub's connection threads, and the mutex guards the challenges they share. One
 * challenge is kept for each provider: a second visit replaces the first.
 */
#include "support/mail_stubs.hpp"

#include "support/fixtures.hpp"
#include "veltora/codec.hpp"
#include "veltora/http.hpp"

namespace veltora::test {

namespace {

// The S256 method of PKCE: the verifier sent with the token request is hashed and compared with
// the challenge from the consent page, which ties both requests to one sign-in.
bool verifier_matches(const StubRequest& r, const std::string& challenge) {
  return codec::base64url_encode(codec::sha256(r.form_field("code_verifier").value_or(""))) == challenge;
}

}  // namespace

void MailConsent::serve_google(HttpStub& stub, OAuthTokens tokens) {
  stub.on("GET", "/o/oauth2/auth", [this, code = tokens.code](const StubRequest& r) {
    std::lock_guard lock(mutex_);
    google_challenge_ = r.param("code_challenge").value_or("");
    // A code with "&" in it would be cut short at that character if it were not encoded.
    return StubResponse::redirect(r.param("redirect_uri").value_or("") + "?state=" + r.param("state").value_or("") +
                                  "&code=" + http::url_encode(code));
  });
  stub.on("POST", "/token", [this, tokens](const StubRequest& r) {
    std::lock_guard lock(mutex_);
    // form_field gives an optional, and an empty one equals no string, so a request without a code
    // is refused like one with a wrong code.
    if (r.form_field("code") != tokens.code || !verifier_matches(r, google_challenge_))
      return StubResponse::json({{"error", "invalid_grant"}}, 400);
    return StubResponse::json({{"access_token", tokens.access}, {"expires_in", 3599}, {"refresh_token", tokens.refresh}});
  });
}

void MailConsent::serve_microsoft(HttpStub& stub, OAuthTokens tokens) {
  stub.on("GET", "/common/oauth2/v2.0/authorize", [this, code = tokens.code](const StubRequest& r) {
    std::lock_guard lock(mutex_);
    microsoft_challenge_ = r.param("code_challenge").value_or("");
    // The code goes into the URL as it is here, so it must hold only characters that stand for
    // themselves in a query.
    return StubResponse::redirect(r.param("redirect_uri").value_or("") + "?code=" + code +
                                  "&state=" + r.param("state").value_or(""));
  });
  stub.on("POST", "/common/oauth2/v2.0/token", [this, tokens](const StubRequest& r) {
    std::lock_guard lock(mutex_);
    if (r.form_field("code") != tokens.code || !verifier_matches(r, microsoft_challenge_))
      return StubResponse::json({{"error", "invalid_grant"}}, 400);
    return StubResponse::json({{"access_token", tokens.access}, {"refresh_token", tokens.refresh}, {"expires_in", 3600}});
  });
}

void write_gmail_credentials(const std::filesystem::path& home, const HttpStub& google,
                             std::string_view client_secret) {
  // Both addresses carry the port this stub was given, so the file is of use only with that stub.
  veltora::testing::write_text(home / "secrets" / "gmail_credentials.json",
                               json::dump(Json{{"installed",
                                                {{"client_id", GOOGLE_CLIENT_ID},
                                                 {"client_secret", client_secret},
                                                 {"auth_uri", google.url("/o/oauth2/auth")},
                                                 {"token_uri", google.url("/token")},
                                                 {"redirect_uris", {"http://localhost"}}}}}));
}

Json gmail_token(const HttpStub& google, std::string_view access, const Json& refresh, std::string_view client_secret,
                 std::time_t expiry) {
  return Json{{"token", access},
              {"refresh_token", refresh},
              {"token_uri", google.url("/token")},
              {"client_id", GOOGLE_CLIENT_ID},
              {"client_secret", client_secret},
              {"scopes", {"https://www.googleapis.com/auth/gmail.readonly"}},
              {"expiry", veltora::testing::iso_utc(expiry)}};
}

std::size_t gmail_message_reads(const HttpStub& google) {
  std::size_t n = 0;
  // The comparison adds 1 or 0. The "/" at the end keeps out requests for the message list, whose
  // path stops at "messages".
  for (const auto& r : google.requests()) n += r.path.starts_with("/gmail/v1/users/me/messages/");
  return n;
}

}  // namespace veltora::test
