// The registry's exposition, the event helpers and the HTTP endpoint.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "service/metrics/metrics.h"
#include "service/metrics/registry.h"
#include "service/metrics/server.h"
#include "tests/support/wait.h"

namespace {

using namespace service::metrics;
using namespace std::chrono_literals;

TEST(MetricsRegistry, ExposesCountersGaugesAndCumulativeHistograms) {
  Registry r;
  // The help text holds a real line feed and a backslash. The exposition has to write them as \n
  // and \\, or the HELP line would break in two.
  auto& requests = r.AddCounter("t_requests_total", "Requests.\nSecond line \\ here.", {"family", "status"});
  requests.With({"ext", "2xx"}).Inc();
  // The same label values lead to the same series, so 1 + 2 gives the single line with 3.
  requests.With({"ext", "2xx"}).Inc(2);
  // This series is added after "ext" but is expected before it: series are listed by label value,
  // while families keep the order in which they were added.
  requests.With({"a\"b\\c\nd", "5xx"}).Inc();
  r.AddGauge("t_backoff_seconds", "Backoff.").Get().Set(0.25);
  // The bounds are passed out of order, and the exposition still has to list 0.125 before 1,
  // because cumulative buckets make sense only in rising order.
  auto& h = r.AddHistogram("t_duration_seconds", "Durations.", {1, 0.125}).Get();
  // Buckets are cumulative: 0.0625 and 0.125 give 2 at the first bound, 0.5 makes 3 at le="1", and
  // 7 appears only in +Inf, making 4. The sum 7.6875 is exact in binary, so its text can be
  // compared literally.
  h.Observe(0.0625);
  h.Observe(0.125);  // on the bound: counted in le="0.125"
  h.Observe(0.5);
  h.Observe(7);
  r.AddCallback("t_info", "Info.", Type::kGauge, [] { return std::vector<Sample>{{{{"version", "v1"}}, 1}}; });

  // The whole text is compared, so a change to family order, escaping or number format shows up
  // here.
  EXPECT_EQ(r.Expose(),
            "# HELP t_requests_total Requests.\\nSecond line \\\\ here.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{family=\"a\\\"b\\\\c\\nd\",status=\"5xx\"} 1\n"
            "t_requests_total{family=\"ext\",status=\"2xx\"} 3\n"
            "# HELP t_backoff_seconds Backoff.\n"
            "# TYPE t_backoff_seconds gauge\n"
            "t_backoff_seconds 0.25\n"
            "# HELP t_duration_seconds Durations.\n"
            "# TYPE t_duration_seconds histogram\n"
            "t_duration_seconds_bucket{le=\"0.125\"} 2\n"
            "t_duration_seconds_bucket{le=\"1\"} 3\n"
            "t_duration_seconds_bucket{le=\"+Inf\"} 4\n"
            "t_duration_seconds_sum 7.6875\n"
            "t_duration_seconds_count 4\n"
            "# HELP t_info Info.\n"
            "# TYPE t_info gauge\n"
            "t_info{version=\"v1\"} 1\n");
}

TEST(MetricsRegistry, LabelSetsAreBoundedAndCountsSurviveThreads) {
  Registry r;
  auto& f = r.AddCounter("t_total", "T.", {"k"});
  // Each value is new, so once the family holds its limit of series, the remaining increments must
  // go to a shared series labelled "other" and not be lost.
  for (int i = 0; i < 200; ++i) f.With({"v" + std::to_string(i)}).Inc();
  int series = 0;
  double other = 0;
  f.Each([&](const std::vector<std::string>& labels, const Counter& c) {
    ++series;
    if (labels[0] == "other") other = c.Value();
  });
  // The extra one is the "other" series, which comes on top of the limit. With a limit of N it
  // collects 200 - N increments, so the check needs N to be below 200.
  EXPECT_EQ(series, static_cast<int>(kMaxSeriesPerFamily) + 1);
  EXPECT_EQ(other, 200 - static_cast<int>(kMaxSeriesPerFamily));

  auto& c = r.AddCounter("t_threads_total", "T.").Get();
  std::vector<std::thread> threads;
  // Four threads add 50000 each to one counter. A plain read, add and write would lose updates and
  // end below 200000. The value is read only after every thread has been joined.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50000; ++i) c.Inc();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), 200000);
}

TEST(MetricsEvents, FailureStepLabels) {
  using service::errors::Step;
  // Several steps share a label: kScript and kReference count as "resolve", kColumnMap and kStore
  // as "handler", and kNone becomes "other". The table keeps these groupings fixed, as the
  // metric's label values depend on them.
  struct Case {
    Step step;
    const char* label;
  } steps[] = {
      {Step::kHeader, "header"},     {Step::kConfig, "config"},         {Step::kVariables, "variables"},
      {Step::kProject, "project"},   {Step::kSettings, "settings"},     {Step::kResolve, "resolve"},
      {Step::kScript, "resolve"},    {Step::kReference, "resolve"},     {Step::kHandler, "handler"},
      {Step::kColumnMap, "handler"}, {Step::kStore, "handler"},         {Step::kEncode, "encode"},
      {Step::kComplete, "complete"}, {Step::kActivation, "activation"}, {Step::kNone, "other"},
  };
  for (const auto& c : steps) EXPECT_EQ(FailureStep(c.step), c.label) << static_cast<int>(c.step);
}

// Records one event of each kind so that every family has series.
void RecordEveryEvent() {
  Enable(true);
  JobsActivated(3);
  // The failure comes before the success on purpose: the exposition is later expected to show a
  // backoff of 0, so the success has to clear the 1.5 s set here.
  ActivationFailed(1500ms);
  ActivationSucceeded();
  JobTaken(0);
  JobCompleted();
  // The two failures differ in step and in second argument. Each must count under its own label,
  // "handler" and "other", while the incident total is expected to be 1, not 2.
  JobFailed(service::errors::Step::kStore, 0);
  JobFailed(service::errors::Step::kNone, 2);
  CommandNotFound("fail");
  ScriptRun(3ms, ScriptEnd::kTime);
  // A status is reduced to its class, so 503 becomes "5xx"; the 0 on the next line has no class
  // and is reported as "error".
  ApiRequest("ext", 503, 20ms);
  ApiRequest("core", 0, 1ms);
  KeyValueError();
  DocumentStoreError();
}

TEST(MetricsEvents, PromtoolAcceptsTheExposition) {
  // The events go to the process-wide default registry, so the exact counts below hold only if no
  // earlier test in the same process has recorded the same events.
  RecordEveryEvent();
  std::string text = Default().Expose();
  // Entries that end in a space or an open label check presence only, since process figures and
  // the version vary. The line feed after the backoff's 0 keeps a value such as 0.5 from matching.
  for (const char* name :
       {"tabfill_jobs_activated_total{source=\"poll\"} 3", "tabfill_job_incidents_total 1",
        "tabfill_jobs_failed_total{step=\"handler\"} 1", "tabfill_jobs_failed_total{step=\"other\"} 1",
        "tabfill_api_requests_total{family=\"ext\",status=\"5xx\"} 1",
        "tabfill_api_requests_total{family=\"core\",status=\"error\"} 1",
        "tabfill_script_runs_total{result=\"time\"} 1", "tabfill_activation_backoff_seconds 0\n",
        "tabfill_keyvalue_errors_total 1", "tabfill_documentstore_errors_total 1",
        "tabfill_build_info{version=", "process_resident_memory_bytes ", "process_cpu_seconds_total ",
        "process_open_fds ", "process_threads ", "process_start_time_seconds "})
    EXPECT_NE(text.find(name), std::string::npos) << name << "\n" << text;

  // The skip comes after the checks above, so those still count on a machine without promtool.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  std::string path = ::testing::TempDir() + "metrics_exposition.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(path) << text;
  std::string cmd = "promtool check metrics < '" + path + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output is read to its end first, because a child blocked on a full pipe would never exit
  // and pclose waits for it.
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "") << "promtool's lint findings";
  std::remove(path.c_str());
}

