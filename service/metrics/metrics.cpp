/*
 * Keeps one process-wide set of metrics and readiness flags, built on first use by S() and never
 * destroyed. Enable turns recording on; the job, script, API and store recorders return at once
 * while it is off, whereas JobTaken, SetStarted and the readers work regardless. A job's duration
 * travels through a thread-local: JobTaken stores the activation time, and JobCompleted or
 * JobFailed on the same thread turns it into an observation. Process figures come from callbacks
 * that use /proc and system calls, and NotReadyReason combines the flags left by SetStarted and
 * the activation recorders.
 */
#include "service/metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

#include "service/logger/logger.h"
#include "service/util/process/process.h"

namespace service::metrics {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_enabled{false};

// Wall-clock time, unlike Clock, because it is compared with an activation stamp given in epoch
// milliseconds.
int64_t EpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// /proc/self/stat fields after the command name: index 0 is field 3 (state).
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or ')', so the fields are
  // split only after the last ')'. An unreadable file gives an empty list.
  auto close = all.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos) return out;
  std::istringstream rest(all.substr(close + 1));
  for (std::string f; rest >> f;) out.push_back(f);
  return out;
}

// `field` is the number used in the proc manual page, counted from 1, and must be at least 3:
// field 14 is index 11. A missing field reads as 0.
double StatField(const std::vector<std::string>& f, size_t field) {
  size_t i = field - 3;
  return i < f.size() ? std::stod(f[i]) : 0;
}

double BootTime() {
  std::ifstream in("/proc/stat");
  // The line looks like "btime 1700000000": six characters of prefix, then the boot time in epoch
  // seconds.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  return 0;
}

double OpenFds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  double n = 0;
  // Skips "." and "..". With descriptors 0, 1 and 2 open the loop counts 4, as opendir added its
  // own, and 3 is returned.
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

std::vector<Sample> One(double v) { return {Sample{{}, v}}; }

// Most stages take well under a millisecond.
std::vector<double> StageBuckets() {
  std::vector<double> b{0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005};
  for (double d : DurationBuckets()) b.push_back(d);
  return b;
}

// Indexed by the numeric value of Stage, so the order must follow that enum; the names are also
// the "stage" label values.
constexpr std::array<const char*, kStages> kStageNames{"decode",    "journal",    "resolve", "script",
                                                       "reference", "column_map", "store",   "complete"};

struct Series {
  // Must stay the first member: members are initialised in declaration order, and the references
  // below are bound to what this registry returns.
  Registry registry;
  Family<Counter>& activated;
  Counter& completed;
  Family<Counter>& failed;
  Counter& incidents;
  Family<Counter>& not_found;
  Family<Histogram>& job_duration;
  Family<Histogram>& job_stage;
  Counter& activation_failures;
  Gauge& backoff;
  Family<Counter>& script_runs;
  Histogram& script_duration;
  Family<Counter>& api_requests;
  Family<Histogram>& api_duration;
  Counter& kv_errors;
  Counter& doc_errors;
  Counter& journal_errors;

  std::atomic<bool> started{false};
  std::atomic<bool> gateway_accepted{false};    // an activation has succeeded
  std::atomic<bool> last_activation_ok{false};  // the latest activation did not fail

