// The library-needs scanner: which libraries a wrapped expression can reach, and the arrow
// parameters it declares.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/flow/script_needs.h"

namespace {

using namespace service::flow;

// Builds the exact text the scanner accepts, down to the single spaces around the expression.
// Changing a character here would turn every case into kNeedAll.
std::string Wrap(std::string_view expr) { return "function handler(c) { return " + std::string(expr) + " }"; }

// The scanner may err in one direction only. Loading a library that is not used costs time, while
// missing one that is reachable would break the script, so whatever it does not clearly understand
// gives kNeedAll.
TEST(ScriptNeeds, Classification) {
  struct Case {
    const char* expr;
    // A set of bits: 0 for no library, kNeedMoment | kNeedLodash for both, kNeedAll for anything
    // that might reach the global object.
    int needs;
  };
  // Many refused cases are indirect roads to the globals. A "constructor" property leads to
  // Function, which can run any text, so it is refused as a member, as a computed or escaped key,
  // and as a path string given to lodash. Parameter names are judged too: value is accepted, while
  // longername, Name and eval are not.
  const Case cases[] = {
      {R"(c["a"] + 1)", 0},
      {R"(c["a.b"] * 2 - c["x"] / 3 % 2)", 0},
      {R"(c["name"].toUpperCase().trim())", 0},
      {R"(c["a"] > 1 ? 'big' : "small")", 0},
      {R"(Math.round(c["a"] * 100) / 100)", 0},
      {R"([c["a"], ...c["l"]].join(','))", 0},
      {R"(c["o"]?.length ?? 0)", 0},
      {R"(c["a"] == null || !c["b"])", 0},
      {R"(c["a"] / 2 / 1)", 0},
      {R"(c["l"].map(x => x * 2))", 0},
      {R"(moment(c["t"]).format('YYYY'))", kNeedMoment},
      {R"(moment(c["t"]).add(1, 'days').diff(moment(c["u"]), 'hours'))", kNeedMoment},
      {R"(_.sum(c["l"]))", kNeedLodash},
      {R"(_.groupBy(c["l"], x => x % 2))", kNeedLodash},
      {R"(_.range(3).map(i => moment(c["t"]).add(i, 'days').format('D')))", kNeedMoment | kNeedLodash},
      {R"(c["a"] /x/ 1)", kNeedAll},
      {"globalThis", kNeedAll},
      {"this", kNeedAll},
      {R"(c["a"].constructor)", kNeedAll},
      {R"(c["a"]["constructor"])", kNeedAll},
      {R"(c["a"]["constr" + "uctor"])", kNeedAll},
      {R"(c["a"]["\x63onstructor"])", kNeedAll},
      {R"(c["a"].__proto__)", kNeedAll},
      {R"(Function('return this')())", kNeedAll},
      {R"(eval('1'))", kNeedAll},
      {"`${c}`", kNeedAll},
      {R"((x) => x)", kNeedAll},
      {R"(Object => Object)", kNeedAll},
      {R"((console => 1, console))", kNeedAll},
      {R"(_.get(c, 'constructor.constructor'))", kNeedAll},
      {R"(_.sumBy([c], 'constructor'))", kNeedAll},
      {R"(_.map(c["l"], 'constructor'))", kNeedAll},
      {R"(_.template('x'))", kNeedAll},
      {R"(moment.locale('fr'))", kNeedAll},
      {R"(/"/.test(c["a"]) + globalThis + /"/)", kNeedAll},
      {R"(c["a"] // comment)", kNeedAll},
      {R"({}.x)", kNeedAll},
      {R"(Object.keys(c))", kNeedAll},
      {R"(require('util'))", kNeedAll},
      {R"(console.log(1))", kNeedAll},
      {R"(c["a"]; globalThis)", kNeedAll},
      {R"(c["a"] <!-- x)", kNeedAll},
      // Text inside string literals declares no arrow parameter.
      {R"("this=>" && JSON.stringify(this))", kNeedAll},
      {R"(c["this=>"] + this)", kNeedAll},
      {R"('x=>' + x)", kNeedAll},
      {R"(c["a"].map(x => x) + 'this=>' + x)", 0},
      {R"(this => this)", kNeedAll},
      // Arrow parameters: short lower-case names declared in code, never reserved words or globals.
      {R"(c["l"].filter(v1 => v1 > 1).length)", 0},
      {R"(c["l"].map(value => value + 1))", 0},
      {R"(c["l"].map(longername => 1))", kNeedAll},
      {R"(c["l"].map(x => y))", kNeedAll},
      {R"(c["l"].map(print => print))", kNeedAll},
      {R"(c["l"].map(eval => eval))", kNeedAll},
      {R"(c["l"].map(require => require))", kNeedAll},
      {R"(c["l"].map(arguments => arguments))", kNeedAll},
      {R"(c["l"].map(Name => Name))", kNeedAll},
      {R"(c["a"] + 'x => ' + x)", kNeedAll},
      {R"(c["a"] + `x => ` + x)", kNeedAll},
      {R"(c["a"] + "\"x => " + x)", kNeedAll},
      // Lodash members only on `_`, `_` only as a receiver.
      {R"(_)", kNeedAll},
      {R"([_][0].sum(c["l"]))", kNeedAll},
      {R"(c["l"][_.sum(c["l"])])", kNeedAll},
      {R"(_ .sum(c["l"]))", kNeedLodash},
      {R"(c["l"].sumBy(1))", kNeedAll},
      // Numbers, spreads and optional chains.
      {R"(c["a"] * .5 + 1e3 + 0x1f)", 0},
      {R"(c["a"]?.[0])", kNeedAll},
      {R"(c["a"].)", kNeedAll},
      {R"(c["a"][)", kNeedAll},
      {R"(c["a"] + 'unclosed)", kNeedAll},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ScriptLibraryNeeds(Wrap(tc.expr)), tc.needs) << tc.expr;
  }
  // Not in the wrapper form at all, so the text is not looked into, harmless as it is.
  EXPECT_EQ(ScriptLibraryNeeds("var x = 1; function handler(c) { return c }"), kNeedAll);
}