TEST(MetricsServer, HealthReadinessAndMetrics) {
  Enable(true);
  // The ping captures this by reference, so the test changes the store's health between requests.
  // It is declared before the server and therefore outlives it.
  bool kv_ok = true;
  auto started = Server::Start({"127.0.0.1:0", [&] { return kv_ok; }});
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto& server = **started;
  httplib::Client http("127.0.0.1", server.Port());

  auto health = http.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // A request that gets no response becomes status 0 with an empty body, so the comparison fails
  // with a readable message and no empty result is dereferenced.
  auto ready = [&] {
    auto r = http.Get("/readyz");
    return r ? std::make_pair(r->status, r->body) : std::make_pair(0, std::string());
  };
  // The start-up flag and the last activation's outcome are process-wide, not part of the server,
  // so the test sets them itself and does not rely on what earlier tests left.
  SetStarted(false);
  EXPECT_EQ(ready(), std::make_pair(503, std::string("not ready: start-up has not finished\n")));
  SetStarted(true);
  ActivationSucceeded();
  EXPECT_EQ(ready().first, 200);
  kv_ok = false;
  EXPECT_EQ(ready(), std::make_pair(503, std::string("not ready: the key-value store did not answer its ping\n")));
  kv_ok = true;
  // Readiness must follow the outcome of the last activation and not its age, or a worker with
  // long-running handlers would drop out while healthy.
  std::this_thread::sleep_for(400ms);  // no activation for a while (busy handlers): still ready
  EXPECT_EQ(ready().first, 200);
  // A single failure is enough to turn readiness off, and the next success turns it on again.
  ActivationFailed(100ms);
  EXPECT_EQ(ready(), std::make_pair(503, std::string("not ready: the last activation failed\n")));
  ActivationSucceeded();
  EXPECT_EQ(ready().first, 200);

  auto metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  // This is the content type of the Prometheus text format, by which a scraper picks its parser.
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics->body.find("# TYPE tabfill_jobs_activated_total counter"), std::string::npos);
  EXPECT_EQ(http.Get("/other")->status, 404);
  server.Stop();
  // The flag outlives this server, so it is put back for the tests that follow.
  SetStarted(false);
}