  Series()
      : activated(registry.AddCounter("tabfill_jobs_activated_total",
                                      "Jobs activated from the gateway, by source: poll or stream.", {"source"})),
        completed(registry.AddCounter("tabfill_jobs_completed_total", "Jobs completed in the engine.").Get()),
        failed(
            registry.AddCounter("tabfill_jobs_failed_total", "Fail commands sent, by the step that failed.", {"step"})),
        incidents(
            registry
                .AddCounter("tabfill_job_incidents_total", "Fail commands that left no retries, raising an incident.")
                .Get()),
        not_found(registry.AddCounter("tabfill_job_commands_not_found_total",
                                      "Complete or fail commands answered NOT_FOUND.", {"command"})),
        job_duration(registry.AddHistogram("tabfill_job_duration_seconds",
                                           "Time from a job's activation to its complete or fail command.",
                                           DurationBuckets(), {"outcome"})),
        job_stage(registry.AddHistogram("tabfill_job_stage_seconds",
                                        "Time of each stage of a job: decode, journal, resolve (with its script and "
                                        "reference parts), column_map, store, complete.",
                                        StageBuckets(), {"stage"})),
        activation_failures(
            registry.AddCounter("tabfill_activation_failures_total", "Activation requests that failed.").Get()),
        backoff(registry
                    .AddGauge("tabfill_activation_backoff_seconds",
                              "Current pause before the next activation after failures (0: none).")
                    .Get()),
        script_runs(registry.AddCounter("tabfill_script_runs_total",
                                        "Script runs by result: ok, error, time, memory, deadline.", {"result"})),
        script_duration(
            registry.AddHistogram("tabfill_script_duration_seconds", "Duration of script runs.", DurationBuckets())
                .Get()),
        api_requests(registry.AddCounter("tabfill_api_requests_total",
                                         "Platform API requests by resource family and status class.",
                                         {"family", "status"})),
        api_duration(registry.AddHistogram("tabfill_api_request_duration_seconds",
                                           "Platform API request latency by resource family.", DurationBuckets(),
                                           {"family"})),
        kv_errors(registry.AddCounter("tabfill_keyvalue_errors_total", "Key-value store commands that failed.").Get()),
        doc_errors(
            registry.AddCounter("tabfill_documentstore_errors_total", "Document-store operations that failed.").Get()),
        journal_errors(registry
                           .AddCounter("tabfill_journal_errors_total",
                                       "Job journal reads and writes that failed; those jobs went on without it.")
                           .Get()) {
    // Creates the known label values up front, so each series exists at zero before its first
    // event and a first failure shows as a step from 0 to 1. The step names have to match what
    // FailureStep returns, or a zero series would stay unused beside the real one.
    for (auto step :
         {"header", "config", "variables", "project", "settings", "resolve", "handler", "encode", "complete", "other"})
      (void)failed.With({step});
    for (auto command : {"complete", "fail"}) (void)not_found.With({command});
    for (auto result : {"ok", "error", "time", "memory", "deadline"}) (void)script_runs.With({result});
    for (auto stage : kStageNames) (void)job_stage.With({stage});

    registry.AddCallback("tabfill_build_info", "Build information; the value is always 1.", Type::kGauge, [] {
      return std::vector<Sample>{Sample{{{"version", logger::Version()}}, 1}};
    });
    // Captures `this`, which is sound because S() never destroys its Series.
    registry.AddCallback("tabfill_ready",
                         "1 once start-up has finished (clients built, job worker open) until the stop begins; "
                         "it does not watch the dependencies (/readyz does).",
                         Type::kGauge, [this] { return One(started.load() ? 1 : 0); });

    // Static, so the lambdas can use it without a capture. The kernel reports CPU and start times
    // in these ticks: at 100 per second, 250 user and 50 system ticks make 3 seconds.
    static const double kTicks = static_cast<double>(sysconf(_SC_CLK_TCK));
    registry.AddCallback("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                         Type::kCounter, [] {
                           // Both fields come from one read of the file, so user and system time
                           // belong to the same moment.
                           auto f = StatFields();
                           return One((StatField(f, 14) + StatField(f, 15)) / kTicks);
                         });
    registry.AddCallback("process_resident_memory_bytes", "Resident memory size in bytes.", Type::kGauge,
                         [] { return One(static_cast<double>(util::ResidentBytes())); });
    registry.AddCallback("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::kGauge,
                         [] { return One(StatField(StatFields(), 23)); });
    registry.AddCallback("process_open_fds", "Number of open file descriptors.", Type::kGauge,
                         [] { return One(OpenFds()); });
    registry.AddCallback("process_max_fds", "Maximum number of open file descriptors.", Type::kGauge, [] {
      rlimit r{};
      getrlimit(RLIMIT_NOFILE, &r);
      // The soft limit, the one at which opening a descriptor starts to fail.
      return One(static_cast<double>(r.rlim_cur));
    });
    registry.AddCallback("process_threads", "Number of OS threads in the process.", Type::kGauge,
                         [] { return One(StatField(StatFields(), 20)); });
    // Field 22 is the start in ticks after boot: booted at 1700000000 and started at tick 5000
    // with 100 per second gives 1700000050. Computed once, so the value stays constant for the
    // life of the process. It needs kTicks, which is set above.
    static const double kStart = BootTime() + StatField(StatFields(), 22) / kTicks;
    registry.AddCallback("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                         Type::kGauge, [] { return One(kStart); });
  }
};

