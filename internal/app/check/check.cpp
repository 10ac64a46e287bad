/*
 * Checks from the command line whether the services named in the configuration can be reached. Run
 * loads and prints the masked configuration, builds one probe per dependency and has RunAll start
 * them together on their own threads. A probe leaves its outcome in a slot shared with the waiting
 * thread, which reports the outcomes in list order. A probe that gives no outcome in time is
 * reported as failed and left behind, so one stuck library call cannot block the check.
 */
#include "internal/app/check/check.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "service/api/api.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/mq/client.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/zeebe/zeebe.h"
#include "service/util/ascii/ascii.h"
#include "service/util/formatx/mask.h"
#include "service/util/formatx/sprintf.h"
#include "service/util/stderrline/stderr_line.h"

namespace tabfill::app::check {

namespace {

using service::Context;
using service::errors::Fail;
using service::errors::Result;

// Runs the release of what a constructor built once the probe is done with it.
template <typename T>
struct Closing {
  // Kept by value in the probe's scope, so the release also runs when a later step of the probe
  // returns an error. An empty release is skipped.
  service::Built<T> built;
  ~Closing() {
    if (built.release) built.release();
  }
};

// Two addresses a and b give "a,b"; an empty list gives "(none)", so the printed line still has
// something in the address column.
std::string JoinAddrs(const std::vector<std::string>& addrs) {
  std::string out;
  for (const auto& a : addrs) out += (out.empty() ? "" : ",") + a;
  return out.empty() ? "(none)" : out;
}

// One line whatever the text holds.
std::string OneLine(std::string text) {
  // An error text may span several lines, while the report gives each outcome one line.
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

// GET without credentials: any HTTP answer below 500 shows the server is there.
Result<std::string> HttpAnswer(const Context& ctx, const std::string& url) {
  // Libcurl reports a failed transfer and an HTTP error status separately, so both are examined:
  // first the return code, then the status. A 401 or 404 passes, since only a running server could
  // have sent it.
  CURL* c = curl_easy_init();
  if (c == nullptr) return Fail("curl_easy_init failed");
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.RemainingOr(kBound));
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Probes run on several threads, and libcurl's signal-based timeouts are not fit for that.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // At least 1 ms, because libcurl reads a timeout of 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(timeout.count(), 1)));
  // A redirect is already an answer, so its target is not requested.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without a callback libcurl would write the body to stdout, into the report. Returning the full
  // size marks the data as consumed; a smaller number would abort the transfer. The plus turns the
  // lambda into the plain function pointer that a variadic call needs.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; });  // body unread
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return Fail(service::formatx::Sprintf("GET %q: %s", url, std::string(curl_easy_strerror(rc))));
  if (status >= 500) return Fail(service::formatx::Sprintf("GET %q: HTTP %d", url, static_cast<int64_t>(status)));
  return service::formatx::Sprintf("HTTP %d", static_cast<int64_t>(status));
}

// The connection string with server selection bounded below the check's bound (unless it sets its
// own), so that the driver reports why it found no server instead of waiting its 30 s.
std::string WithSelectionBound(const std::string& addr, std::chrono::milliseconds bound) {
  // The option name is searched in lower case, as connection string options are case-insensitive.
  // An empty address is returned unchanged.
  if (addr.empty() || service::ascii::Lower(addr).find("serverselectiontimeoutms") != std::string::npos) return addr;
  // Four fifths of the bound: 5000 ms gives 4000 ms, which leaves the driver time to report its
  // error before the probe's own limit.
  auto limit = std::max<int64_t>(bound.count() * 4 / 5, 1);
  std::string option = service::formatx::Sprintf("serverSelectionTimeoutMS=%d", limit);
  if (addr.find('?') != std::string::npos) return addr + "&" + option;
  // The search for a path starts after "://", whose slashes would otherwise count as one. With
  // hosts only, "/?" is added; after "hosts/db" a "?" is enough; a string that already has options
  // got "&" above.
  size_t hosts = addr.find("://");
  bool has_path = hosts != std::string::npos && addr.find('/', hosts + 3) != std::string::npos;
  return addr + (has_path ? "?" : "/?") + option;
}

Probe MongoProbe(config::Config c, std::chrono::milliseconds bound) {
  // Taken before the selection option is added, so the report shows the configured address with
  // its password masked.
  std::string address = service::formatx::MaskUrlPassword(c.Mongo.Addr);
  c.Mongo.Addr = WithSelectionBound(c.Mongo.Addr, bound);
  return {"Mongo", address, [c](const Context& ctx) -> Result<std::string> {
            // This call is not given the context; the selection option in the connection string is
            // what limits its search for a server.
            auto made = InitMongoDB(c);  // connects and pings
            if (!made) return Fail(made.error());
            Closing<service::mongodb::Client> client{*made};
            if (auto st = client.built.client->Ping(ctx); !st) return Fail(st.error());  // under the bound
            return std::string("ping answered");
          }};
}

Probe RedisProbe(const config::Config& c) {
  std::string address = JoinAddrs(c.Redis.Addrs.value_or(std::vector<std::string>{}));
  if (service::ascii::EqualFold(c.Redis.Type, "cluster")) address += " (cluster)";
  return {"Redis", address, [c](const Context& ctx) -> Result<std::string> {
            auto made = InitRedisDB(c);  // connects and pings
            if (!made) return Fail(made.error());
            Closing<service::redisdb::Client> client{*made};
            // The API client's tokens: a read of one field proves the hash is readable (absent is fine).
            auto v = client.built.client->HGet(ctx, service::api::kTokenHash, service::api::kBaseTokenField);
            // A missing field still shows that Redis answered the read. A key that holds another
            // type than a hash makes HGET fail, and so the probe.
            if (!v && !v.error().Is(service::errors::Kind::kRedisNil)) {
              return Fail(
                  service::formatx::Sprintf("hash %q: %s", std::string(service::api::kTokenHash), v.error().Message()));
            }
            return service::formatx::Sprintf("ping answered, hash %q readable", std::string(service::api::kTokenHash));
          }};
}

Probe ZeebeProbe(const config::Config& c) {
  std::string address = c.Zeebe.GatewayAddress;
  bool plaintext = c.Zeebe.UsePlaintextConnection;
  // The resolved values serve the printed address only; the client below is built from the
  // configuration itself. If they cannot be resolved, the configured ones are shown.
  if (auto s = service::zeebe::ResolveSettings(c.Zeebe.GatewayAddress, c.Zeebe.UsePlaintextConnection)) {
    address = s->address;
    plaintext = s->plaintext;
  }
  address += plaintext ? " (plaintext)" : " (TLS)";
  bool credentials = !c.Zeebe.ClientId.empty() || !c.Zeebe.AuthorizationServerUrl.empty();
  if (credentials) address += ", token from " + service::formatx::MaskUrlPassword(c.Zeebe.AuthorizationServerUrl);
  return {"Zeebe", address, [c, credentials](const Context& ctx) -> Result<std::string> {
            auto made = InitZBCClient(c);
            if (!made) return Fail(made.error());
            Closing<service::zeebe::Client> client{*made};
            auto topology = client.built.client->TopologySummary(ctx);  // fetches the token first when set
            if (!topology) return Fail(topology.error());
            return *topology + (credentials ? ", token fetched" : "");
          }};
}

Probe MQProbe(const config::Config& c) {
  // Any type other than "rabbit", in whatever case, is labelled MQTT. This picks only the name and
  // address shown, as InitMQ receives the whole configuration.
  bool rabbit = service::ascii::EqualFold(c.MQ.MQType, "rabbit");
  std::string address =
      rabbit ? service::formatx::Sprintf("amqp://%s:%d/%s", c.RabbitMQ.Host, c.RabbitMQ.Port, c.RabbitMQ.VHost)
             : service::formatx::Sprintf("tcp://%s:%d", c.MQTT.Host, c.MQTT.Port);
  // The context is not used here, so a connection attempt that hangs is ended for the report only
  // by the wait in RunAll.
  return {rabbit ? "RabbitMQ" : "MQTT", address, [c](const Context&) -> Result<std::string> {
            auto made = InitMQ(c);  // connects; the release disconnects
            if (!made) return Fail(made.error());
            Closing<service::mq::MQ> client{*made};
            return std::string("connected and disconnected");
          }};
}

Probe APIProbe(const config::Config& c) {
  std::string url;
  std::shared_ptr<service::api::Client> api;
  // Built while the probe list is made, since the printed address comes from the client. If that
  // fails, url stays empty, the configured host is shown and the probe reports the failure when it
  // runs.
  if (auto made = InitAPIClient(c, Clients{}); made && made->client) {
    api = made->client;
    // The worksheet records' service: the one every job stores through.
    url = api->Endpoint(service::api::Service::kWorksheet, "ext/ext").String();
  }
  return {"API", url.empty() ? c.API.Host : url, [api, url](const Context& ctx) -> Result<std::string> {
            if (!api) return Fail("the platform API client could not be built");
            return HttpAnswer(ctx, url);
          }};
}

std::string BoundText(std::chrono::milliseconds bound) {
  // Whole seconds are written as such: 5000 gives "5 s", 1500 gives "1500 ms".
  if (bound.count() % 1000 == 0) return service::formatx::Sprintf("%d s", static_cast<int64_t>(bound.count() / 1000));
  return service::formatx::Sprintf("%d ms", static_cast<int64_t>(bound.count()));
}

// Hands one outcome from a probe's thread to the waiting one. Both hold it through a shared_ptr,
// so a probe that finishes after RunAll has returned still writes to live memory.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Outcome> outcome;
};

}  // namespace