TEST(MetricsServer, ASlowReadinessPingHoldsUpNoOtherPath) {
  Enable(true);
  SetStarted(true);
  ActivationSucceeded();
  // Both are atomic because the ping runs on another thread than the test: it raises `pings` and
  // watches `release`, while the test does the opposite.
  std::atomic<int> pings{0};
  std::atomic<bool> release{false};
  auto started = Server::Start({"127.0.0.1:0", [&] {
                                  ++pings;
                                  // The 5 s limit keeps the ping from blocking for good if the
                                  // test never releases it.
                                  tabfill::testing::Eventually([&] { return release.load(); }, 5s);
                                  return true;
                                }});
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  int port = (*started)->Port();
  // A plain int is enough: the probe thread writes it, and the test reads it only after join.
  int ready_status = 0;
  std::thread probe([&] {
    httplib::Client http("127.0.0.1", port);
    // The read timeout is longer than the ping's own 5 s limit, so this client does not give up
    // first.
    http.set_read_timeout(10, 0);
    if (auto r = http.Get("/readyz")) ready_status = r->status;
  });
  // The other paths prove nothing until the ping is really blocked, so the test first waits for
  // its entry.
  tabfill::testing::Eventually([&] { return pings.load() > 0; }, 2s);
  ASSERT_EQ(pings.load(), 1);

  // The ping is stuck; the liveness and metrics paths answer within a client bound of 1 s.
  httplib::Client fast("127.0.0.1", port);
  fast.set_connection_timeout(1, 0);
  fast.set_read_timeout(1, 0);
  for (const char* path : {"/healthz", "/metrics", "/healthz"}) {
    auto r = fast.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
  }
  // The release has to come before the join, or the join would sit out the ping's full limit.
  release = true;
  probe.join();
  EXPECT_EQ(ready_status, 200);
  (*started)->Stop();
  SetStarted(false);
}

// `n` connections to 127.0.0.1:port that each send one byte and then nothing; each is opened again as
// soon as the server closes it, until the flood is destroyed.
class OneByteFlood {
 public:
  OneByteFlood(int port, int n) : thread_([this, port, n] { Run(port, n); }) {}
  ~OneByteFlood() {
    // Run looks at the flag once per round and a round polls for at most 20 ms, so the join
    // returns soon.
    stop_ = true;
    thread_.join();
  }
  int64_t Reopened() const { return reopened_.load(); }

