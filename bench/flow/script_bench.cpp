// Script runs on one thread: isolated runs of four expressions, each next to two baselines: a fresh
// global that parses both libraries from source in every run, and Node's `vm` with the libraries
// compiled once and a fresh context per run. Resident memory with four threads running scripts; the
// CPU of one run as threads are added; ConvertVariable on a typical settings document. A table of the
// means and their ratios ends the report.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Context.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/JSON.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/String.h>
#include <jsapi.h>

#include "bench/common/process_cpu.h"
#include "service/flow/flow.h"
#include "service/flow/js/js.h"
#include "service/flow/script.h"

namespace {

using service::Document;
namespace flow = service::flow;

const auto kCtx = service::Context::Background();

// A thousand records whose keys cycle through g0 to g9, so grouping by k gives ten groups of a
// hundred.
Document Items() {
  Document items = Document::array();
  for (int i = 0; i < 1000; i++) items.push_back({{"k", "g" + std::to_string(i % 10)}, {"v", i}});
  return items;
}

struct Expr {
  const char* name;
  std::string inner;  // the marker's inner text, with variable markers
  std::string variables;
};

// The order matters: benchmark arguments 0 to 3, the index sent to Node and the choice in
// BM_FourThreadsResident all refer to positions in this list. The heavy script formats 100 dates
// and groups the items into ten groups, so it returns 110.
const std::vector<Expr>& Exprs() {
  static const std::vector<Expr> exprs = [] {
    Document items_vars{{"t", "2021-06-01T10:00:00Z"}, {"items", Items()}};
    return std::vector<Expr>{
        {"trivial", "${a} + 1", R"({"a":41})"},
        {"moment", "moment(${t}).format('YYYY')", R"({"t":"2021-06-01T10:00:00Z"})"},
        {"lodash", "_.sum(${list})", R"({"list":[1,2,3,4,5,6,7,8,9,10]})"},
        {"heavy",
         "(() => { const days = _.range(100).map(i => moment(${t}).add(i, 'days').format('YYYY-MM-DD')); "
         "const groups = _.groupBy(${items}, x => x.k); return days.length + _.size(groups); })()",
         *service::json::Marshal(items_vars)},
    };
  }();
  return exprs;
}

void BM_Script(benchmark::State& state) {
  const Expr& e = Exprs()[state.range(0)];
  state.SetLabel(e.name);
  for (auto _ : state) {
    auto r = flow::TemplateScript(kCtx, nullptr, e.inner, e.variables);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    // Export is called inside the timed loop, so its cost counts as part of the run.
    benchmark::DoNotOptimize(r->Export());
  }
}

// The same runs with hot functions kept in the interpreter (Script.InterpretOnly).
void BM_ScriptInterpretOnly(benchmark::State& state) {
  const bool configured = flow::ScriptInterpretOnly();
  flow::SetScriptInterpretOnly(true);
  // The thread's engine is dropped after each change of the setting, here and at the end, so that
  // runs under one mode do not continue on an engine that served the other.
  flow::ReleaseThreadScripts();
  BM_Script(state);
  flow::SetScriptInterpretOnly(configured);
  flow::ReleaseThreadScripts();
}

// The reference cost model: each run gets a fresh global in a fresh zone and evaluates
// "moment;lodash;script;" from source, then calls the handler.
class Baseline {
 public:
  // The heap may grow to 1 GiB. Self-hosted code has to be initialized before the context can
  // create a global; a failure of either step is kept in ok_ for the caller to check before Run.
  Baseline() {
    cx_ = JS_NewContext(1u << 30);
    JS_SetGCParameter(cx_, JSGC_MAX_BYTES, 1u << 30);
    ok_ = cx_ != nullptr && JS::InitSelfHostedCode(cx_);
  }
  ~Baseline() {
    if (cx_) JS_DestroyContext(cx_);
  }
  bool ok() const { return ok_; }

