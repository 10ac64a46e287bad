// The client over libcurl: tokens, the generic verbs and the operations with their own handling.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/api/api.h"
#include "service/api/build_url.h"
#include "service/api/token_source.h"
#include "service/context/context.h"
#include "service/metrics/metrics.h"
#include "service/util/ascii/ascii.h"

namespace service::api {

namespace {

using std::chrono::milliseconds;

// Cuts ASCII white space at both ends and keeps what is inside: " a b\r\n" gives "a b". Text made
// of white space alone gives "", because b stops at e and the second loop then has nothing to cut.
std::string Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// "application/json", "text/json", "application/x+json", "application/json-seq" (any case).
bool IsJSONType(std::string_view ct) {
  std::string t;
  for (char c : ct) {
    // Parameters are dropped before comparing: "Application/JSON; charset=utf-8" becomes
    // "application/json".
    if (c == ';') break;
    t.push_back(ascii::Lower(c));
  }
  t = Trim(t);
  auto slash = t.find('/');
  if (slash == std::string::npos) return false;
  // Both views point into t, so t must not change from here on.
  std::string_view type(t.data(), slash), sub(t.data() + slash + 1, t.size() - slash - 1);
  if (type != "application" && type != "text") return false;
  // The size test asks for something in front of the suffix: "problem+json" passes, a bare "+json"
  // does not.
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json")) || sub.starts_with("json-");
}

// "Get", "Post", ... as transport errors name the method.
std::string MethodWord(std::string_view m) {
  std::string w(m);
  // Starts at 1 so that the first letter keeps its case: "DELETE" becomes "Delete".
  for (size_t i = 1; i < w.size(); ++i) w[i] = ascii::Lower(w[i]);
  return w;
}

// Accepts visible ASCII other than ":". A colon, space or control character in a name would move
// the point where the receiver splits the header line.
bool ValidHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= ' ' || c >= 127 || c == ':') return false;
  }
  return true;
}

// CR or LF would end the header line and let the rest of the value become a header of its own. A
// NUL would cut the value short, as libcurl is given the line as a C string.
bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Keeps the body up to kMaxAnswerBytes; a longer one ends the transfer (a peer cannot fill the memory).
size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  // Tested before appending, so the body never grows past the limit. Taking fewer bytes than
  // offered makes libcurl end the transfer with CURLE_WRITE_ERROR, which Send turns into the
  // "longer than" message.
  if (body->size() + size * n > kMaxAnswerBytes) return 0;
  body->append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line, status line and closing blank line included, and the
// data has no terminating NUL. The full size is returned even for lines that are not kept, since
// any other count would abort the transfer.
size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
  auto* resp = static_cast<Response*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    resp->Header.clear();  // a new response (after 100 Continue or a redirect)
    return size * n;
  }
  // Splits at the first colon, so a value may contain more of them. The blank line ending the
  // headers has none and is skipped.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    resp->Header.emplace(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return size * n;
}

// Lets a unique_ptr own the header list, so that each return path of Send frees it.
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// How long a request may take: a whole-request limit, or none (then only connecting is bounded and
// dead peers are found by TCP keep-alive).
struct Limit {
  milliseconds total{0};  // 0: none
};

// Bounds connecting when no total limit applies, as for DataSourceProxy under a context without a
// deadline. Without it only libcurl's own default would bound an unreachable host.
constexpr milliseconds kConnectLimitWithoutTotal{30000};

// The limit capped by the context's time left. `by_context` tells whether the context set it.
Limit Capped(const Context& ctx, Limit limit, bool& by_context) {
  by_context = false;
  auto left = ctx.Remaining();
  // A context without a deadline leaves the limit as given, which may still be none.
  if (!left) return limit;
  // At least 1 ms: a zero limit would mean none to libcurl.
  auto ms = std::max(milliseconds(1), std::chrono::ceil<milliseconds>(*left));
  // With 1500 ms left, a 60000 ms limit becomes 1500 and by_context is true; with no limit the
  // 1500 ms apply as well. With 90000 ms left the 60000 stay, and a timeout is then reported as
  // the request's own.
  if (limit.total.count() == 0 || ms < limit.total) {
    limit.total = ms;
    by_context = true;
  }
  return limit;
}