// Threads that arrive together wait for a single construction, as the language guarantees for a
// local static.
Series& S() {
  static Series* s = new Series();  // lives until exit; handler threads may record late
  return *s;
}

// Activation time of the job this thread is working on, in epoch milliseconds; 0 until the first
// JobTaken. It is not cleared when a job ends, so JobTaken has to be called for each job or the
// next duration counts from the old one.
thread_local int64_t t_activated_ms = 0;

// Records nothing without an activation time. A stamp ahead of this machine's clock would give a
// negative duration, so it is raised to 0; 1500 ms is recorded as 1.5.
void ObserveJob(const char* outcome) {
  if (t_activated_ms <= 0) return;
  double took = static_cast<double>(std::max<int64_t>(EpochMs() - t_activated_ms, 0)) / 1000.0;
  S().job_duration.With({outcome}).Observe(took);
}

}  // namespace

void Enable(bool on) {
  // Built before the flag goes up, so the zero series exist from then on and the first recorder
  // does not pay for construction. Turning recording off keeps the counts.
  if (on) (void)S();
  // Relaxed is enough: the flag publishes no data, and S() does its own synchronisation.
  g_enabled.store(on, std::memory_order_relaxed);
}
bool Enabled() { return g_enabled.load(std::memory_order_relaxed); }

Registry& Default() { return S().registry; }

void JobsActivated(int n, std::string_view source) {
  if (!Enabled() || n <= 0) return;
  // Series made on first use, so that a worker that only polls shows one.
  if (source == "stream") {
    // The static reference saves the label lookup on later calls; it relies on the Series living
    // until exit.
    static Counter& stream = S().activated.With({"stream"});
    stream.Inc(n);
  } else {
    static Counter& poll = S().activated.With({"poll"});
    poll.Inc(n);
  }
}

void ActivationFailed(std::chrono::milliseconds backoff) {
  if (!Enabled()) return;
  S().last_activation_ok.store(false);
  S().activation_failures.Inc();
  // The gauge is in seconds: a pause of 250 ms is stored as 0.25.
  S().backoff.Set(static_cast<double>(backoff.count()) / 1000.0);
}

void ActivationSucceeded() {
  if (!Enabled()) return;
  // Stays true from the first success on, while last_activation_ok follows the latest attempt;
  // NotReadyReason uses the pair to tell "never worked" from "stopped working".
  S().gateway_accepted.store(true);
  S().last_activation_ok.store(true);
  S().backoff.Set(0);
}

// Must run on the thread that will later call JobCompleted or JobFailed. It does not depend on
// Enabled, so a job taken just before recording starts still gets its duration.
void JobTaken(int64_t activated_epoch_ms) { t_activated_ms = activated_epoch_ms; }

void JobCompleted() {
  if (!Enabled()) return;
  S().completed.Inc();
  ObserveJob("completed");
}