  bool Run(const std::string& script, const std::string& arg_json) {
    static const JSClass kGlobal = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr,
                                    nullptr};
    JS::RealmOptions options;
    JS::RootedObject global(cx_, JS_NewGlobalObject(cx_, &kGlobal, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global) return false;
    bool ok = false;
    {
      JSAutoRealm realm(cx_, global);
      std::string program;
      program.reserve(service::flow::js::Moment.size() + service::flow::js::Lodash.size() + script.size() + 3);
      // The semicolons keep the end of one source from joining the start of the next into one
      // expression; they are the 3 extra bytes reserved above.
      program.append(service::flow::js::Moment).append(";").append(service::flow::js::Lodash).append(";");
      program.append(script).append(";");
      JS::CompileOptions opts(cx_);
      opts.setFileAndLine("program", 1);
      JS::SourceText<mozilla::Utf8Unit> src;
      JS::RootedValue rv(cx_), handler(cx_), arg(cx_);
      JS::RootedString s(cx_, JS_NewStringCopyUTF8N(cx_, JS::UTF8Chars(arg_json.data(), arg_json.size())));
      // The order of this chain is needed: the standard classes must exist before the libraries
      // run, and evaluating the program defines the global function that is then looked up as
      // "handler". The source text is only borrowed, so program has to stay alive and unchanged
      // until evaluation is over. The first failing step stops the chain.
      ok = JS::InitRealmStandardClasses(cx_) &&
           src.init(cx_, program.data(), program.size(), JS::SourceOwnership::Borrowed) &&
           JS::Evaluate(cx_, opts, src, &rv) && JS_GetProperty(cx_, global, "handler", &handler) && s &&
           JS_ParseJSON(cx_, s, &arg);
      if (ok) {
        JS::RootedValueArray<1> argv(cx_);
        argv[0].set(arg);
        ok = JS::Call(cx_, JS::UndefinedHandleValue, handler, argv, &rv);
      }
      // The context outlives this run, so a pending exception is removed here instead of leaking
      // into the next one.
      if (!ok) JS_ClearPendingException(cx_);
    }
    // Gives the collector a chance to reclaim globals of earlier runs; this run's global is still
    // rooted here. The call is part of the measured time.
    JS_MaybeGC(cx_);
    return ok;
  }