std::vector<Probe> Probes(const config::Config& c, std::chrono::milliseconds bound) {
  // The order here is the order of the report.
  return {MongoProbe(c, bound), RedisProbe(c), ZeebeProbe(c), MQProbe(c), APIProbe(c)};
}

// Calls done on the caller's thread, once per probe and in list order, so a quick probe's line may
// wait for a slower one before it. The callback therefore needs no locking of its own.
void RunAll(const std::vector<Probe>& probes, const Options& options, const std::function<void(const Outcome&)>& done) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto start = options.now();
  std::vector<std::shared_ptr<Slot>> slots;
  for (const auto& p : probes) {
    auto slot = std::make_shared<Slot>();
    slots.push_back(slot);
    // Detached: a probe stuck in a library call past its bound must not hold the check.
    std::thread([p, slot, options, start] {
      // The thread works on its own copies of the probe and options, because it may outlive this
      // call. The clock in options is called from these threads too, so it must allow concurrent
      // use.
      auto ctx = Context::Background().WithTimeout(options.bound);
      auto r = p.reach(ctx);
      Outcome o{p.name, p.address, r.has_value(), r ? "ok, " + *r : OneLine(r.error().Message()),
                duration_cast<milliseconds>(options.now() - start)};
      std::lock_guard lk(slot->mu);
      slot->outcome = std::move(o);
      slot->cv.notify_all();
    }).detach();
  }
  // A probe's own context ends at the bound; a little grace lets it report its own error.
  const auto until = std::chrono::steady_clock::now() + options.bound + milliseconds(250);
  // The deadline is shared, not renewed per probe: with a bound of 5 s the waits together end
  // about 5.25 s after the start. An outcome already present is taken even when the deadline has
  // passed.
  for (size_t i = 0; i < probes.size(); ++i) {
    std::unique_lock lk(slots[i]->mu);
    if (!slots[i]->cv.wait_until(lk, until, [&] { return slots[i]->outcome.has_value(); })) {
      done(Outcome{probes[i].name, probes[i].address, false, "no answer within " + BoundText(options.bound),
                   duration_cast<milliseconds>(options.now() - start)});
      // An outcome that arrives later stays in its slot and is not reported.
      continue;
    }
    done(*slots[i]->outcome);
  }
}

