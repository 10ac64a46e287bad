// Script runs: typed exports and text forms, errors, isolation between runs, limits, require and
// console, and several threads at once.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "service/flow/flow.h"
#include "service/flow/script.h"

namespace {

using service::Document;
using namespace service::flow;
namespace fs = std::filesystem;

std::string Wrap(std::string_view expr) { return "function handler(c) { return " + std::string(expr) + " }"; }

ScriptValue MustRun(std::string_view expr, Document c = Document::object()) {
  auto r = DoScript(Wrap(expr), {std::move(c)});
  EXPECT_TRUE(r) << expr << ": " << r.error().Message();
  return r ? *r : ScriptValue();
}

std::string Failure(std::string_view script, Document c = Document::object()) {
  auto r = DoScript(script, {std::move(c)});
  EXPECT_FALSE(r) << script;
  return r ? std::string() : r.error().Message();
}

// Restores the default limits after tests that lower them.
class Limits : public ::testing::Test {
 protected:
  void TearDown() override {
    SetScriptTimeLimit(std::chrono::seconds(10));
    SetScriptHeapLimit(128u << 20);
  }
};

TEST(Script, TypedExportAndTextForm) {
  struct Case {
    const char* expr;
    Document c;
    Document exported;
    const char* text;
  };
  const Case cases[] = {
      {R"(c["a"] + 1)", {{"a", 2}}, 3, "3"},
      {R"(c["a"] * 2)", {{"a", 0.75}}, 1.5, "1.5"},
      {R"(c["name"].toUpperCase())", {{"name", "abc"}}, "ABC", "ABC"},
      {"2 ** 53", {{"x", 1}}, int64_t{9007199254740992}, "9007199254740992"},
      {"2 ** 53 + 2", {{"x", 1}}, 9007199254740994.0, "9007199254740994"},
      {"-0", {{"x", 1}}, 0, "0"},
      {"1 / 0", {{"x", 1}}, std::numeric_limits<double>::infinity(), "Infinity"},
      {"null", {{"x", 1}}, nullptr, "null"},
      {"undefined", {{"x", 1}}, nullptr, "undefined"},
      {"true", {{"x", 1}}, true, "true"},
      {"[1, 'a', [2]]", {{"x", 1}}, Document::array({1, "a", Document::array({2})}), "1,a,2"},
      {"({b: {c: [1]}, a: null})", {{"x", 1}}, Document{{"a", nullptr}, {"b", {{"c", {1}}}}}, "[object Object]"},
      {R"(c["o"])", {{"o", {{"k", "v"}}}}, Document{{"k", "v"}}, "[object Object]"},
      {"new Date(NaN)", {{"x", 1}}, nullptr, "Invalid Date"},
      {"(() => 1)", {{"x", 1}}, nullptr, "() => 1"},
      {"12345678901234567890n", {{"x", 1}}, "12345678901234567890", "12345678901234567890"},
  };
  for (const auto& tc : cases) {
    auto v = MustRun(tc.expr, tc.c);
    EXPECT_EQ(v.Export(), tc.exported) << tc.expr;
    EXPECT_EQ(v.Export().type(), tc.exported.type()) << tc.expr;
    EXPECT_EQ(v.String(), tc.text) << tc.expr;
  }
}

TEST(Script, DateExportsAsPointInTime) {
  auto v = MustRun("new Date(Date.UTC(2024, 2, 5, 6, 7, 8, 90))", {{"x", 1}});
  ASSERT_TRUE(v.Time().has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(v.Time()->time_since_epoch()).count(), 1709618828090);
  ASSERT_TRUE(v.Export().is_string());
  // RFC 3339 in the local zone: the same instant whatever the zone.
  std::string s = v.Export().get<std::string>();
  EXPECT_NE(s.find(".09"), std::string::npos) << s;
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(MustRun("new Date(Date.UTC(2024, 2, 5, 6, 7, 8, 90))", {{"x", 1}}).Export(), "2024-03-05T06:07:08.09Z");
  // Dates the clock's time point cannot hold keep their text and carry no point in time.
  const std::pair<const char*, const char*> far[] = {
      {"new Date('3000-01-01T00:00:00Z')", "3000-01-01T00:00:00Z"},
      {"new Date(8.64e15)", "275760-09-13T00:00:00Z"},
      {"new Date(-8.64e15)", "-271821-04-20T00:00:00Z"},
  };
  for (const auto& [expr, text] : far) {
    auto r = MustRun(expr, {{"x", 1}});
    EXPECT_FALSE(r.Time().has_value()) << expr;
    EXPECT_EQ(r.Export(), text) << expr;
  }
  auto last = MustRun("new Date('2262-04-11T23:47:16.854Z')", {{"x", 1}});
  ASSERT_TRUE(last.Time().has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(last.Time()->time_since_epoch()).count(),
            9223372036854);
}

TEST(Script, Errors) {
  EXPECT_TRUE(Failure(Wrap("c[\"a\"] +* 2"), {{"a", 1}}).starts_with("脚本执行错误,SyntaxError"));
  EXPECT_EQ(Failure(Wrap("(() => { throw new TypeError('bad input') })()"), {{"a", 1}}),
            "脚本函数执行错误,TypeError: bad input");
  EXPECT_EQ(Failure(Wrap("c.missing.x"), {{"a", 1}}).rfind("脚本函数执行错误,TypeError", 0), 0u);
  EXPECT_EQ(Failure("var handler = 5"), "脚本函数获取错误");
  EXPECT_EQ(Failure("1 + 1"), "脚本函数获取错误");
  EXPECT_EQ(Failure("throw new Error('top')"), "脚本执行错误,Error: top");
  // Statements after ";" end the returned expression.
  EXPECT_EQ(MustRun("c[\"a\"]; 5", {{"a", 1}}).Export(), 1);
  // Endless recursion, interpreted at first and compiled once hot, ends in an error; the next run works.
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(Failure(Wrap("(function f(n) { return f(n + 1) + 1 })(0)"), {{"a", 1}}),
              "脚本函数执行错误,InternalError: too much recursion");
    EXPECT_EQ(MustRun("c[\"a\"] + 1", {{"a", 1}}).Export(), 2);
  }
}