 private:
  JSContext* cx_ = nullptr;
  bool ok_ = false;
};

// The script text and argument that TemplateScript would build.
std::pair<std::string, std::string> Prepared(const Expr& e) {
  std::string body = e.inner;
  Document c = Document::object();
  // Only these four names are replaced; an expression in Exprs that uses another variable needs
  // its name added here, or the marker stays in the script text.
  for (const char* key : {"a", "t", "list", "items"}) {
    std::string marker = std::string("${") + key + "}";
    // Repeats until the marker is gone, which ends because the replacement text does not contain
    // the marker.
    for (size_t at; (at = body.find(marker)) != std::string::npos;) {
      body.replace(at, marker.size(), std::string("c[\"") + key + "\"]");
      c[key] = service::json::Get(e.variables, key).Value();
    }
  }
  return {"function handler(c) { return " + body + " }", *service::json::Marshal(c)};
}

void BM_Baseline(benchmark::State& state) {
  const Expr& e = Exprs()[state.range(0)];
  state.SetLabel(e.name);
  flow::ReleaseThreadScripts();  // one context per thread: drop the engine's while the baseline runs
  auto [script, arg] = Prepared(e);
  {
    // The context is created once, outside the timed loop, so an iteration pays for the global,
    // both libraries and the call, but not for starting the engine. The inner scope destroys it
    // before the benchmark returns.
    Baseline b;
    if (!b.ok()) {
      state.SkipWithError("baseline context");
      return;
    }
    for (auto _ : state) {
      if (!b.Run(script, arg)) {
        state.SkipWithError("baseline run failed");
        break;
      }
    }
  }
}

// Node as a child process running the fresh-context loop (node_fresh_context.js); each benchmark
// iteration is one run, timed inside Node.
class NodeChild {
 public:
  // The child is started by the first Node benchmark that runs and then shared by the later ones,
  // so the libraries are sent to it once per program run.
  static NodeChild& Get() {
    static NodeChild child;
    return child;
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

  // One run of script `index`: its time in nanoseconds, or -1.
  int64_t Run(size_t index) {
    // The exchange is one line each way: the index goes out, and either a number of nanoseconds or
    // a line starting with "error" comes back. The flush is needed because to_ is buffered;
    // without it the child would not see the request and fgets would block.
    std::string cmd = std::to_string(index) + "\n";
    if (!ok_ || fwrite(cmd.data(), 1, cmd.size(), to_) != cmd.size() || fflush(to_) != 0) return Fail("write");
    char line[4096];
    if (!fgets(line, sizeof line, from_)) return Fail("node ended");
    if (std::strncmp(line, "error", 5) == 0) return Fail(line);
    return std::strtoll(line, nullptr, 10);
  }

 private:
  NodeChild() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
      why_ = "pipe";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      // After dup2 the child needs none of the original pipe ends. If it kept in[1] open, it would
      // hold its own input open and not see the end of it when the parent closes to_.
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      execlp("node", "node", TABFILL_NODE_BASELINE, static_cast<char*>(nullptr));
      // Reached only when node could not be started. _exit skips the parent's exit handlers and
      // its copied stdio buffers, which exit would run and flush a second time.
      _exit(127);
    }
    // The parent drops the ends that belong to the child. With out[1] still open here, a read
    // after the child's death would wait forever instead of reporting the end of the stream.
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    Document scripts = Document::array();
    // The scripts are sent in the order of Exprs, so the index passed to Run selects the same
    // expression as in the other benchmarks.
    for (const auto& e : Exprs()) {
      auto [script, arg] = Prepared(e);
      scripts.push_back({{"script", script}, {"arg", arg}});
    }
    Document setup{{"moment", std::string(service::flow::js::Moment)},
                   {"lodash", std::string(service::flow::js::Lodash)},
                   {"scripts", scripts}};
    std::string text = *service::json::Marshal(setup) + "\n";
    ok_ = pid_ > 0 && to_ && from_ && fwrite(text.data(), 1, text.size(), to_) == text.size() && fflush(to_) == 0;
    if (!ok_) why_ = "cannot start node";
  }
  ~NodeChild() {
    // Closing the child's input comes before waiting for it: a child still reading would otherwise
    // not learn that the work is over, and waitpid could block.
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // Clears ok_, so after one failure further runs return -1 without writing to the child.
  int64_t Fail(std::string why) {
    ok_ = false;
    why_ = "node: " + why;
    return -1;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  bool ok_ = false;
  std::string why_;
};

void BM_Node(benchmark::State& state) {
  const Expr& e = Exprs()[state.range(0)];
  state.SetLabel(e.name);
  NodeChild& node = NodeChild::Get();
  for (auto _ : state) {
    int64_t ns = node.Run(state.range(0));
    if (ns < 0) {
      state.SkipWithError(node.why().c_str());
      break;
    }
    // The time reported by Node replaces the measured one, which leaves the pipe round trip out of
    // the result. The library expects seconds: 2500000 ns become 0.0025.
    state.SetIterationTime(static_cast<double>(ns) / 1e9);
  }
}

// Finds the line starting with field, colon included, and parses the number after it; stol skips
// the leading blanks and stops at the unit. Returns -1 when there is no such line.
long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// Four threads each run isolated scripts; resident memory is read while all four engines live.
void BM_FourThreadsResident(benchmark::State& state) {
  for (auto _ : state) {
    long before = StatusKiB("VmRSS:");
    std::atomic<int> ready{0};
    std::atomic<bool> release{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; i++) {
          // Usually (t + i) % 3 picks one of the three light scripts, but on every 25th run the
          // second term lifts the index to 3, the heavy one. For t = 1 and i = 25 that is 2 + (3 -
          // 2) = 3; for i = 26 it is 0. Each thread thus runs the heavy script 8 times in 200.
          const Expr& e = Exprs()[(t + i) % 3 + (i % 25 == 0 ? 3 - (t + i) % 3 : 0)];
          if (!flow::TemplateScript(kCtx, nullptr, e.inner, e.variables)) failed++;
        }
        // Signals that the runs are done, then the thread stays alive with its engine until the
        // main thread has read the memory. Releasing earlier would take that engine out of the
        // measurement.
        ready++;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        flow::ReleaseThreadScripts();
      });
    }
    while (ready.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    long during = StatusKiB("VmRSS:");
    release = true;
    for (auto& th : threads) th.join();
    state.counters["rss_before_MiB"] = before / 1024.0;
    state.counters["rss_4threads_MiB"] = during / 1024.0;
    // The peak covers the whole life of the process, so benchmarks that ran earlier can have set
    // it.
    state.counters["rss_peak_MiB"] = StatusKiB("VmHWM:") / 1024.0;
    state.counters["failed_runs"] = failed.load();
  }
}

