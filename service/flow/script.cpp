// The script engine: one SpiderMonkey context per thread, a fresh global for every run, the libraries
// compiled once per context and instantiated into each global, and the run's limits.
#include "service/flow/script.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/Context.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/JSON.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/String.h>
#include <js/Symbol.h>
#include <js/experimental/JSStencil.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include "service/flow/js/js.h"
#include "service/flow/script_export.h"
#include "service/flow/script_jobs.h"
#include "service/flow/script_natives.h"
#include "service/flow/script_prelude.h"
#include "service/flow/script_watchdog.h"
#include "service/metrics/metrics.h"
#include "service/util/formatx/sprintf.h"
#include "service/util/process/process.h"

namespace service::flow {
namespace {

using errors::Error;
using errors::Result;
using scripting::ExportValue;
using scripting::NativeReadModule;
using scripting::NativeWrite;
using scripting::Stop;
using scripting::TakeException;
using scripting::Watchdog;
using Clock = std::chrono::steady_clock;

// Formats of the run's error texts, with %s taking the reason. kRunError covers everything up to
// the end of the script's top level, as well as a context that cannot start; kCallError covers the
// arguments, the handler's call and the export of its result.
constexpr std::string_view kRunError = "脚本执行错误,%s";
constexpr std::string_view kNoHandler = "脚本函数获取错误";
constexpr std::string_view kCallError = "脚本函数执行错误,%s";

constexpr size_t kNativeStackQuota = std::size_t{1024} * 1024;
// Of the thread's stack the engine leaves this much below its recursion limit, for the native frames
// that run between two of its checks.
constexpr size_t kStackHeadroom = std::size_t{256} * 1024;
constexpr int kFullGCAfterRuns = 64;
constexpr auto kFullGCAfterScriptTime = std::chrono::milliseconds(64);
// Compiled job scripts kept per thread: a job type runs the same text again and again.
constexpr size_t kScriptCacheEntries = 32;
// A longer script is compiled again on each run; with the entry count this bounds the cached texts
// at 32 x 64 KiB = 2 MiB per thread.
constexpr size_t kScriptCacheMaxText = std::size_t{64} * 1024;
// Calls (or loop turns) of one function in one global before it moves up a tier. The engine's own
// defaults (10 and 100) also lift the libraries' start-up functions, which run a few times per
// global: a 10 ms loop of library calls runs 10 to 15% faster, but a job with one short script costs
// about 45% more CPU.
constexpr uint32_t kBaselineInterpreterAfterCalls = 50;
constexpr uint32_t kBaselineCompilerAfterCalls = 200;

// Settings shared by all threads. A run copies the two limits at its start, so a change made
// during a run applies from the next one; the interpreter switch is read only when a context is
// created.
std::atomic<int64_t> g_time_limit_ms{10'000};
std::atomic<size_t> g_heap_limit{128u << 20};
std::atomic<bool> g_interpret_only{false};

// ---------------------------------------------------------------------------------------------
// Process-wide start of the engine.

std::once_flag g_init_once;
// Written once inside call_once and only read after it, so it needs no atomic.
bool g_init_ok = false;
std::atomic<int> g_live_contexts{0};

// The engine's helper threads must stop before the library's own statics go away at exit.
void ShutDownAtExit() {
  // JS_ShutDown may be called only when no context is left. The exiting thread's own engine is
  // thread-local and already destroyed by now; if another thread still holds a context, the
  // shutdown is skipped.
  if (g_live_contexts.load() == 0) JS_ShutDown();
}

// The first caller starts the engine and the others wait for it. A failed start is remembered and
// not tried again: every later call returns the same error.
errors::Status EnsureInit() {
  std::call_once(g_init_once, [] {
    g_init_ok = JS_Init();
    if (g_init_ok) std::atexit(ShutDownAtExit);
  });
  if (!g_init_ok) return errors::Fail(formatx::Sprintf(std::string(kRunError), "JavaScript engine failed to start"));
  return errors::Ok();
}

// How deep the engine may recurse on the calling thread: 1 MiB, or less on a thread whose stack is
// too small for that (a low `ulimit -s`), so that deep recursion is the engine's error, not a crash.
size_t NativeStackQuota() {
  size_t size = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* low = nullptr;
    if (pthread_attr_getstack(&attr, &low, &size) != 0) size = 0;
    pthread_attr_destroy(&attr);
  }
  if (size == 0) return kNativeStackQuota;
  return std::min(kNativeStackQuota, size > 2 * kStackHeadroom ? size - kStackHeadroom : size / 2);
}

std::string MiB(size_t bytes) { return fmt::format("{} MiB", bytes >> 20); }

// Whole seconds print as seconds and anything else as milliseconds: 10000 ms gives "10s", 1500 ms
// gives "1500ms".
std::string Seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// ---------------------------------------------------------------------------------------------
// One interpreter per thread.

metrics::ScriptEnd RunEnd(Stop stop, bool oom, bool ok) {
  // A stop reason outranks the other two flags, and running out of memory outranks a result. The
  // default case counts a canceled job together with one whose deadline passed.
  switch (stop) {
    case Stop::kNone:
      return oom ? metrics::ScriptEnd::kMemory : ok ? metrics::ScriptEnd::kOk : metrics::ScriptEnd::kError;
    case Stop::kTime: return metrics::ScriptEnd::kTime;
    case Stop::kMemory: return metrics::ScriptEnd::kMemory;
    default: return metrics::ScriptEnd::kDeadline;
  }
}

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

class Engine {
 public:
  ~Engine() { Destroy(); }