// Promise reactions run after the handler returns and before its result is taken; a promise the
// handler returns (an async handler's) stands for what it settled with.
TEST(Script, PromisesSettleBeforeTheResultIsTaken) {
  EXPECT_EQ(MustRun("(() => { const o = {n: 1}; Promise.resolve(2).then(v => { o.n = v; }); return o; })()").Export(),
            Document({{"n", 2}}));
  auto r = DoScript("async function handler(c) { const v = await Promise.resolve(c.a); return v + 1; }",
                    {Document{{"a", 20}}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Export(), 21);
  EXPECT_EQ(r->String(), "21");
  EXPECT_EQ(Failure("async function handler(c) { await null; throw new Error('boom'); }"),
            "脚本函数执行错误,Error: boom");
  EXPECT_EQ(Failure(Wrap("Promise.reject(new TypeError('no'))")), "脚本函数执行错误,TypeError: no");
  EXPECT_EQ(Failure(Wrap("new Promise(() => {})")), "脚本函数执行错误,the returned promise never settled");
  // A reaction queued at the top level runs after the handler, as in any host.
  EXPECT_EQ(MustRun("typeof z").Export(), "undefined");
  EXPECT_EQ(DoScript("Promise.resolve().then(() => { globalThis.z = 3; }); function handler(c) { return typeof z }",
                     {Document::object()})
                ->Export(),
            "undefined");
}

TEST_F(Limits, PromiseReactionsKeepTheRunsLimitsAndDieWithTheRun) {
  SetScriptTimeLimit(std::chrono::milliseconds(300));
  const std::vector<std::pair<std::string, std::string>> runaways = {
      {"a reaction that loops", Wrap("(() => { Promise.resolve().then(() => { for (;;) {} }); return 1; })()")},
      {"an endless chain of reactions",
       Wrap("(() => { const f = () => { Promise.resolve().then(f); }; f(); return 1; })()")},
      {"reactions that double",
       Wrap("(() => { const f = () => { Promise.resolve().then(f); Promise.resolve().then(f); }; "
            "f(); return 1; })()")},
      {"a chain of promises", Wrap("(() => { const f = () => Promise.resolve().then(f); f(); return 1; })()")},
  };
  for (const auto& [what, script] : runaways) {
    auto start = std::chrono::steady_clock::now();
    std::string err = Failure(script);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << what;
    EXPECT_TRUE(err == "脚本函数执行错误,script stopped: time limit of 300ms exceeded" ||
                err == "脚本函数执行错误,script stopped: heap limit of 128 MiB exceeded")
        << what << ": " << err;
    EXPECT_EQ(MustRun(R"(_.sum([c["x"], 1]))", {{"x", 1}}).Export(), 2) << what;
  }
  // What a failed run queued never runs in the next one (that one would end at the time limit).
  EXPECT_EQ(Failure(Wrap("(() => { Promise.resolve().then(() => { for (;;) {} }); throw new Error('first'); })()")),
            "脚本函数执行错误,Error: first");
  EXPECT_EQ(MustRun("7").Export(), 7);
}

// On a thread whose stack is small (a low `ulimit -s`), deep recursion is still the engine's error.
TEST(Script, DeepRecursionOnASmallStackIsAnError) {
  for (size_t stack : {size_t{512} * 1024, size_t{1024} * 1024}) {
    struct Run {
      std::string call, parse;
    } run;
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                    auto* r = static_cast<Run*>(p);
                    r->call = Failure(Wrap("(function f(n) { return f(n + 1) + 1 })(0)"), {{"a", 1}});
                    r->parse = Failure(Wrap(std::string(100000, '(') + "1" + std::string(100000, ')')));
                    return nullptr;
                  },
                  &run),
              0);
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    EXPECT_EQ(run.call, "脚本函数执行错误,InternalError: too much recursion") << stack;
    EXPECT_EQ(run.parse, "脚本执行错误,InternalError: too much recursion") << stack;
  }
}

