#pragma once
// Google's and Microsoft's sign-in and Gmail's files for the mailbox tests, on loopback stubs.
#include "support/http_stub.hpp"

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace veltora::test {

inline constexpr std::string_view GOOGLE_CLIENT_ID = "client-1.apps.googleusercontent.com";

struct OAuthTokens {
  std::string code;
  std::string access;
  std::string refresh;
};

// Consent pages that send the browser straight back with their code, and token endpoints
// that give their tokens only for that code with the verifier of the challenge the consent
// page was shown. Must outlive the stubs it serves on.
class MailConsent {
 public:
  // Google: /o/oauth2/auth and /token.
  void serve_google(HttpStub& stub, OAuthTokens tokens);
  // Microsoft: /common/oauth2/v2.0/authorize and /common/oauth2/v2.0/token.
  void serve_microsoft(HttpStub& stub, OAuthTokens tokens);

 private:
  std::mutex mutex_;
  std::string google_challenge_, microsoft_challenge_;
};

// secrets/gmail_credentials.json of an installed Google app whose pages are on `google`.
void write_gmail_credentials(const std::filesystem::path& home, const HttpStub& google,
                             std::string_view client_secret);

// A Gmail token as the engine stores it, for that app, valid until `expiry`.
Json gmail_token(const HttpStub& google, std::string_view access, const Json& refresh, std::string_view client_secret,
                 std::time_t expiry);

// How many single messages Gmail's API on that stub was asked for.
std::size_t gmail_message_reads(const HttpStub& google);

}  // namespace veltora::test