TEST(ScriptNeeds, OnlyTheExactWrapperIsScanned) {
  // Each text misses the wrapper by a little: no expression, a space too many at either end, or
  // one too few after the brace. The last one begins and ends like the wrapper but has statements
  // in between, so checking the two ends alone would not do.
  const char* scripts[] = {
      "",
      "function handler(c) { return }",
      "function handler(c) { return c[\"a\"] } ",
      " function handler(c) { return c[\"a\"] }",
      "function handler(c) {return c[\"a\"] }",
      "function handler(c) { return c[\"a\"] }; globalThis.x = 1; function handler(c) { return 1 }",
  };
  for (const char* s : scripts) EXPECT_EQ(ScriptLibraryNeeds(s), kNeedAll) << s;
  // An expression that closes the function early is refused as well.
  EXPECT_EQ(ScriptLibraryNeeds(Wrap(R"(c["a"] }; globalThis.x = 1)")), kNeedAll);
}

// Tests the helper that lists declared arrow parameters. A name wrongly taken from a string would
// make a global such as this look like a local, and the script would then run without the
// libraries it can see.
TEST(ScriptNeeds, ArrowParametersComeFromCodeOnly) {
  using V = std::vector<std::string_view>;
  struct Case {
    const char* text;
    V params;
  };
  // Names come in order of appearance, with any spacing before the arrow, and a parenthesised
  // parameter is not listed. In the 'it\'s => ' case the escaped quote does not end the string, so
  // its arrow is skipped and only z counts. An unclosed quote swallows the rest of the text, and
  // >= and == are not arrows.
  const Case cases[] = {
      {"x => x", V{"x"}},
      {"a.map(x=>x).filter(y  => y)", V{"x", "y"}},
      {"(x) => x", V{}},
      {"'x => 1' + y", V{}},
      {"\"this=>\" + this", V{}},
      {"`a => ${b}` + c", V{}},
      {"'it\\'s => ' + z => z", V{"z"}},
      {"'unclosed => x", V{}},
      {"x >= 1", V{}},
      {"x == y", V{}},
      {"=> x", V{}},
  };
  for (const auto& tc : cases) EXPECT_EQ(scripting::ArrowParams(tc.text), tc.params) << tc.text;
}

}  // namespace