TEST(Script, LibrariesAreLoaded) {
  EXPECT_EQ(MustRun(R"(moment(c["t"]).format('YYYY'))", {{"t", "2021-06-01"}}).Export(), "2021");
  EXPECT_EQ(MustRun(R"(_.sum(c["list"]))", {{"list", {1, 2, 3.5}}}).Export(), 6.5);
  EXPECT_EQ(MustRun("moment.version + ' ' + _.VERSION", {{"x", 1}}).Export(), "2.29.1 4.17.15");
}

TEST(Script, NothingOfOneRunReachesTheNext) {
  auto first = MustRun(
      "(globalThis.leak = 1, moment.defineLocale('xx', {parentLocale: 'en', weekdays: 'a_b_c_d_e_f_g'.split('_')}), "
      "_.mixin({shout: s => s + '!'}), "
      "Object.prototype.polluted = 'yes', Array.prototype.extra = 1, moment.locale())",
      {{"x", 1}});
  EXPECT_EQ(first.Export(), "xx");
  auto second = MustRun(
      "[typeof leak, moment.locale(), typeof _.shout, ({}).polluted === undefined, [].extra === undefined, "
      "moment('2021-01-04').format('dddd')]",
      {{"x", 1}});
  EXPECT_EQ(second.Export(), Document::array({"undefined", "en", "undefined", true, true, "Monday"}));
  // The same for a run that loads no library.
  MustRun(R"((c["x"], Math.floor = 5))", {{"x", 1}});
  EXPECT_EQ(MustRun(R"(Math.floor(c["x"] + 0.5))", {{"x", 1}}).Export(), 1);
}

// The built-ins come into being when a run first names them; each run still gets its own, and
// listing the global's names shows them before they are named.
TEST(Script, BuiltInsAreEachRunsOwnWhenFirstNamed) {
  const char* spoil =
      "(() => { delete globalThis.Reflect; globalThis.Proxy = 1; Map.prototype.get = null; "
      "Object.defineProperty(globalThis, 'WeakMap', {value: 7}); Intl.DateTimeFormat = null; return 1 })()";
  const char* check =
      "[typeof Reflect, typeof Proxy, new Map([[1, 2]]).get(1), typeof WeakMap, typeof Intl.DateTimeFormat]";
  const Document want = Document::array({"object", "function", 2, "function", "function"});
  for (const char* prefix : {"", "typeof require, "}) {  // a run with nothing loaded and one with everything
    MustRun(std::string("(") + prefix + spoil + ")", {{"x", 1}});
    EXPECT_EQ(MustRun(std::string("(") + prefix + check + ")", {{"x", 1}}).Export(), want) << prefix;
  }
  auto names = MustRun(
      "(() => { const listed = Object.getOwnPropertyNames(globalThis).sort().join(); "
      "const std = ['Object', 'Function', 'Array', 'String', 'Number', 'Boolean', 'Symbol', 'BigInt', 'Date', "
      "'RegExp', 'Error', 'TypeError', 'Math', 'JSON', 'Reflect', 'Proxy', 'Map', 'Set', 'WeakMap', 'Promise', "
      "'ArrayBuffer', 'Uint8Array', 'Intl', 'parseInt', 'isNaN', 'encodeURIComponent', 'globalThis']; "
      "const seen = std.filter(k => typeof globalThis[k] !== 'undefined'); "
      "return [listed === Object.getOwnPropertyNames(globalThis).sort().join(), seen.length === std.length, "
      "std.every(k => listed.split(',').includes(k))]; })()",
      {{"x", 1}});
  EXPECT_EQ(names.Export(), Document::array({true, true, true}));
}