 private:
  void Run(int port, int n) {
    struct Slot {
      int fd = -1;
      bool sent = false;
    };
    std::vector<Slot> slots(static_cast<size_t>(n));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<pollfd> fds;
    while (!stop_) {
      fds.clear();
      for (auto& s : slots) {
        if (s.fd < 0) {
          s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          s.sent = false;
          // A non-blocking connect usually reports EINPROGRESS and completes later. Any other
          // error leaves the slot at -1, and the next round tries again.
          if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
            ::close(s.fd);
            s.fd = -1;
          }
        }
        // Before the byte is sent, being writable means the connect has finished; afterwards only
        // input or a close matters. A failed slot is pushed too, because fds[i] must belong to
        // slots[i] and poll skips negative descriptors.
        fds.push_back({s.fd, static_cast<short>(s.sent ? POLLIN : POLLOUT), 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 0; i < slots.size(); ++i) {
        auto& s = slots[i];
        if (s.fd < 0 || fds[i].revents == 0) continue;
        char b = 'G';
        bool gone = (fds[i].revents & (POLLERR | POLLHUP)) != 0;
        if (!gone && !s.sent) {
          gone = ::send(s.fd, &b, 1, MSG_NOSIGNAL) != 1;
          s.sent = true;
        } else if (!gone) {
          gone = ::recv(s.fd, &b, 1, 0) <= 0;  // closed, or an answer: done either way
        }
        if (gone) {
          ::close(s.fd);
          s.fd = -1;
          ++reopened_;
        }
      }
    }
    for (auto& s : slots) {
      if (s.fd >= 0) ::close(s.fd);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int64_t> reopened_{0};
  // Members are initialised in declaration order, so the thread comes last: Run uses the two
  // atomics as soon as it starts.
  std::thread thread_;
};

TEST(MetricsServer, ProbesAnswerThroughAFloodOfOneByteConnections) {
  Enable(true);
  SetStarted(true);
  ActivationSucceeded();
  auto started = Server::Start({"127.0.0.1:0", [] { return true; }});
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  const int port = (*started)->Port();
  OneByteFlood flood(port, 120);  // more than the endpoint's 64 connections
  // With 120 slots, 200 closes mean that some slots were closed more than once, so the server is
  // already making room when the probes begin.
  ASSERT_TRUE(tabfill::testing::Eventually([&] { return flood.Reopened() >= 200; }, 5s))
      << "the flood did not reach the bound";
  std::chrono::steady_clock::duration slowest{};
  for (int attempt = 1; attempt <= 3; ++attempt) {
    for (const char* path : {"/healthz", "/readyz"}) {
      // A new client for each probe forces a new connection, which has to win a place against the
      // flood.
      httplib::Client http("127.0.0.1", port);
      http.set_connection_timeout(5, 0);
      http.set_read_timeout(5, 0);
      const auto begin = std::chrono::steady_clock::now();
      auto r = http.Get(path);
      // The slowest time is only printed. What limits a probe are the 5 s timeouts above.
      slowest = std::max(slowest, std::chrono::steady_clock::now() - begin);
      ASSERT_TRUE(r) << path << " try " << attempt << ": " << httplib::to_string(r.error());
      // /readyz may be answered early with 503 at the bound, never closed without an answer.
      if (std::string(path) == "/healthz" || r->status == 200) {
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_EQ(r->body, std::string(path) == "/healthz" ? "ok\n" : "ready\n");
      } else {
        EXPECT_EQ(r->status, 503);
        EXPECT_EQ(r->body, "not ready: the endpoint is at its connection bound\n");
      }
    }
  }
  std::printf("slowest probe under the flood: %lld ms (%lld flood connections closed)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()),
              static_cast<long long>(flood.Reopened()));
  (*started)->Stop();
  SetStarted(false);
}

TEST(MetricsServer, AddressesAreCheckedAtStart) {
  struct Case {
    const char* address;
    bool ok;
  } cases[] = {{"127.0.0.1:0", true},
               {"127.0.0.1", false},
               {"127.0.0.1:http", false},
               {"127.0.0.1:70000", false},
               {"192.0.2.1:0", false}};
  for (const auto& c : cases) {
    // No ping is given, and the first case shows that a server starts without one.
    auto s = Server::Start({c.address, nullptr});
    EXPECT_EQ(s.has_value(), c.ok) << c.address;
    if (s) (*s)->Stop();
  }
}

}  // namespace