std::string_view FailureStep(service::errors::Step step) {
  using service::errors::Step;
  // Folds the finer steps into fewer label values: a script or reference failure counts as
  // "resolve", a column map or store failure as "handler". There is no default case, so compilers
  // that check switches over enums can point out a new Step; kNone and unknown values end as
  // "other".
  switch (step) {
    case Step::kActivation: return "activation";
    case Step::kHeader: return "header";
    case Step::kConfig: return "config";
    case Step::kVariables: return "variables";
    case Step::kProject: return "project";
    case Step::kSettings: return "settings";
    case Step::kResolve:
    case Step::kScript:
    case Step::kReference: return "resolve";
    case Step::kHandler:
    case Step::kColumnMap:
    case Step::kStore: return "handler";
    case Step::kEncode: return "encode";
    case Step::kComplete: return "complete";
    case Step::kNone: break;
  }
  return "other";
}

// `retries` is what the fail command leaves. For kStore with 0 left, the "handler" step and the
// incident counter both rise by one; with 2 left, only the former does.
void JobFailed(service::errors::Step step, int32_t retries) {
  if (!Enabled()) return;
  S().failed.With({FailureStep(step)}).Inc();
  if (retries <= 0) S().incidents.Inc();
  ObserveJob("failed");
}

void CommandNotFound(std::string_view command) {
  // Anything but "fail" is counted as "complete", which keeps the label to the two values created
  // at start.
  if (Enabled()) S().not_found.With({command == "fail" ? "fail" : "complete"}).Inc();
}

// `stage` must be a real stage, as the index is not checked. The view points at a string literal
// and stays valid.
std::string_view StageName(Stage stage) { return kStageNames[static_cast<size_t>(stage)]; }

// Not tied to Enabled: while recording is off it returns the counts gathered so far, and it builds
// the Series if nothing has yet.
StageCounts StageSnapshot(Stage stage) {
  const Histogram& h = S().job_stage.With({StageName(stage)});
  return {h.Bounds(), h.Cumulative()};
}

void JobStage(Stage stage, Clock::duration took) {
  if (!Enabled()) return;
  S().job_stage.With({kStageNames[static_cast<size_t>(stage)]}).Observe(Seconds(took));
}

void ScriptRun(Clock::duration took, ScriptEnd end) {
  if (!Enabled()) return;
  // A run is also recorded as the script stage here, so a caller that reports kScript through
  // JobStage as well would count it twice.
  JobStage(Stage::kScript, took);
  // Indexed by the value of ScriptEnd, so the order must follow that enum.
  static constexpr std::array<std::string_view, 5> kNames{"ok", "error", "time", "memory", "deadline"};
  S().script_runs.With({kNames[static_cast<size_t>(end)]}).Inc();
  S().script_duration.Observe(Seconds(took));
}

void ApiRequest(std::string_view family, int status, Clock::duration took) {
  if (!Enabled()) return;
  static constexpr std::array<std::string_view, 6> kClasses{"error", "1xx", "2xx", "3xx", "4xx", "5xx"};
  // 404 / 100 is 4, which selects "4xx". Anything outside 100 to 599, such as 0 or 600, becomes
  // "error", and the range check also keeps the index inside the table.
  std::string_view cls = status >= 100 && status < 600 ? kClasses[static_cast<size_t>(status / 100)] : "error";
  S().api_requests.With({family, cls}).Inc();
  S().api_duration.With({family}).Observe(Seconds(took));
}

void KeyValueError() {
  if (Enabled()) S().kv_errors.Inc();
}
void DocumentStoreError() {
  if (Enabled()) S().doc_errors.Inc();
}
void JournalError() {
  if (Enabled()) S().journal_errors.Inc();
}

// Works with recording off too, since the flag serves readiness as well as the gauge.
void SetStarted(bool started) { S().started.store(started); }

// The checks run from start-up to dependencies and the first that fails gives the reason, so a
// worker still starting is not reported as a gateway or store problem. The two activation flags
// change only while recording is enabled. The caller does the ping and passes its result in.
std::string NotReadyReason(bool kv_ping_ok) {
  auto& s = S();
  if (!s.started.load()) return "start-up has not finished";
  if (!s.gateway_accepted.load()) return "no activation has succeeded yet";
  if (!s.last_activation_ok.load()) return "the last activation failed";
  if (!kv_ping_ok) return "the key-value store did not answer its ping";
  return "";
}

}  // namespace service::metrics