// The compiled form of a script is kept for the next run of the same text; what the run makes of
// it (functions, their properties, regular expressions, globals) is new in every run.
TEST(Script, RepeatedScriptTextStartsAfreshEachRun) {
  const std::string stateful =
      "var n = (globalThis.n || 0) + 1; var re = /a/g; Array.prototype.tag = (Array.prototype.tag || 0) + 1;"
      "function handler(c) { handler.calls = (handler.calls || 0) + 1; re.exec('aaa'); "
      "return [n, handler.calls, re.lastIndex, [].tag, c.k]; }";
  for (int i = 0; i < 3; i++) {
    auto r = DoScript(stateful, {Document{{"k", i}}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Export(), Document::array({1, 1, 1, 1, i})) << "run " << i;
  }
  // Texts that differ in one character are different scripts; so is a text and its longer form.
  const struct {
    std::string script;
    Document want;
  } cases[] = {
      {Wrap("c[\"a\"] + 1"), 5},       {Wrap("c[\"a\"] + 2"), 6},   {Wrap("c[\"a\"] - 1"), 3},
      {Wrap("c[\"a\"] + 1") + " ", 5}, {Wrap("c[\"a\"] + 11"), 15},
  };
  for (int round = 0; round < 2; round++) {
    for (const auto& tc : cases) {
      auto r = DoScript(tc.script, {Document{{"a", 4}}});
      ASSERT_TRUE(r) << tc.script << ": " << r.error().Message();
      EXPECT_EQ(r->Export(), tc.want) << tc.script << " round " << round;
    }
  }
  // A text that does not compile fails the same way every time.
  const std::string bad = Wrap("c[\"a\"] +* 2");
  std::string first = Failure(bad, {{"a", 1}});
  EXPECT_TRUE(first.starts_with("脚本执行错误,SyntaxError")) << first;
  EXPECT_EQ(Failure(bad, {{"a", 1}}), first);
  // More distinct texts than are kept, then the first ones again.
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 80; i++) {
      auto r = DoScript(Wrap("c[\"a\"] * " + std::to_string(i)), {Document{{"a", 3}}});
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Export(), 3 * i);
    }
  }
  // A long text is run without being kept, as often as asked.
  std::string big = "var pad = '" + std::string(100 * 1024, 'x') + "'; function handler(c) { return pad.length + c.a }";
  for (int i = 0; i < 2; i++) {
    auto r = DoScript(big, {Document{{"a", i}}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Export(), 100 * 1024 + i);
  }
}

// Functions called often in one run are compiled to machine code; what they did stays in that run,
// and the next run of the same text, given other types, starts cold and gives its own answers.
void ExpectHotFunctionsStayInTheirRun() {
  const std::string hot =
      "function handler(c) { let acc = c.seed; const add = (a, b) => a + b; "
      "for (let i = 0; i < 5000; i++) { acc = add(acc, c.step); Object.prototype['k' + (i % 3)] = i; } "
      "const seen = typeof globalThis.kept; globalThis.kept = 1; "
      "return [typeof acc === 'string' ? acc.length : acc, Object.keys(Object.prototype).join(), seen]; }";
  const struct {
    Document c;
    Document want;
  } runs[] = {
      {{{"seed", 0}, {"step", 2}}, Document::array({10000, "k0,k1,k2", "undefined"})},
      {{{"seed", ""}, {"step", "ab"}}, Document::array({10000, "k0,k1,k2", "undefined"})},
      {{{"seed", 0.5}, {"step", 1}}, Document::array({5000.5, "k0,k1,k2", "undefined"})},
  };
  for (size_t i = 0; i < std::size(runs); i++) {
    auto r = DoScript(hot, {runs[i].c});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Export(), runs[i].want) << "run " << i;
  }
  // A library function made hot and then replaced in one run is the library's own again in the next.
  const char* spoil =
      "(_.range(300).map(i => moment('2021-01-01').add(i, 'days').format('YYYY-MM-DD')).pop() + "
      "(moment.fn.add = function () { return this; }, _.range(300).forEach(() => moment().add(1, 'days')), ''))";
  EXPECT_EQ(MustRun(spoil).Export(), "2021-10-27");
  EXPECT_EQ(MustRun("moment('2021-01-01').add(299, 'days').format('YYYY-MM-DD')").Export(), "2021-10-27");
}

// Both with machine code for hot functions and with the interpreter only.
TEST(Script, HotFunctionsStayInTheirRun) {
  const bool configured = ScriptInterpretOnly();
  for (bool interpret_only : {false, true}) {
    SCOPED_TRACE(interpret_only ? "interpreter only" : "machine code");
    SetScriptInterpretOnly(interpret_only);
    ReleaseThreadScripts();  // the setting is read when the thread's interpreter is made
    ExpectHotFunctionsStayInTheirRun();
  }
  SetScriptInterpretOnly(configured);
  ReleaseThreadScripts();
}

TEST(Script, GlobalsSeenByTheScript) {
  auto v = MustRun(
      "[typeof moment, typeof _, typeof require, typeof console, 'moment' in globalThis, "
      "Object.keys(globalThis).filter(k => k !== 'handler').join()]",
      {{"x", 1}});
  EXPECT_EQ(v.Export(),
            Document::array({"function", "function", "function", "object", true, "require,console,moment,_"}));
}

// A literal holding "this=>" must not make `this` (the global object) look like a parameter: the run
// sees the loaded libraries' globals.
TEST(Script, StringLiteralsDoNotFoolTheLibraryShortcut) {
  EXPECT_EQ(MustRun(R"("this=>" && JSON.stringify(this))", {{"x", 1}}).Export(), R"({"console":{}})");
}