// Stops a transfer whose context was cancelled (libcurl asks about once a second, and on progress).
int AbortWhenDone(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes curl_easy_perform fail with CURLE_ABORTED_BY_CALLBACK, which Send
  // reports as the context's error.
  return static_cast<const Context*>(user)->Done() ? 1 : 0;
}

// `Post "URL": context deadline exceeded`, keeping the context error's kind.
std::unexpected<errors::Error> ContextError(std::string_view method, const std::string& url, const errors::Error& e) {
  return errors::Fail(errors::Wrap(e, formatx::Sprintf("%s %q: ", MethodWord(method), url)));
}

// Easy handles kept per thread and client, so that a request does not set one up from nothing; the
// handle's connection is kept too when the client keeps connections alive. A handle whose client is
// gone is dropped once the thread holds more than a few.
class ThreadHandles {
 public:
  // Runs when the thread ends and closes the connections its handles still hold.
  ~ThreadHandles() {
    for (auto& [owner, handle] : handles_) curl_easy_cleanup(handle);
  }
  // Returns this thread's handle for the client with its options back at their defaults, or null
  // when libcurl cannot create one. The pointer stays good until a later call on the same thread
  // evicts it, so use it for one request and do not store it.
  CURL* For(uint64_t owner) {
    for (auto& [o, handle] : handles_) {
      if (o == owner) {
        // The reset clears options but keeps open connections and the DNS cache, which is what
        // makes keep_alive work from one request to the next.
        curl_easy_reset(handle);
        return handle;
      }
    }
    CURL* handle = curl_easy_init();
    if (handle == nullptr) return nullptr;
    // The new handle exists before an old one is dropped, so a failed init leaves the kept ones
    // alone. The front entry is the one created first, not the one least recently used: with
    // clients 1 to 4 held, client 5 pushes out client 1, which gets a new handle on its next
    // request.
    if (handles_.size() >= kMaxHandles) {
      curl_easy_cleanup(handles_.front().second);
      handles_.erase(handles_.begin());
    }
    handles_.emplace_back(owner, handle);
    return handle;
  }

 private:
  static constexpr size_t kMaxHandles = 4;
  // Pairs of client id and handle, in order of creation. At most four entries, so a linear search
  // is enough.
  std::vector<std::pair<uint64_t, CURL*>> handles_;
};

// One set per thread needs no lock and keeps a handle from being used by two threads at once,
// which libcurl forbids.
thread_local ThreadHandles thread_handles;