  Result<ScriptValue> Run(const Context* ctx, std::string_view script, const std::vector<Document>& args) {
    if (cx_ == nullptr) {
      if (auto st = Create(); !st) return errors::Fail(st.error());
    }
    size_t heap = g_heap_limit.load();
    if (heap != heap_limit_) {
      heap_limit_ = heap;
      JS_SetGCParameter(cx_, JSGC_MAX_BYTES, static_cast<uint32_t>(std::min<size_t>(heap, UINT32_MAX)));
    }
    auto limit = std::chrono::milliseconds(g_time_limit_ms.load());
    auto deadline = Clock::now() + limit;
    Stop at_deadline = Stop::kTime;
    if (ctx != nullptr) {
      if (auto d = ctx->Deadline(); d && *d < deadline) {
        deadline = *d;
        at_deadline = Stop::kDeadline;
      }
    }
    stop_.store(0);
    tick_.store(false);
    const auto started = Clock::now();
    memory_base_ = ContextMemory();
    resident_base_ = 0;  // read at the first tick: most runs end before one
    Result<ScriptValue> result = [&] {
      auto watch = Watchdog::Get().Register({cx_, &stop_, &tick_, deadline, at_deadline, ctx});
      auto run = RunInFreshGlobal(script, args);
      jobs_->Clear();  // reactions left over belong to this run's global
      return run;
    }();

    Stop stop = static_cast<Stop>(stop_.load());
    bool oom = oom_;
    oom_ = false;
    metrics::ScriptRun(Clock::now() - started, RunEnd(stop, oom, result.has_value()));
    if (stop != Stop::kNone || oom) {
      // Replace whatever the runaway run left with a text that says why it ended.
      std::string reason;
      switch (stop) {
        case Stop::kTime: reason = "script stopped: time limit of " + Seconds(limit) + " exceeded"; break;
        case Stop::kDeadline: reason = "script stopped: job deadline exceeded"; break;
        case Stop::kCanceled: reason = "script stopped: job canceled"; break;
        default: reason = "script stopped: heap limit of " + MiB(heap_limit_) + " exceeded"; break;
      }
      std::string_view format = phase_ == Phase::kCall ? kCallError : kRunError;
      result = errors::Fail(formatx::Sprintf(std::string(format), reason));
      Destroy();  // rebuilt on the next run
      return result;
    }
    // Dead globals are collected in full now and then; long runs also leave machine code and its
    // data outside the collected heap's figures, so script time counts as well as runs.
    runs_since_gc_++;
    script_time_since_gc_ += Clock::now() - started;
    if (runs_since_gc_ >= kFullGCAfterRuns || script_time_since_gc_ >= kFullGCAfterScriptTime) {
      runs_since_gc_ = 0;
      script_time_since_gc_ = {};
      JS_GC(cx_);
      floor_ = ContextMemory();
    } else {
      JS_MaybeGC(cx_);
    }
    return result;
  }