// Strings holding U+0000 travel whole: results, keys, values passed in, console lines, error texts.
TEST(Script, StringsWithNulAreExportedWhole) {
  using namespace std::string_literals;
  auto v = MustRun(R"(c["s"] + '\u0000end')", {{"s", "a\0b"s}});
  EXPECT_EQ(v.Export(), "a\0b\0end"s);
  EXPECT_EQ(v.String(), "a\0b\0end"s);
  auto o = MustRun(R"(({["k\u0000x"]: c["s"], list: [c["s"]]}))", {{"s", "1\0002"s}});
  EXPECT_EQ(o.Export(), (Document{{"k\0x"s, "1\0002"s}, {"list", Document::array({"1\0002"s})}}));
  EXPECT_EQ(o.String(), "[object Object]");

  ::testing::internal::CaptureStderr();
  MustRun(R"((console.log('log\u0000line', c["s"]), 1))", {{"s", "x\0y"s}});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" log\0line x\0y\n"s), std::string::npos) << err;

  EXPECT_EQ(Failure(Wrap(R"((() => { throw new Error('bad\u0000tail') })())"), {{"x", 1}}),
            "脚本函数执行错误,Error: bad\0tail"s);
  EXPECT_EQ(Failure(Wrap(R"(require('./none\u0000.js'))"), {{"x", 1}}),
            "脚本函数执行错误,Error: Cannot find module './none\0.js'"s);
  EXPECT_EQ(Failure("throw 'top\\u0000level'"), "脚本执行错误,top\0level"s);
}

TEST(Script, LeanRunsMatchFullRuns) {
  // Naming `require` forces everything in; the result must not change.
  const char* exprs[] = {R"(c["a"] + 1)",
                         R"(c["s"].split(',').map(Number).sort().reverse())",
                         R"([typeof Math, typeof JSON, String(c["a"] / 3), c["s"].padStart(9, '*')])",
                         R"(JSON.stringify(c) + new Date(0).toISOString())",
                         R"(c["missing"].length)",
                         R"(moment.utc(c["t"]).add(c["a"], 'days').format('YYYY-MM-DD dddd'))",
                         R"(_.groupBy(c["s"].split(','), x => x > '1'))",
                         R"([typeof moment, moment.utc(0).year()])",
                         R"(_.range(3).map(i => moment.utc(c["t"]).add(i, 'hours').hour()))"};
  for (const char* expr : exprs) {
    ASSERT_NE(ScriptLibraryNeeds(Wrap(expr)), kNeedAll) << expr;
    Document c{{"a", 4}, {"s", "3,1,2"}, {"t", "2020-02-28T10:00:00Z"}};
    auto lean = DoScript(Wrap(expr), {c});
    auto full = DoScript(Wrap(std::string("(typeof require, ") + expr + ")"), {c});
    ASSERT_EQ(lean.has_value(), full.has_value()) << expr;
    if (lean) {
      EXPECT_EQ(lean->Export(), full->Export()) << expr;
      EXPECT_EQ(lean->String(), full->String()) << expr;
    } else {
      EXPECT_EQ(lean.error().Message(), full.error().Message()) << expr;
    }
  }
}

TEST(Script, ModernSyntax) {
  auto v = MustRun(
      "(() => { const xs = [...c[\"l\"], 4]; let total = 0; for (const x of xs) total += x; "
      "return `${total}:${c[\"o\"]?.missing?.deep ?? 'none'}:${Object.entries({a: 1}).flat().join('')}`; })()",
      {{"l", {1, 2, 3}}, {"o", Document::object()}});
  EXPECT_EQ(v.Export(), "10:none:a1");
}

TEST(Script, WritesTheTwoLinesToStandardOutput) {
  ::testing::internal::CaptureStdout();
  MustRun(R"(c["a"] + 1)", {{"a", 2}});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "脚本处理的值 [{\"a\":2}]\n脚本 function handler(c) { return c[\"a\"] + 1 }\n");
}

TEST(Script, ConsoleWritesFormattedLinesToStandardError) {
  ::testing::internal::CaptureStderr();
  MustRun(
      "(console.log('%s=%d %j', 'n', 42, {a: [1]}, 'tail', {b: 'x'}), "
      "console.error('oops', 7), require('console').warn(require('util').format('%i%%', 12.7)), 1)",
      {{"x", 1}});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" n=42 {\"a\":[1]} tail { b: 'x' }\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" oops 7\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" 12%\n"), std::string::npos) << err;
  // Each line starts with the local date and time: "YYYY/MM/DD HH:MM:SS ".
  EXPECT_EQ(err[4], '/');
  EXPECT_EQ(err[13], ':');
}

class RequireFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    root_ = fs::temp_directory_path() / ("flow-require-" + std::to_string(getpid()));
    fs::create_directories(root_ / "work" / "lib");
    std::ofstream(root_ / "work" / "lib" / "math.js") << "const h = require('./helper'); exports.twice = x => h.k * x;";
    std::ofstream(root_ / "work" / "lib" / "helper.js") << "module.exports = { k: 2 };";
    std::ofstream(root_ / "work" / "data.json") << R"({"rate": 3})";
    std::ofstream(root_ / "secret.js") << "module.exports = 'secret';";
    fs::create_symlink(root_ / "secret.js", root_ / "work" / "link.js");
    fs::current_path(root_ / "work");
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(root_);
  }
  fs::path old_, root_;
};