// One request: on a fresh connection closed afterwards, or on the thread's kept connection to the
// client's server when `keep_alive`. Nothing is sent once the context is done; the request may take the
// smaller of the limit and the context's time left, and ends early when the context is cancelled. When
// the context ends it, the error is the context's (kind kept).
Result<Response> Send(const Context& ctx, uint64_t owner, bool keep_alive, std::string_view method,
                      const std::string& url, const Header& header, const std::string* body, Limit given) {
  auto context_error = [&](const errors::Error& e) { return ContextError(method, url, e); };
  if (auto e = ctx.Err()) return context_error(*e);
  // Checked before a handle is taken, as libcurl sends header lines as they are given. The errors
  // name the header but not its value, which may be the token.
  for (const auto& [k, v] : header) {
    if (!ValidHeaderName(k)) return errors::Fail(formatx::Sprintf("net/http: invalid header field name %q", k));
    if (!ValidHeaderValue(v)) {
      return errors::Fail(formatx::Sprintf("net/http: invalid header field value for %q", k));
    }
  }
  bool by_context = false;
  Limit limit = Capped(ctx, given, by_context);
  CURL* c = thread_handles.For(owner);
  if (c == nullptr) return errors::Fail(formatx::Sprintf("%s %q: curl_easy_init failed", MethodWord(method), url));
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&](const std::string& line) {
    // libcurl copies the line and returns the list's head, which is the same pointer once the list
    // has an element. Ownership is therefore released before the reset; resetting directly would
    // free the list just extended.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  // libcurl reads "Name:" as an order to leave the header out; "Name;" is its form for a header
  // sent with an empty value.
  for (const auto& [k, v] : header) add(v.empty() ? k + ";" : std::string(k).append(": ").append(v));
  add("Expect:");  // no 100-continue round trip

  Response resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which does not work in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (keep_alive) {
    // One kept connection is enough, since the handle belongs to one client on one thread and runs
    // one request at a time.
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
  } else {
    // FRESH_CONNECT refuses a connection left from earlier and FORBID_REUSE closes this one
    // afterwards; both are needed, as the handle itself is kept.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.Body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The progress callback is off by default; without this line AbortWhenDone would not be called
  // and a cancelled context would not stop the transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, AbortWhenDone);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  // Zero must not reach TIMEOUT_MS as a limit, since libcurl takes it as "no timeout"; the other
  // branch handles that case.
  if (limit.total.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.total.count()));
  } else {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectLimitWithoutTotal.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  }
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else {
    // The temporary string is enough because libcurl copies string options. The body pointer set
    // with POSTFIELDS below is not copied, so the caller's string must live until the transfer
    // ends.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  // POSTFIELDS by itself turns the request into a POST; for PUT and PATCH the CUSTOMREQUEST above
  // still decides the method sent. The explicit size lets the body contain NUL bytes.
  if (body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
  } else if (method == "POST") {
    // A POST without a body needs an explicit empty one, or libcurl would try to get the data from
    // its read callback.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }
  // The steady clock is not moved by changes of the system time. The measured time leaves out the
  // token lookup, which happened before Send.
  const auto started = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(c);
  // The handle outlives this request: nothing may keep pointing at this frame.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // Transport failures are counted under status 0, even when a status line had arrived before the
  // transfer broke off.
  metrics::ApiRequest(ServiceOfURL(url), rc == CURLE_OK ? static_cast<int>(code) : 0,
                      std::chrono::steady_clock::now() - started);
  if (rc != CURLE_OK) {
    // A timeout counts as the context's only if Capped took the limit from it. libcurl's timer can
    // fire a moment before the context reports itself done, hence the fallback to
    // DeadlineExceeded.
    if (rc == CURLE_ABORTED_BY_CALLBACK || (rc == CURLE_OPERATION_TIMEDOUT && by_context)) {
      return context_error(ctx.Err().value_or(errors::DeadlineExceeded()));
    }
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // A write error is put down to the size limit when one more chunk could have passed it. A
    // chunk holds at most CURL_MAX_WRITE_SIZE bytes, so a body refused by WriteBody always meets
    // this test.
    if (rc == CURLE_WRITE_ERROR && resp.Body.size() + CURL_MAX_WRITE_SIZE > kMaxAnswerBytes) {
      why = formatx::Sprintf("the answer is longer than %d bytes", static_cast<int64_t>(kMaxAnswerBytes));
    }
    // The request's own timeout gets the deadline kind too, so callers can test the kind without
    // knowing which limit ran out.
    errors::Error e(formatx::Sprintf("%s %q: %s", MethodWord(method), url, why),
                    rc == CURLE_OPERATION_TIMEDOUT ? errors::Kind::kDeadlineExceeded : errors::Kind::kNone);
    return errors::Fail(std::move(e));
  }
  // Any status, 404 and 500 included, is a success at this level; the callers judge it.
  resp.StatusCode = static_cast<int>(code);
  return resp;
}

// Ids are not reused, unlike addresses: a new client can never pick up a handle that a destroyed
// client left in some thread. Relaxed order is enough, as only uniqueness matters.
uint64_t NextClientID() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Uses the wall clock because ExpiresAt is in Unix seconds.
int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whether a cached token may still be used: now <= ExpiresAt - 5 (without overflow).
bool Fresh(const AuthToken& t, int64_t now) {
  // Guards the subtraction below against overflow. With ExpiresAt 1000 a token is used up to and
  // including second 995 and read again from 996.
  if (t.ExpiresAt < LLONG_MIN + 5) return false;
  return now <= t.ExpiresAt - 5;
}

// The verbs go through Do, which gets the token, completes the headers, calls Send and decodes;
// the four special operations repeat those steps with their own rules. Configuration, hosts and
// fixed headers do not change after construction and are read without a lock. The token cache and
// the flights are the shared state that changes, and mu_ guards them.
class CurlClient final : public Client {
 public:
  CurlClient(std::shared_ptr<TokenSource> tokens, Config cfg, Options options)
      : token_source_(std::move(tokens)),
        cfg_(std::move(cfg)),
        hosts_(std::move(options.Services)),
        now_(options.Now ? std::move(options.Now) : SystemNow),
        on_token_wait_(std::move(options.OnTokenWait)) {
    if (cfg_.Schema.empty()) cfg_.Schema = "http";
    // Only 0 is replaced; a negative value stays and is handled in RequestLimit.
    if (cfg_.Timeout == 0) cfg_.Timeout = 60;
    headers_ = {{"Content-Type", "application/json"}, {"Request-Type", "service"}};
  }

  // Loops until there is a usable cached token, an ended context, another caller's result, or no
  // read in flight. In the last case this caller registers a Flight, reads outside the lock and
  // publishes the result.
  Result<AuthToken> FindToken(const Context& ctx, std::string_view project) override {
    std::string key(project);
    std::unique_lock lock(mu_);
    for (;;) {
      // The cache comes before the context check, so a fresh token is returned even under a
      // context that is done. now_ runs with mu_ held and must not call back into this client.
      if (auto it = tokens_.find(key); it != tokens_.end() && Fresh(it->second, now_())) return it->second;
      if (auto e = ctx.Err()) return errors::Fail(*e);
      auto flight = flights_.find(key);
      if (flight == flights_.end()) break;
      // Another caller is reading this project's token: wait for its answer within our context.
      std::shared_ptr<Flight> f = flight->second;
      if (on_token_wait_) {
        lock.unlock();
        on_token_wait_();
        lock.lock();
      }
      WaitFor(lock, ctx, [&] { return f->done; });
      if (!f->done) continue;  // our context ended: reported above
      // Taken as it is, without a Fresh test: if the store holds a token near its expiry, waiters
      // would otherwise read it again one after another.
      if (f->result) return f->result;
      // The reader's own context ended: read again under ours. Other errors are shared.
      if (!f->result.error().Is(errors::Kind::kDeadlineExceeded) && !f->result.error().Is(errors::Kind::kCanceled)) {
        return f->result;
      }
    }
    auto f = std::make_shared<Flight>();
    // Registered before the lock is released, so callers arriving from now on wait instead of
    // starting a second read.
    flights_[key] = f;
    lock.unlock();
    Result<AuthToken> result = ReadToken(ctx, project);
    lock.lock();
    // Failures are not cached; the next caller reads the store again.
    if (result) tokens_[key] = *result;
    f->result = result;
    f->done = true;
    // Cache, result and removal change under one lock, so no caller can find the flight gone and
    // the new token not yet there.
    flights_.erase(key);
    // Waiters for all projects share this condition variable; those of other projects wake, find
    // their own flight not done and wait on.
    flight_cv_.notify_all();
    return result;
  }

  Status Get(const Context& ctx, const URL& url, Header& header, Out result) override {
    return Judge(Do(ctx, "GET", url, header, nullptr, result));
  }
  Status Delete(const Context& ctx, const URL& url, Header& header, Out result) override {
    return Judge(Do(ctx, "DELETE", url, header, nullptr, result));
  }
  Status Post(const Context& ctx, const URL& url, Header& header, const Body& data, Out result) override {
    return Judge(Do(ctx, "POST", url, header, &data, result));
  }
  Status Put(const Context& ctx, const URL& url, Header& header, const Body& data, Out result) override {
    return Judge(Do(ctx, "PUT", url, header, &data, result));
  }
  Status Patch(const Context& ctx, const URL& url, Header& header, const Body& data, Out result) override {
    return Judge(Do(ctx, "PATCH", url, header, &data, result));
  }
  Result<Response> GetResp(const Context& ctx, const URL& url, Header& header, Out result) override {
    return Do(ctx, "GET", url, header, nullptr, result);
  }
  Result<Response> DeleteResp(const Context& ctx, const URL& url, Header& header, Out result) override {
    return Do(ctx, "DELETE", url, header, nullptr, result);
  }
  Result<Response> PostResp(const Context& ctx, const URL& url, Header& header, const Body& data, Out result) override {
    return Do(ctx, "POST", url, header, &data, result);
  }
  Result<Response> PutResp(const Context& ctx, const URL& url, Header& header, const Body& data, Out result) override {
    return Do(ctx, "PUT", url, header, &data, result);
  }
  Result<Response> PatchResp(const Context& ctx, const URL& url, Header& header, const Body& data,
                             Out result) override {
    return Do(ctx, "PATCH", url, header, &data, result);
  }

  URL Endpoint(Service service, std::string path) const override {
    URL u;
    u.Scheme = cfg_.Schema;
    // A configured Host replaces the address of every service family, not just one.
    u.Host = cfg_.Host.empty() ? hosts_.For(service) : cfg_.Host;
    u.Path = std::move(path);
    return u;
  }

  Result<std::string> DriverConfig(const Context& ctx, Header& h, std::string_view driver_id,
                                   std::string_view service_id) override {
    // Built first, so a refused id fails before the token store is asked.
    auto url = PathURL(Service::kDriver, "driver/driver/%s/%s/config", {driver_id, service_id});
    if (!url) return errors::Fail(url.error());
    auto token = FindToken(ctx, Project(h));
    if (!token) return errors::Fail(token.error());
    // Assigned, so the fixed headers replace the caller's values here; the other operations that
    // add them use try_emplace and let the caller's values win.
    for (const auto& [k, v] : headers_) h[k] = v;
    h["Authorization"] = Authorization(*token);
    auto resp = Send(ctx, id_, cfg_.KeepAlive, "GET", url->String(), h, nullptr, RequestLimit());
    if (!resp) return errors::Fail(resp.error());
    if (resp->StatusCode == 200) return std::move(resp->Body);
    return errors::Fail(errors::New(formatx::Sprintf("请求状态:%d,响应:%s", resp->StatusCode, Trim(resp->Body))));
  }

  CodedStatus FindFlowTaskById(const Context& ctx, Header& h, std::string_view id, Out result) override {
    auto url = PathURL(Service::kProcess, "flow/flowTask/%s", {id});
    if (!url) return {400, errors::Fail(url.error())};
    auto token = FindToken(ctx, Project(h));
    if (!token) return {400, errors::Fail(token.error())};
    for (const auto& [k, v] : headers_) h.try_emplace(k, v);
    h["Authorization"] = Authorization(*token);
    auto resp = Send(ctx, id_, cfg_.KeepAlive, "GET", url->String(), h, nullptr, RequestLimit());
    if (resp) {
      // A decoding failure replaces the response and is therefore returned with 400, not with the
      // status received.
      if (auto st = DecodeAnswer(*resp, result); !st) resp = errors::Fail(st.error());
    }
    if (!resp) return {400, errors::Fail(resp.error())};
    if (resp->StatusCode >= 200 && resp->StatusCode <= 204) return {resp->StatusCode, errors::Ok()};
    return {resp->StatusCode, errors::Fail(errors::New(Trim(resp->Body)))};
  }

  CodedStatus FindProjectQuery(const Context& ctx, Header& h, milliseconds limit, const Document& query,
                               Out result) override {
    auto qs = QueryString(query);
    if (!qs) return {400, errors::Fail(qs.error())};
    // The token comes from a fixed field, so the project header is neither read nor given its
    // default. Of the headers, just Authorization is added.
    auto token = FindToken(ctx, kBaseTokenField);
    if (!token) {
      // Relies on ReadToken passing the "absent" error through unchanged. The target is not
      // touched in this case.
      if (token.error().Is(errors::Kind::kRedisNil)) return {200, errors::Ok()};
      return {400, errors::Fail(token.error())};
    }
    h["Authorization"] = Authorization(*token);
    URL url = Endpoint(Service::kProject, "spm/project");
    url.RawQuery = *qs;
    Limit l;
    // A limit of 0 with a Timeout of 60 gives 60000 ms.
    l.total = limit.count() > 0 ? limit : RequestLimit().total;
    auto resp = Send(ctx, id_, cfg_.KeepAlive, "GET", url.String(), h, nullptr, l);
    if (resp && resp->StatusCode == 200) {
      if (auto st = DecodeAnswer(*resp, result); !st) resp = errors::Fail(st.error());
    }
    // Transport and decoding errors give 500 here, where FindFlowTaskById gives 400 for them.
    if (!resp) return {500, errors::Fail(resp.error())};
    if (resp->StatusCode == 200) return {200, errors::Ok()};
    return {resp->StatusCode, errors::Fail(errors::New(Trim(resp->Body)))};
  }

  Result<Response> DataSourceProxy(const Context& ctx, Header& h, std::string_view operation,
                                   const Body& data) override {
    auto url = PathURL(Service::kDataSource, "/ds/p/%s", {operation});
    if (!url) return errors::Fail(url.error());
    auto token = FindToken(ctx, Project(h));
    if (!token) return errors::Fail(token.error());
    h["Authorization"] = Authorization(*token);
    for (const auto& [k, v] : headers_) h.try_emplace(k, v);
    auto body = data.Encode();
    if (!body) return errors::Fail(body.error());
    // An empty Limit sets no total time: the request may run until the context ends it, with
    // connecting bounded by kConnectLimitWithoutTotal.
    auto resp = Send(ctx, id_, cfg_.KeepAlive, "POST", url->String(), h, &*body, Limit{});
    if (!resp) return resp;
    if (resp->StatusCode < 400) return resp;
    return errors::Fail(errors::New(Trim(resp->Body)));
  }

 private:
  // The project of a request: "x-request-project", written as "default" when absent.
  static std::string Project(Header& h) {
    // try_emplace keeps a value that is already there, even an empty one, and leaves the default
    // in the caller's map when it adds it.
    auto [it, inserted] = h.try_emplace(std::string(kProjectHeader), std::string(kDefaultProject));
    (void)inserted;
    return it->second;
  }

  static std::string Authorization(const AuthToken& t) { return t.TokenType + " " + t.AccessToken; }

  Limit RequestLimit() const {
    Limit l;
    if (cfg_.Timeout > 0) {
      // The division tests for overflow before multiplying: 60 gives 60000 ms, while anything
      // above 2147483 seconds is held at INT_MAX ms. A negative Timeout leaves total at 0, which
      // Send takes as no total limit.
      l.total = cfg_.Timeout > INT_MAX / 1000 ? milliseconds(INT_MAX) : milliseconds(cfg_.Timeout * 1000);
    }
    return l;
  }

  // Decodes a 2xx answer other than 204 with a JSON content type into the target.
  static Status DecodeAnswer(const Response& resp, const Out& result) {
    if (result.empty() || resp.StatusCode < 200 || resp.StatusCode > 299 || resp.StatusCode == 204) {
      return errors::Ok();
    }
    // An answer of another type or with a blank body is not an error; the target just keeps its
    // old content.
    if (!IsJSONType(resp.Get("Content-Type")) || Trim(resp.Body).empty()) return errors::Ok();
    return result.Decode(resp.Body);
  }

  Result<Response> Do(const Context& ctx, std::string_view method, const URL& url, Header& header, const Body* data,
                      const Out& result) {
    // Needed besides the check in Send, because FindToken would go on to answer from its cache,
    // and the error should name the request.
    if (auto e = ctx.Err()) return ContextError(method, url.String(), *e);
    auto token = FindToken(ctx, Project(header));
    if (!token) return errors::Fail(token.error());
    header["Authorization"] = Authorization(*token);
    // Added after the caller's headers and without replacing them, so a caller can send its own
    // Content-Type.
    for (const auto& [k, v] : headers_) header.try_emplace(k, v);
    std::string body;
    if (data != nullptr) {
      auto encoded = data->Encode();
      if (!encoded) return errors::Fail(encoded.error());
      body = std::move(*encoded);
    }
    auto resp =
        Send(ctx, id_, cfg_.KeepAlive, method, url.String(), header, data != nullptr ? &body : nullptr, RequestLimit());
    if (!resp) return resp;
    if (auto st = DecodeAnswer(*resp, result); !st) return errors::Fail(st.error());
    return resp;
  }

  // Turns a response into the plain verbs' status. Decoding has already taken place in Do, which
  // accepts more of the 2xx range: a JSON answer with 206 fills the target and is still reported
  // as an error here.
  static Status Judge(Result<Response> resp) {
    if (!resp) return errors::Fail(resp.error());
    if (resp->StatusCode >= 200 && resp->StatusCode <= 204) return errors::Ok();
    return errors::Fail(errors::New(Trim(resp->Body)));
  }

  Result<URL> PathURL(Service s, std::string_view pattern, std::initializer_list<std::string_view> args);

  // One token read in flight for a project; waiters take its result.
  struct Flight {
    bool done = false;
    // A placeholder until done is set; read it only under mu_ and after done.
    Result<AuthToken> result = errors::Fail(errors::DeadlineExceeded());
  };

  // The token of a project from the store, outside the lock.
  Result<AuthToken> ReadToken(const Context& ctx, std::string_view project) {
    if (!token_source_) return errors::Fail(formatx::Sprintf("token查询错误: %s", "no key-value store client"));
    auto text = token_source_->Read(ctx, project);
    if (!text) {
      // Left without a prefix, so that callers can tell a missing token from a failing store.
      if (text.error().Is(errors::Kind::kRedisNil)) return errors::Fail(text.error());
      // The context's error is used only if the context really ended. A timeout of the store
      // itself, with the context still open, falls through and gets the prefix.
      if (auto e = ctx.Err();
          e && (text.error().Is(errors::Kind::kDeadlineExceeded) || text.error().Is(errors::Kind::kCanceled))) {
        return errors::Fail(*e);
      }
      return errors::Fail(errors::Wrap(text.error(), "token查询错误: "));
    }
    auto token = ParseAuthToken(*text);
    if (!token) return errors::Fail(errors::Wrap(token.error(), "token解析错误: "));
    return token;
  }

  // Waits on flight_cv_ until `ready` or the context is done (cancellation is seen within 50 ms).
  template <typename Pred>
  void WaitFor(std::unique_lock<std::mutex>& lock, const Context& ctx, Pred ready) {
    // The context does not signal the condition variable, so the wait is cut into short pieces and
    // Done is asked between them. Testing ready first catches a flight that finished while the
    // lock was released for on_token_wait_.
    while (!ready() && !ctx.Done()) {
      flight_cv_.wait_for(lock, ctx.RemainingOr(milliseconds(50)), ready);
    }
  }

  std::mutex mu_;  // guards tokens_ and flights_; never held across the store call
  std::condition_variable flight_cv_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
  std::shared_ptr<TokenSource> token_source_;
  Header headers_;
  Config cfg_;
  // Last token read for each project. Entries are overwritten by a later read but not removed, and
  // an expired one just fails the Fresh test.
  std::unordered_map<std::string, AuthToken> tokens_;
  ServiceHosts hosts_;
  std::function<int64_t()> now_;
  // May be called from several threads at once, as mu_ is released around it.
  std::function<void()> on_token_wait_;
  const uint64_t id_ = NextClientID();
};

}  // namespace

Result<URL> CurlClient::PathURL(Service s, std::string_view pattern, std::initializer_list<std::string_view> args) {
  return BuildURL(*this, s, pattern, args);
}

std::shared_ptr<Client> NewClient(std::shared_ptr<TokenSource> tokens, Config cfg, Options options) {
  static std::once_flag once;
  // libcurl's global setup must come before the first easy handle and must not run twice at the
  // same time, hence the once_flag shared by all clients.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<CurlClient>(std::move(tokens), std::move(cfg), std::move(options));
}

std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg, Options options) {
  std::shared_ptr<TokenSource> tokens;
  // Without a store client the source stays null: the client is still created, but each token
  // lookup ends in the "no key-value store client" error.
  if (cli) tokens = std::make_shared<KeyValueTokenSource>(std::move(cli));
  return NewClient(std::move(tokens), std::move(cfg), std::move(options));
}

}  // namespace service::api