  static bool OnInterrupt(JSContext* cx) {
    auto* self = static_cast<Engine*>(JS_GetContextPrivate(cx));
    if (self == nullptr) return true;
    if (self->stop_.load() != 0) return false;
    if (self->tick_.exchange(false)) {
      // Only what this context's heap and its malloc accounting gained since the run began.
      auto grown = [](const Memory& now, const Memory& base) {
        return (now.gc > base.gc ? now.gc - base.gc : 0) + (now.malloc > base.malloc ? now.malloc - base.malloc : 0);
      };
      size_t own = grown(self->ContextMemory(), self->memory_base_);
      // Those figures leave out the buffers of young objects until a collection moves them (a large
      // array's elements), and the base holds what earlier runs left, which a collection may hand
      // back. So once the process has grown by more than the limit since the run's first tick (or
      // the last such collection), the heap is collected and the run counted by what is left beyond
      // the floor.
      if (own <= self->heap_limit_) {
        size_t resident = util::ResidentBytes();
        if (self->resident_base_ == 0) {
          self->resident_base_ = resident;
        } else if (resident > self->resident_base_ + self->heap_limit_) {
          JS_GC(cx);
          own = grown(self->ContextMemory(), self->floor_);
          self->resident_base_ = util::ResidentBytes();
        }
      }
      if (own > self->heap_limit_) {
        int expected = 0;
        self->stop_.compare_exchange_strong(expected, static_cast<int>(Stop::kMemory));
        return false;
      }
    }
    return true;
  }

 private:
  enum class Phase { kLoad, kCall };

  // This context's garbage-collected heap and the malloc memory the engine accounts to it (strings,
  // elements, array buffers), as the engine's own figures give them; other threads play no part.
  struct Memory {
    size_t gc = 0;
    size_t malloc = 0;
  };
  // Reads the malloc figure from the engine's memory-info object, which lives in the anchor's
  // realm, so that realm is entered first. A figure that cannot be read counts as 0, and the error
  // it left is cleared so that it does not leak into the script.
  Memory ContextMemory() {
    Memory m;
    m.gc = JS_GetGCParameter(cx_, JSGC_BYTES);
    if (!memory_info_) return m;
    JSAutoRealm realm(cx_, *memory_info_);
    JS::RootedValue v(cx_);
    if (JS_GetProperty(cx_, *memory_info_, "mallocBytes", &v) && v.isNumber() && v.toNumber() > 0) {
      m.malloc = static_cast<size_t>(v.toNumber());
    }
    JS_ClearPendingException(cx_);
    return m;
  }