TEST_F(RequireFiles, LoadsFilesInsideTheWorkingDirectoryOnly) {
  EXPECT_EQ(MustRun(R"(require('./lib/math').twice(c["a"]) + require('data.json').rate)", {{"a", 5}}).Export(), 13);
  for (std::string name : {(root_ / "secret.js").string(), std::string("../secret.js"), std::string("./link.js"),
                           std::string("lib/../../secret")}) {
    std::string err = Failure(Wrap("require('" + name + "')"), {{"x", 1}});
    EXPECT_TRUE(err.starts_with("脚本函数执行错误,Error: Cannot load module")) << name << ": " << err;
  }
  EXPECT_EQ(Failure(Wrap("require('./none')"), {{"x", 1}}), "脚本函数执行错误,Error: Cannot find module './none'");
}

TEST_F(Limits, RunawayLoopFailsInBoundedTimeAndTheNextRunWorks) {
  SetScriptTimeLimit(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  std::string err = Failure(Wrap("(() => { for (;;) {} })()"), {{"x", 1}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(err, "脚本函数执行错误,script stopped: time limit of 300ms exceeded");
  // A loop at top level fails while loading.
  EXPECT_EQ(Failure("for (;;) {}"), "脚本执行错误,script stopped: time limit of 300ms exceeded");
  // try/catch cannot swallow the stop.
  EXPECT_TRUE(Failure(Wrap("(() => { try { for (;;) {} } catch (e) {} return 1 })()"), {{"x", 1}})
                  .ends_with("time limit of 300ms exceeded"));
  EXPECT_EQ(MustRun(R"(_.sum([c["x"], 1]))", {{"x", 1}}).Export(), 2);
}

// An engine thrown away after a stop takes its compiled scripts with it; the same texts run again.
TEST_F(Limits, KeptScriptsRunAgainAfterTheEngineIsRebuilt) {
  const std::string script = Wrap(R"((globalThis.k = (globalThis.k || 0) + 1, [k, _.sum([c["x"], 1])]))");
  const std::string loop = Wrap("(() => { for (;;) {} })()");
  SetScriptTimeLimit(std::chrono::milliseconds(200));
  for (int i = 0; i < 2; i++) {
    auto r = DoScript(script, {Document{{"x", i}}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Export(), Document::array({1, i + 1}));
    EXPECT_EQ(Failure(loop, {{"x", 1}}), "脚本函数执行错误,script stopped: time limit of 200ms exceeded");
  }
}

TEST_F(Limits, EnvironmentSetsTheLimitsAndRejectsBadValues) {
  struct Case {
    const char* time;
    const char* heap;
    int64_t want_ms;
    size_t want_mb;
    const char* error_part;  // nullptr: no error
  };
  const Case cases[] = {
      {"250", "64", 250, 64, nullptr},
      {"", "", 10000, 128, nullptr},
      {"0", "64", 10000, 64, "TABFILL_SCRIPT_TIME_LIMIT_MS: \"0\" is not a whole number from 1 to 3600000"},
      {"2s", "8", 10000, 128, "TABFILL_SCRIPT_HEAP_LIMIT_MB: \"8\" is not a whole number from 16 to 65536"},
      {"250", "99999999999999999999", 250, 128, "TABFILL_SCRIPT_HEAP_LIMIT_MB"},
  };
  for (const Case& c : cases) {
    SetScriptTimeLimit(std::chrono::seconds(10));
    SetScriptHeapLimit(128u << 20);
    ::setenv(kScriptTimeLimitEnv, c.time, 1);
    ::setenv(kScriptHeapLimitEnv, c.heap, 1);
    auto st = ApplyScriptLimitsFromEnv();
    ::unsetenv(kScriptTimeLimitEnv);
    ::unsetenv(kScriptHeapLimitEnv);
    EXPECT_EQ(ScriptTimeLimit().count(), c.want_ms) << c.time;
    EXPECT_EQ(ScriptHeapLimit(), c.want_mb << 20) << c.heap;
    if (c.error_part == nullptr) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.time << " " << c.heap;
      EXPECT_NE(st.error().Message().find(c.error_part), std::string::npos) << st.error().Message();
    }
  }
  // A limit set this way is the one a run obeys.
  ::setenv(kScriptTimeLimitEnv, "200", 1);
  ASSERT_TRUE(ApplyScriptLimitsFromEnv());
  ::unsetenv(kScriptTimeLimitEnv);
  EXPECT_EQ(Failure(Wrap("(() => { for (;;) {} })()"), {{"x", 1}}),
            "脚本函数执行错误,script stopped: time limit of 200ms exceeded");
}

TEST_F(Limits, JobDeadlineStopsTheScript) {
  // The deadline counts from the context's start; a stopped run of the test before left no engine,
  // and building one first would eat the deadline on a loaded machine.
  ASSERT_EQ(MustRun(R"(c["x"])", {{"x", 1}}).Export(), 1);
  auto ctx = service::Context::Background().WithTimeout(std::chrono::milliseconds(200));
  auto r = DoScript(ctx, Wrap("(() => { for (;;) {} })()"), {Document{{"x", 1}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "脚本函数执行错误,script stopped: job deadline exceeded");
  // Passing while the script loads, it names the loading step.
  ctx = service::Context::Background().WithTimeout(std::chrono::milliseconds(200));
  r = DoScript(ctx, "for (;;) {}", {Document{{"x", 1}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "脚本执行错误,script stopped: job deadline exceeded");
}

TEST_F(Limits, EndlessAllocationFailsAndTheNextRunWorks) {
  SetScriptHeapLimit(64u << 20);
  const char* hogs[] = {
      "(() => { const a = []; for (;;) a.push({n: a.length, s: 'x' + a.length}); })()",
      "(() => { const a = []; for (;;) a.push(new Array(100000).fill(1.5)); })()",
      "(() => { let s = 'x'; for (;;) s = s + s; })()",
  };
  for (const char* hog : hogs) {
    auto start = std::chrono::steady_clock::now();
    std::string err = Failure(Wrap(hog), {{"x", 1}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9)) << hog << ": " << err;
    EXPECT_TRUE(err.starts_with("脚本函数执行错误,")) << hog << ": " << err;
    EXPECT_TRUE(err.find("heap limit of 64 MiB exceeded") != std::string::npos ||
                err.find("allocation size overflow") != std::string::npos)
        << hog << ": " << err;
    EXPECT_EQ(MustRun(R"(moment.utc(c["x"]).year())", {{"x", 0}}).Export(), 1970) << hog;
  }
}

// The result is built outside the engine's heap: a sparse array's length or one string named many
// times would cost far more than the heap holding them.
TEST_F(Limits, AResultLargerThanTheHeapLimitFailsAndTheNextRunWorks) {
  SetScriptHeapLimit(64u << 20);
  SetScriptTimeLimit(std::chrono::milliseconds(3000));
  const char* hogs[] = {
      "(() => { const a = []; a[4294967294] = 1; return a; })()",
      "(() => { const s = 'x'.repeat(1 << 20); return new Array(1000).fill(s); })()",
      "(() => { const s = 'x'.repeat(1 << 20); const o = {}; for (let i = 0; i < 1000; i++) o['k' + i] = s; "
      "return o; })()",
      // A rope costs the heap almost nothing whatever its length; the text form counts too.
      "'x'.repeat(2 ** 29)",
      "({ toString() { return 'x'.repeat(2 ** 29); } })",
  };
  for (const char* hog : hogs) {
    auto start = std::chrono::steady_clock::now();
    std::string err = Failure(Wrap(hog), {{"x", 1}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9)) << hog << ": " << err;
    EXPECT_EQ(err, "脚本函数执行错误,script stopped: heap limit of 64 MiB exceeded") << hog;
    EXPECT_EQ(MustRun(R"(c["x"] + 1)", {{"x", 1}}).Export(), 2) << hog;
  }
  // Large results within the bound still come out whole.
  auto big = MustRun("(() => { const s = 'x'.repeat(1 << 20); return new Array(8).fill(s); })()", {{"x", 1}});
  ASSERT_TRUE(big.Export().is_array());
  EXPECT_EQ(big.Export().size(), 8u);
  EXPECT_EQ(big.Export()[7].get<std::string>().size(), size_t{1} << 20);
  EXPECT_EQ(MustRun("new Array(100000).fill(7)", {{"x", 1}}).Export().size(), 100000u);
  auto text = MustRun("({ toString() { return 'y'.repeat(1 << 20); } })", {{"x", 1}});
  EXPECT_EQ(text.String().size(), size_t{1} << 20);
}

// A thrown text of any length fails the job with its first 64 KiB and its length, whole characters only.
TEST(Script, AnExceptionsTextIsCutAt64KiB) {
  const std::string start = "脚本函数执行错误,";
  for (const char* thrown :
       {"'x'.repeat(2 ** 29)", "new Error('é'.repeat(2 ** 28))", "({ toString() { return 'x'.repeat(2 ** 29); } })"}) {
    std::string err = Failure(Wrap(std::string("(() => { throw ") + thrown + "; })()"), {{"x", 1}});
    ASSERT_TRUE(err.starts_with(start)) << thrown;
    std::string text = err.substr(start.size());
    auto tail = text.rfind("... (");
    ASSERT_NE(tail, std::string::npos) << thrown;
    EXPECT_LE(tail, size_t{64} * 1024) << thrown;
    EXPECT_GT(tail, size_t{64} * 1024 - 4) << thrown;
    EXPECT_TRUE(text.ends_with(" characters)")) << thrown;
  }
  // Two bytes a character after "Error: ": the cut falls between characters.
  std::string err = Failure(Wrap("(() => { throw new Error('é'.repeat(2 ** 28)); })()"), {{"x", 1}});
  std::string text = err.substr(start.size());
  auto tail = text.rfind("... (268435463 characters)");
  ASSERT_NE(tail, std::string::npos) << text.substr(text.size() - 40);
  EXPECT_EQ(text.substr(0, 9), "Error: é");
  EXPECT_EQ((tail - 7) % 2, 0u);
  EXPECT_EQ(text.substr(tail - 2, 2), "é");
  // Up to the bound the text is whole.
  std::string whole = Failure(Wrap("(() => { throw 'z'.repeat(65536); })()"), {{"x", 1}});
  EXPECT_EQ(whole, start + std::string(65536, 'z'));
}

TEST_F(Limits, MallocAndArrayBufferGrowthCountsAgainstTheRun) {
  SetScriptHeapLimit(64u << 20);
  std::string err = Failure(Wrap("(() => { const a = []; for (;;) a.push(new ArrayBuffer(1 << 20)); })()"), {{"x", 1}});
  EXPECT_TRUE(err.find("heap limit of 64 MiB exceeded") != std::string::npos) << err;
  EXPECT_EQ(MustRun(R"(c["x"] + 1)", {{"x", 1}}).Export(), 2);
}

// A large array's elements sit outside the engine's figures while the array is young, and what
// earlier runs left can hide a run's growth: neither lets a run go past its limit.
TEST_F(Limits, ElementsOfYoungArraysCountAgainstTheRun) {
  SetScriptHeapLimit(64u << 20);
  const std::string hogs[] = {"new Array(2 ** 24).fill(1.5).length", "Array.from({length: 2 ** 24}, () => 1.5).length"};
  for (const auto& hog : hogs) {
    EXPECT_EQ(Failure(Wrap(hog), {{"x", 1}}), "脚本函数执行错误,script stopped: heap limit of 64 MiB exceeded") << hog;
    EXPECT_EQ(MustRun(R"(c["x"] + 1)", {{"x", 1}}).Export(), 2) << hog;
  }
  // Runs within the limit leave 40 MiB of garbage each; the next run's base holds it.
  for (int i = 0; i < 4; i++) EXPECT_EQ(MustRun("new Uint8Array(40 << 20).fill(1).length").Export(), 40 << 20);
  EXPECT_EQ(Failure(Wrap(hogs[0]), {{"x", 1}}), "脚本函数执行错误,script stopped: heap limit of 64 MiB exceeded");
  // Within the limit such arrays still work.
  EXPECT_EQ(MustRun("new Array(2 ** 21).fill(1.5).length").Export(), 1 << 21);
}

// The memory bound is the run's own: a thread allocating heavily outside the engine, or earlier
// runs on the same thread, never stop a small script.
TEST_F(Limits, OtherThreadsAllocationsDoNotStopScripts) {
  SetScriptHeapLimit(32u << 20);
  std::atomic<bool> done{false};
  std::atomic<long> rounds{0};
  std::thread hog([&] {
    constexpr size_t kBlock = 8u << 20;
    while (!done.load()) {
      std::vector<std::unique_ptr<char[]>> held;
      for (int i = 0; i < 16; i++) {  // 128 MiB, every page touched
        held.emplace_back(new char[kBlock]);
        for (size_t at = 0; at < kBlock; at += 4096) held.back()[at] = static_cast<char>(at);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the hog holds its memory a while each round
      rounds++;
    }
  });
  std::atomic<int> good{0};
  std::vector<std::string> failures;
  std::mutex mu;
  std::vector<std::thread> runners;
  for (int t = 0; t < 3; t++) {
    runners.emplace_back([&, t] {
      for (int i = 0; i < 8; i++) {
        // Long enough (about 60 ms) for the memory check to run during the script.
        auto r = DoScript(Wrap(R"((() => { const t = Date.now(); let n = 0; while (Date.now() - t < 60) n++; )"
                               R"(return _.sum([c["n"], 1]); })())"),
                          {Document{{"n", t * 100 + i}}});
        if (r && r->Export() == t * 100 + i + 1) {
          good++;
        } else {
          std::lock_guard lock(mu);
          failures.push_back(r ? r->String() : r.error().Message());
        }
      }
      ReleaseThreadScripts();
    });
  }
  for (auto& th : runners) th.join();
  done = true;
  hog.join();
  EXPECT_GT(rounds.load(), 0);
  EXPECT_EQ(good.load(), 24) << (failures.empty() ? "" : failures.front());
}

TEST(Script, FourThreadsAtOnce) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 25; i++) {
        Document c{{"n", t * 100 + i}};
        auto r = DoScript(Wrap(R"((globalThis.seen = (globalThis.seen || 0) + 1, _.sum([c["n"], seen])))"), {c});
        if (r && r->Export() == t * 100 + i + 1) good++;
      }
      ReleaseThreadScripts();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 100);
}

}  // namespace