std::string Line(const Outcome& o) {
  std::string name = o.name;
  // Pads short names to eight characters, the length of "RabbitMQ", so that the addresses line up;
  // "Mongo" gets three spaces.
  if (name.size() < 8) name.append(8 - name.size(), ' ');
  return service::formatx::Sprintf("%s  %s  %s  %d ms", name, o.address, o.text, static_cast<int64_t>(o.took.count()));
}

// Returns 0 when every probe succeeded, and 1 when the configuration cannot be loaded or at least
// one probe failed.
int Run(const std::string& conf, std::FILE* out, const Options& options) {
  config::Config c;
  if (auto loaded = config::Load({conf}, c); !loaded) {
    std::fflush(out);
    service::stderrline::Write(loaded.error().Text());
    return 1;
  }
  std::string text = config::MarshalMasked(c) + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);

  curl_global_init(CURL_GLOBAL_DEFAULT);  // before any thread of the probes
  int failed = 0;
  auto probes = Probes(c, options.bound);
  // Each line is flushed at once, so the report grows while later probes are still awaited.
  RunAll(probes, options, [&](const Outcome& o) {
    if (!o.ok) ++failed;
    std::string line = Line(o) + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  });
  std::string summary =
      failed == 0 ? std::string("check: every dependency answered\n")
                  : service::formatx::Sprintf("check: %d of %d dependencies failed\n", static_cast<int64_t>(failed),
                                              static_cast<int64_t>(probes.size()));
  std::fwrite(summary.data(), 1, summary.size(), out);
  std::fflush(out);
  return failed == 0 ? 0 : 1;
}

}  // namespace tabfill::app::check