  errors::Status Create() {
    if (auto st = EnsureInit(); !st) return st;
    heap_limit_ = g_heap_limit.load();
    cx_ = JS_NewContext(static_cast<uint32_t>(std::min<size_t>(heap_limit_, UINT32_MAX)));
    if (cx_ != nullptr) g_live_contexts++;
    if (cx_ == nullptr)
      return errors::Fail(formatx::Sprintf(std::string(kRunError), "cannot create a JavaScript context"));
    JS_SetContextPrivate(cx_, this);
    JS_SetNativeStackQuota(cx_, NativeStackQuota());
    JS_SetGCParameter(cx_, JSGC_MAX_BYTES, static_cast<uint32_t>(std::min<size_t>(heap_limit_, UINT32_MAX)));
    // Only a function called often in one run (a loop's callback, a library call made in a loop)
    // moves up to the baseline tiers. The optimizing tier stays off: no compiled form outlives its
    // global, and with it on (at its own trigger or lower, compiled on a helper thread or not) a
    // 10 ms run of library calls took 20 to 70% longer, the compile not won back within the run.
    JS_SetGlobalJitCompilerOption(cx_, JSJITCOMPILER_ION_ENABLE, 0);
    JS_SetGlobalJitCompilerOption(cx_, JSJITCOMPILER_BASELINE_INTERPRETER_WARMUP_TRIGGER,
                                  kBaselineInterpreterAfterCalls);
    JS_SetGlobalJitCompilerOption(cx_, JSJITCOMPILER_BASELINE_WARMUP_TRIGGER, kBaselineCompilerAfterCalls);
    const uint32_t tiers = g_interpret_only.load() ? 0 : 1;
    JS_SetGlobalJitCompilerOption(cx_, JSJITCOMPILER_BASELINE_INTERPRETER_ENABLE, tiers);
    JS_SetGlobalJitCompilerOption(cx_, JSJITCOMPILER_BASELINE_ENABLE, tiers);
    if (JS::InitSelfHostedCode(cx_) && JS_AddInterruptCallback(cx_, &Engine::OnInterrupt)) {
      jobs_ = std::make_unique<scripting::JobQueue>(cx_, &stop_);
    }
    if (!jobs_ || !jobs_->Attached()) {
      Destroy();
      return errors::Fail(formatx::Sprintf(std::string(kRunError), "cannot start the JavaScript context"));
    }
    JS::RealmOptions options;
    options.creationOptions().setNewCompartmentAndZone();
    JS::RootedObject anchor(cx_, JS_NewGlobalObject(cx_, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (!anchor) {
      Destroy();
      return errors::Fail(formatx::Sprintf(std::string(kRunError), "cannot create a JavaScript global"));
    }
    anchor_ = std::make_unique<JS::PersistentRootedObject>(cx_, anchor);
    JSAutoRealm realm(cx_, anchor);
    JS::RootedObject info(cx_, ::js::gc::NewMemoryInfoObject(cx_));
    if (!info) {
      Destroy();
      return errors::Fail(formatx::Sprintf(std::string(kRunError), "cannot read the JavaScript heap figures"));
    }
    memory_info_ = std::make_unique<JS::PersistentRootedObject>(cx_, info);
    auto compile = [&](std::string_view text, const char* file) -> RefPtr<JS::Stencil> {
      JS::CompileOptions opts(cx_);
      opts.setFileAndLine(file, 1);
      opts.setEagerDelazificationStrategy(JS::DelazificationOption::ParseEverythingEagerly);
      JS::SourceText<mozilla::Utf8Unit> src;
      if (!src.init(cx_, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return nullptr;
      return JS::CompileGlobalScriptToStencil(cx_, opts, src);
    };
    moment_ = compile(js::Moment, "moment.js");
    lodash_ = compile(js::Lodash, "lodash.min.js");
    prelude_ = compile(scripting::kScriptPrelude, "prelude.js");
    if (!moment_ || !lodash_ || !prelude_) {
      std::string why = TakeException(cx_);
      Destroy();
      return errors::Fail(formatx::Sprintf(std::string(kRunError), why));
    }
    floor_ = ContextMemory();
    return errors::Ok();
  }

  void Destroy() {
    if (cx_ == nullptr) return;
    scripts_.clear();
    moment_ = nullptr;
    lodash_ = nullptr;
    prelude_ = nullptr;
    memory_info_.reset();
    anchor_.reset();
    if (jobs_) jobs_->Detach(cx_);
    JS_DestroyContext(cx_);
    jobs_.reset();
    cx_ = nullptr;
    g_live_contexts--;
  }

  // Instantiates the stencil in the current realm and executes it, so the caller must have entered
  // the run's global. `rval` receives the script's completion value; on false the exception is
  // left pending for RunFailure.
  bool RunStencil(JS::Stencil* stencil, const char* file, JS::MutableHandleValue rval) {
    JS::CompileOptions opts(cx_);
    opts.setFileAndLine(file, 1);
    opts.setEagerDelazificationStrategy(JS::DelazificationOption::ParseEverythingEagerly);
    JS::InstantiateOptions inst(opts);
    JS::RootedScript script(cx_, JS::InstantiateGlobalStencil(cx_, inst, stencil));
    if (!script) return false;
    return JS_ExecuteScript(cx_, script, rval);
  }

  // The job script compiled once per thread: stencils hold no object of any global, so each run
  // still gets its own functions and objects from it. Least recently used entries go first.
  RefPtr<JS::Stencil> ScriptStencil(std::string_view script) {
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
      if (it->text == script) {
        // Moves the entry found to the end and keeps the order of the others: a hit on A in [A, B,
        // C] gives [B, C, A], so the front is always the one to evict.
        std::rotate(it, std::next(it), scripts_.end());
        return scripts_.back().stencil;
      }
    }
    // The compiled text has a semicolon appended, but the cache is keyed by the script as it was
    // passed in.
    std::string program(script);
    program.push_back(';');
    JS::CompileOptions opts(cx_);
    opts.setFileAndLine("script", 1);
    opts.setEagerDelazificationStrategy(JS::DelazificationOption::ParseEverythingEagerly);
    JS::SourceText<mozilla::Utf8Unit> src;
    if (!src.init(cx_, program.data(), program.size(), JS::SourceOwnership::Borrowed)) return nullptr;
    RefPtr<JS::Stencil> stencil = JS::CompileGlobalScriptToStencil(cx_, opts, src);
    // A null stencil means a compile error, with its exception still pending; it is not cached, so
    // a broken script fails anew on each run.
    if (!stencil || script.size() > kScriptCacheMaxText) return stencil;
    if (scripts_.size() == kScriptCacheEntries) scripts_.erase(scripts_.begin());
    scripts_.push_back({std::string(script), stencil});
    return stencil;
  }

  // The prelude's completion value is a function, called here with the two natives. They are
  // passed as arguments and not defined as globals, so a script reaches them only through what the
  // prelude sets up.
  bool InstallPrelude() {
    JS::RootedValue fn(cx_);
    if (!RunStencil(prelude_.get(), "prelude.js", &fn)) return false;
    JSFunction* write = JS_NewFunction(cx_, NativeWrite, 2, 0, "write");
    if (!write) return false;
    JS::RootedValue write_v(cx_, JS::ObjectValue(*JS_GetFunctionObject(write)));
    JSFunction* read = JS_NewFunction(cx_, NativeReadModule, 2, 0, "readModule");
    if (!read) return false;
    JS::RootedValue read_v(cx_, JS::ObjectValue(*JS_GetFunctionObject(read)));
    JS::RootedValueArray<2> argv(cx_);
    argv[0].set(write_v);
    argv[1].set(read_v);
    JS::RootedValue ignored(cx_);
    return JS::Call(cx_, JS::UndefinedHandleValue, fn, argv, &ignored);
  }

  // Memory exhaustion must be checked first, because TakeException clears the exception. Run then
  // sees oom_, replaces this text with the heap limit's and drops the context.
  Error RunFailure(std::string_view format) {
    if (JS_IsThrowingOutOfMemory(cx_)) oom_ = true;
    return Error(formatx::Sprintf(std::string(format), TakeException(cx_)));
  }

  Result<ScriptValue> RunInFreshGlobal(std::string_view script, const std::vector<Document>& args) {
    phase_ = Phase::kLoad;
    JS::RealmOptions options;
    options.creationOptions().setNewCompartmentInExistingZone(*anchor_);
    JS::RootedObject global(cx_, JS_NewGlobalObject(cx_, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global) return errors::Fail(RunFailure(kRunError));
    JSAutoRealm realm(cx_, global);
    // The standard classes come into being when first named (the global class resolves them), each
    // still this global's own.

    int needs = ScriptLibraryNeeds(script);
    {
      JS::RootedValue ignored(cx_);
      if (((needs & kNeedConsole) && !InstallPrelude()) ||
          ((needs & kNeedMoment) && !RunStencil(moment_.get(), "moment.js", &ignored)) ||
          ((needs & kNeedLodash) && !RunStencil(lodash_.get(), "lodash.min.js", &ignored))) {
        return errors::Fail(RunFailure(kRunError));
      }
    }
    {
      RefPtr<JS::Stencil> stencil = ScriptStencil(script);
      JS::RootedValue ignored(cx_);
      if (!stencil || !RunStencil(stencil.get(), "script", &ignored)) return errors::Fail(RunFailure(kRunError));
    }
    JS::RootedValue handler(cx_);
    if (!JS_GetProperty(cx_, global, "handler", &handler)) return errors::Fail(RunFailure(kRunError));
    if (!handler.isObject() || !JS_ObjectIsFunction(&handler.toObject())) {
      return errors::Fail(std::string(kNoHandler));
    }

    phase_ = Phase::kCall;
    JS::RootedValueVector argv(cx_);
    for (const auto& a : args) {
      auto text = json::Marshal(a);
      if (!text) return errors::Fail(errors::Wrap(text.error(), formatx::Sprintf(std::string(kCallError), "")));
      JS::RootedString s(cx_, JS_NewStringCopyUTF8N(cx_, JS::UTF8Chars(text->data(), text->size())));
      JS::RootedValue v(cx_);
      if (!s || !JS_ParseJSON(cx_, s, &v) || !argv.append(v)) return errors::Fail(RunFailure(kCallError));
    }
    JS::RootedValue rval(cx_);
    if (!JS::Call(cx_, JS::UndefinedHandleValue, handler, argv, &rval) || !jobs_->Drain(cx_)) {
      return errors::Fail(RunFailure(kCallError));
    }
    if (auto settled = SettledValue(&rval); !settled) return errors::Fail(settled.error());
    std::optional<ScriptValue::TimePoint> time;
    scripting::ExportBudget budget{&stop_, heap_limit_};
    auto failed = [&](const Error& error) {
      if (JS_IsThrowingOutOfMemory(cx_)) oom_ = true;
      if (budget.exceeded) {
        int expected = 0;
        stop_.compare_exchange_strong(expected, static_cast<int>(Stop::kMemory));
      }
      return errors::Fail(errors::Wrap(error, formatx::Sprintf(std::string(kCallError), "")));
    };
    auto exported = ExportValue(cx_, rval, &time, budget);
    if (!exported) return failed(exported.error());
    // The text form shares the export's budget: a toString may return a rope of a gigabyte.
    JS::RootedString s(cx_);
    if (rval.isSymbol()) {
      s = JS::GetSymbolDescription(JS::RootedSymbol(cx_, rval.toSymbol()));
    } else {
      s = JS::ToString(cx_, rval);
      if (!s) return errors::Fail(RunFailure(kCallError));
    }
    std::string text;
    if (s) {
      auto utf8 = scripting::BudgetedUtf8(cx_, s, budget);
      if (!utf8) return failed(utf8.error());
      text = std::move(*utf8);
    }
    if (rval.isSymbol()) text = "Symbol(" + text + ")";
    return ScriptValue(std::move(*exported), std::move(text), time);
  }

  // A promise the handler returns (an async handler's) stands for what it settled with, once the
  // queued reactions have run.
  errors::Status SettledValue(JS::MutableHandleValue rval) {
    if (!rval.isObject()) return errors::Ok();
    JS::RootedObject promise(cx_, &rval.toObject());
    if (!JS::IsPromiseObject(promise)) return errors::Ok();
    switch (JS::GetPromiseState(promise)) {
      case JS::PromiseState::Fulfilled: rval.set(JS::GetPromiseResult(promise)); return errors::Ok();
      case JS::PromiseState::Rejected: {
        JS::RootedValue reason(cx_, JS::GetPromiseResult(promise));
        JS_SetPendingException(cx_, reason);
        return errors::Fail(RunFailure(kCallError));
      }
      default: return errors::Fail(formatx::Sprintf(std::string(kCallError), "the returned promise never settled"));
    }
  }

  JSContext* cx_ = nullptr;
  std::unique_ptr<scripting::JobQueue> jobs_;  // destroyed after its context
  RefPtr<JS::Stencil> moment_, lodash_, prelude_;
  struct CachedScript {
    std::string text;
    RefPtr<JS::Stencil> stencil;
  };
  std::vector<CachedScript> scripts_;  // most recently used last
  std::unique_ptr<JS::PersistentRootedObject> anchor_;
  std::atomic<int> stop_{0};
  std::atomic<bool> tick_{false};
  Memory memory_base_;
  Memory floor_;  // right after the last full collection between runs
  size_t resident_base_ = 0;
  std::unique_ptr<JS::PersistentRootedObject> memory_info_;
  size_t heap_limit_ = 0;
  bool oom_ = false;
  Phase phase_ = Phase::kLoad;
  int runs_since_gc_ = 0;
  Clock::duration script_time_since_gc_{};
};

// A context may be used only by the thread that created it, hence one engine per thread, made on
// its first run and destroyed with the thread.
thread_local std::unique_ptr<Engine> t_engine;

// Writes the arguments and the script to stdout before the run, so they are there even if the run
// never returns. The text is built first and written in one call, which keeps the output of
// several threads from mixing. An argument that cannot be serialised prints as "?".
void PrintRun(std::string_view script, const std::vector<Document>& args) {
  std::string line = "脚本处理的值 [";
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) line.push_back(' ');
    auto text = json::Marshal(args[i]);
    line += text ? *text : std::string("?");
  }
  line += "]\n脚本 ";
  line.append(script);
  line.push_back('\n');
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

Result<ScriptValue> Run(const Context* ctx, std::string_view script, const std::vector<Document>& args) {
  PrintRun(script, args);
  if (!t_engine) t_engine = std::make_unique<Engine>();
  return t_engine->Run(ctx, script, args);
}

}  // namespace

// Zero or a negative limit is raised to 1 ms.
void SetScriptTimeLimit(std::chrono::milliseconds limit) { g_time_limit_ms.store(std::max<int64_t>(limit.count(), 1)); }
std::chrono::milliseconds ScriptTimeLimit() { return std::chrono::milliseconds(g_time_limit_ms.load()); }
// Values below 16 MiB are raised to 16 MiB.
void SetScriptHeapLimit(std::size_t bytes) { g_heap_limit.store(std::max<size_t>(bytes, 16u << 20)); }
std::size_t ScriptHeapLimit() { return g_heap_limit.load(); }
void SetScriptInterpretOnly(bool on) { g_interpret_only.store(on); }
bool ScriptInterpretOnly() { return g_interpret_only.load(); }

errors::Status InitScripts() { return EnsureInit(); }

Result<ScriptValue> DoScript(std::string_view script, const std::vector<Document>& args) {
  return Run(nullptr, script, args);
}

Result<ScriptValue> DoScript(const Context& ctx, std::string_view script, const std::vector<Document>& args) {
  return Run(&ctx, script, args);
}

// The next script on this thread pays again for the context, the libraries' compilation and its
// own, as the script cache goes too.
void ReleaseThreadScripts() { t_engine.reset(); }

}  // namespace service::flow
