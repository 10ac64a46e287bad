#pragma once
// OAuth 2.0 client-credentials tokens for the workflow gateway: fetched from the authorization
// server, cached until shortly before they expire, dropped when the gateway refuses them.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "service/errors/errors.h"

namespace service::oauth {

struct Credentials {
  std::string client_id;
  std::string client_secret;
  std::string authorization_server_url;
  std::string audience;
  std::string scope;
  // Nothing configured: calls go without a token.
  bool Empty() const { return client_id.empty() && client_secret.empty() && authorization_server_url.empty(); }
};

// The configured values with ZEEBE_CLIENT_ID, ZEEBE_CLIENT_SECRET, ZEEBE_AUTHORIZATION_SERVER_URL,
// ZEEBE_TOKEN_AUDIENCE and ZEEBE_TOKEN_SCOPE applied from the environment (non-empty ones win).
// Error when some but not all of id, secret and server URL are given.
errors::Result<Credentials> Resolve(Credentials configured);

class TokenSource {
 public:
  // `request_timeout` bounds one token request.
  explicit TokenSource(Credentials credentials,
                       std::chrono::milliseconds request_timeout = std::chrono::milliseconds(10000));
  // The cached access token, or a new one when there is none or it expires soon. The error text
  // never holds the secret.
  errors::Result<std::string> Token();
  // Drops the cached token when it is still `token` (the gateway refused it).
  void Invalidate(const std::string& token);
  // Token requests made so far.
  int64_t Fetches() const;

 private:
  errors::Result<std::pair<std::string, std::chrono::seconds>> Fetch() const;

  Credentials credentials_;
  std::chrono::milliseconds request_timeout_;
  mutable std::mutex mu_;
  std::string token_;
  std::chrono::steady_clock::time_point refresh_at_{};
  std::chrono::steady_clock::time_point retry_at_{};
  errors::Error last_error_{""};
  int64_t fetches_ = 0;
};

// application/x-www-form-urlencoded encoding of one value.
std::string FormEncode(const std::string& value);

}  // namespace service::oauth