// The whole-service benchmark's script run by 1, 2 or 4 threads at once, each with its own engine:
// what the same run costs in CPU when more engines than cores share the machine. Counters are the
// process's user and system time per run and the runs per second of all threads together.
void BM_ServiceScriptThreads(benchmark::State& state) {
  const std::string inner = "moment(${t}).add(7, 'days').format('YYYY-MM-DD')";
  const std::string variables = R"({"t":"2021-03-04T08:09:10"})";
  const int threads = static_cast<int>(state.range(0));
  // 2400 divides evenly by 1, 2 and 4, giving 2400, 1200 or 600 runs per thread, so the total work
  // is the same for each thread count.
  const int per_thread = 2400 / threads;
  double user_ms = 0, sys_ms = 0, wall_s = 0;
  std::atomic<int> failed{0};
  for (auto _ : state) {
    // The readings enclose the creation of the threads and the release of their engines, so both
    // are spread over the runs in the result.
    const tabfill::bench::OwnUsage before = tabfill::bench::ReadOwnUsage();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
      pool.emplace_back([&] {
        for (int i = 0; i < per_thread; i++) {
          if (!flow::TemplateScript(kCtx, nullptr, inner, variables)) failed++;
        }
        flow::ReleaseThreadScripts();
      });
    }
    for (auto& th : pool) th.join();
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const tabfill::bench::OwnUsage after = tabfill::bench::ReadOwnUsage();
    user_ms += after.user_ms - before.user_ms;
    sys_ms += after.sys_ms - before.sys_ms;
  }
  // Failed runs may cost less than complete ones, so a single failure discards the counters.
  if (failed.load() > 0) {
    state.SkipWithError((std::to_string(failed.load()) + " script runs failed").c_str());
    return;
  }
  // One iteration with 4 threads gives 1 * 600 * 4 = 2400 runs.
  const double runs = static_cast<double>(state.iterations()) * per_thread * threads;
  state.counters["cpu_ms_per_run"] = (user_ms + sys_ms) / runs;
  state.counters["user_ms_per_run"] = user_ms / runs;
  state.counters["sys_ms_per_run"] = sys_ms / runs;
  state.counters["runs_per_s"] = wall_s > 0 ? runs / wall_s : 0;
}

