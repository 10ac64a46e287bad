#pragma once
// OAuth 2.0 client-credentials tokens for the workflow gateway: fetched from the authorization
// server, cached until shortly before they expire, dropped when the gateway refuses them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "service/context/clock.h"
#include "service/context/context.h"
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

// A lifetime the server does not give is taken as this; a longer one is cut to kMaxLifetime.
inline constexpr std::chrono::seconds kDefaultLifetime{300};
inline constexpr std::chrono::seconds kMaxLifetime{24 * 3600};
// Largest token answer read.
inline constexpr size_t kMaxAnswerBytes = size_t{64} * 1024;
// A failed token request is not repeated before this pause.
inline constexpr std::chrono::milliseconds kRetryPause{1000};

class TokenSource {
 public:
  // `request_timeout` bounds one token request. `clock` tells when tokens reach their refresh point
  // and expire, and when a failed request may be made again.
  explicit TokenSource(Credentials credentials,
                       std::chrono::milliseconds request_timeout = std::chrono::milliseconds(10000),
                       std::shared_ptr<clock::Clock> clock = clock::Real());
  ~TokenSource();
  TokenSource(const TokenSource&) = delete;
  TokenSource& operator=(const TokenSource&) = delete;

  // The access token. A cached token is used until it expires: once its refresh point (a tenth of its
  // life before expiry, at most 30 s) has passed, one request for the next token runs in the
  // background while callers go on with the cached one, and a failed refresh is tried again after
  // kRetryPause. Without a valid token the caller waits for one request (only one runs at a time,
  // and no lock is held across it), tried again within the context's time. The error text never
  // holds the secret, nor a password in the URL.
  errors::Result<std::string> Token(const Context& ctx);
  // The same within one request timeout.
  errors::Result<std::string> Token();
  // Drops the cached token when it is still `token` (the gateway refused it).
  void Invalidate(const std::string& token);
  // Token requests made so far.
  int64_t Fetches() const;

 private:
  using Clock = std::chrono::steady_clock;
  errors::Result<std::pair<std::string, std::chrono::seconds>> Fetch(const Context& ctx) const;
  // Keeps a fetched token or the failure; wakes the waiters. Under mu_.
  void SettleLocked(const errors::Result<std::pair<std::string, std::chrono::seconds>>& fetched, Clock::time_point at);

  Credentials credentials_;
  std::chrono::milliseconds request_timeout_;
  std::shared_ptr<clock::Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // a request ended
  bool fetching_ = false;
  std::thread refresher_;
  std::string token_;
  Clock::time_point refresh_at_{};
  Clock::time_point expires_at_{};
  Clock::time_point retry_at_{};
  errors::Error last_error_{""};
  int64_t fetches_ = 0;
};

// The token and its lifetime from a token server's 200 answer: a JSON object whose access_token is a
// non-empty string of bearer-token characters, token_type (when given) a string, expires_in (when
// given) a number or a text that is one; the lifetime is kDefaultLifetime when absent, at most
// kMaxLifetime. The error says which of these the answer broke.
errors::Result<std::pair<std::string, std::chrono::seconds>> ParseTokenAnswer(std::string_view body);

// application/x-www-form-urlencoded encoding of one value.
std::string FormEncode(const std::string& value);

}  // namespace service::oauth