// A typical settings document: 20 keys, 10 variable markers, no scripts.
void BM_ConvertVariable(benchmark::State& state) {
  const std::string vars =
      R"({"#project":"p1","order":{"id":"o-1","qty":3,"price":12.5,"customer":{"name":"Ann","city":"Oslo"}},"line":"L2","shift":2,"ok":true,"note":"rush","tags":["a","b"]})";
  const Document settings = Document::parse(R"({
    "tableId": "orders", "qty": "${order.qty}", "price": "${order.price}", "customer": "${order.customer.name}",
    "label": "Order ${order.id} for {{order.customer.city}}", "line": "${line}", "shift": "{{shift}}",
    "ok": "${ok}", "note": "note: ${note}", "tags": "${tags}", "status": "new", "priority": 2,
    "source": "flow", "kind": "record", "unit": "pcs", "checked": false, "comment": "plain text",
    "ref": "ORD", "version": 1, "extra": null
  })");
  // The settings are parsed once before the loop, while the variables are passed as text on each
  // call.
  for (auto _ : state) {
    auto r = flow::ConvertVariable(kCtx, nullptr, vars, settings);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(*r);
  }
}

// The console report, plus a table of the mean times per script and the ratios to both baselines.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Repetitions also produce other aggregates such as median and standard deviation; only the
      // mean enters the table, and failed runs are left out.
      if (r.aggregate_name != "mean" || r.error_occurred) continue;
      std::string name = r.run_name.function_name;
      if (name == "BM_Script" || name == "BM_Baseline" || name == "BM_Node") {
        means_[r.report_label][name] = r.GetAdjustedRealTime();  // in the benchmark's unit (ms)
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto& out = GetOutputStream();
    out << "\n| script | tabfill | fresh interpreter per run | Node, fresh vm context per run | tabfill / fresh | "
           "tabfill / Node |\n| --- | --- | --- | --- | --- | --- |\n";
    for (const auto& e : Exprs()) {
      // The row is found by the expression's name, which works because the benchmarks set that
      // same name as their label.
      auto& m = means_[e.name];
      auto ms = [&](const char* k) { return m.count(k) ? fmt::format("{:.3f} ms", m[k]) : std::string("-"); };
      auto ratio = [&](const char* k) {
        // A ratio below 1 means the first column is faster: 3 ms against 12 ms prints 0.25. A
        // benchmark that was filtered out or failed has no entry and shows "-"; testing count
        // first keeps operator[] from adding a zero for it.
        return m.count("BM_Script") && m.count(k) && m[k] > 0 ? fmt::format("{:.2f}", m["BM_Script"] / m[k])
                                                              : std::string("-");
      };
      out << "| " << e.name << " | " << ms("BM_Script") << " | " << ms("BM_Baseline") << " | " << ms("BM_Node") << " | "
          << ratio("BM_Baseline") << " | " << ratio("BM_Node") << " |\n";
    }
    out.flush();
  }

 private:
  // Script label, then benchmark function name, to mean time; filled by ReportRuns and read by
  // Finalize.
  std::map<std::string, std::map<std::string, double>> means_;
};

}  // namespace

BENCHMARK(BM_Script)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
// Arguments 1 and 3 select the moment and heavy scripts. These results appear in the console
// report but not in the closing table.
BENCHMARK(BM_ScriptInterpretOnly)
    ->Arg(1)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Baseline)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
// Manual time is required here, since BM_Node supplies its own iteration times.
BENCHMARK(BM_Node)
    ->DenseRange(0, 3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_FourThreadsResident)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceScriptThreads)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertVariable)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Script runs print two lines each to standard output; keep the report on the real standard output
// and send the rest to /dev/null.
int main(int argc, char** argv) {
  // Runs before the redirection and before any benchmark, as the script runs and both baselines
  // rely on the libraries being set up.
  if (auto st = flow::InitScripts(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  // Text still buffered at this point would otherwise be flushed after the switch and end up in
  // /dev/null.
  fflush(stdout);
  int report_fd = dup(STDOUT_FILENO);
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, STDOUT_FILENO);
  close(devnull);
  // Opens the saved descriptor by path, because a standard ofstream cannot be built from a
  // descriptor number. Both the console report and the table go through this stream.
  std::ofstream report("/dev/fd/" + std::to_string(report_fd));
  benchmark::Initialize(&argc, argv);
  TableReporter reporter;
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
