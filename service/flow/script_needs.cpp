/*
 * Scans a wrapped expression once, left to right, to decide which libraries a run has to load.
 * Each token is judged by the kind of token before it and by lists of permitted names, and the
 * first one that does not fit ends the scan with kNeedAll. Otherwise the flags gathered for
 * `moment` and `_` are returned, or 0 if neither appears. Rejecting an expression costs only extra
 * loading, so doubtful cases are rejected.
 */
#include "service/flow/script_needs.h"

#include <cctype>

namespace service::flow {

namespace {

// The match is exact, spaces included: a script wrapped with any other spacing gets kNeedAll.
constexpr std::string_view kWrapPrefix = "function handler(c) { return ";
constexpr std::string_view kWrapSuffix = " }";

// Bytes from 0x80 up count as letters, so a name in UTF-8 stays in one piece. It then matches none
// of the ASCII names in the lists below.
bool IsIdentStart(unsigned char ch) { return std::isalpha(ch) || ch == '_' || ch == '$' || ch >= 0x80; }
bool IsIdentPart(unsigned char ch) { return IsIdentStart(ch) || std::isdigit(ch); }

// Names that may stand on their own, outside a member position. `c` is the handler's parameter,
// and the operator words are here because the scan reads them as identifiers. Names such as
// `this`, `globalThis`, `Function` and `eval` must stay out, since they lead to the global object
// or turn text into code.
bool FreeNameAllowed(std::string_view id) {
  static const std::string_view kNames[] = {"c",
                                            "true",
                                            "false",
                                            "null",
                                            "undefined",
                                            "NaN",
                                            "Infinity",
                                            "typeof",
                                            "void",
                                            "in",
                                            "new",
                                            "Math",
                                            "JSON",
                                            "Number",
                                            "String",
                                            "Boolean",
                                            "Date",
                                            "parseInt",
                                            "parseFloat",
                                            "isNaN",
                                            "isFinite",
                                            "Array",
                                            "encodeURIComponent",
                                            "decodeURIComponent"};
  for (auto n : kNames) {
    if (n == id) return true;
  }
  return false;
}

// Names that may follow a dot, whatever the receiver is. `constructor` must stay out because it
// leads from any function to Function, which compiles text. Fields of `c` get no exception:
// `c.total` yields kNeedAll, while `c["total"]` takes the string path in the scan and passes.
bool MemberAllowed(std::string_view id) {
  static const std::string_view kNames[] = {
      "length", "toFixed", "toPrecision", "toString", "toUpperCase", "toLowerCase", "trim", "trimStart", "trimEnd",
      "split", "join", "slice", "substring", "substr", "indexOf", "lastIndexOf", "includes", "startsWith", "endsWith",
      "replace", "padStart", "padEnd", "repeat", "charAt", "charCodeAt", "concat", "round", "floor", "ceil", "abs",
      "max", "min", "pow", "sqrt", "trunc", "sign", "PI", "stringify", "parse", "isInteger", "isArray", "now",
      "getTime", "getFullYear", "getMonth", "getDate", "getDay", "getHours", "getMinutes", "getSeconds", "toISOString",
      "reverse", "sort", "flat", "map", "filter", "reduce", "some", "every", "find", "findIndex",
      // moment: methods that give numbers, texts, booleans, dates or moments/durations
      "format", "add", "subtract", "diff", "startOf", "endOf", "year", "month", "date", "day", "hour", "hours",
      "minute", "minutes", "second", "seconds", "millisecond", "milliseconds", "valueOf", "unix", "toDate", "isBefore",
      "isAfter", "isSame", "isSameOrBefore", "isSameOrAfter", "isBetween", "isValid", "utc", "local", "clone",
      "fromNow", "from", "to", "daysInMonth", "week", "isoWeek", "isoWeekday", "weekday", "dayOfYear", "quarter",
      "utcOffset", "duration", "asDays", "asHours", "asMinutes", "asSeconds", "asMilliseconds", "humanize", "calendar",
      "toArray", "toJSON", "weeks", "days"};
  for (auto n : kNames) {
    if (n == id) return true;
  }
  return false;
}

// Members of `_`: functions whose results are built from their arguments or elements, never
// from properties named by text (so no "map", "get", "reduce", "sumBy", "template", ...).
bool LodashMemberAllowed(std::string_view id) {
  // Consulted only for the name directly after `_.`; later names in the chain go back to
  // MemberAllowed. In `_.sum(a).toFixed(2)`, `sum` is looked up here and `toFixed` there.
  static const std::string_view kNames[] = {
      "sum",        "mean",      "max",          "min",       "maxBy",       "minBy",      "size",      "uniq",
      "uniqBy",     "sortBy",    "orderBy",      "groupBy",   "countBy",     "keyBy",      "range",     "first",
      "last",       "head",      "chunk",        "flatten",   "flattenDeep", "compact",    "take",      "drop",
      "difference", "union",     "intersection", "isEmpty",   "isNil",       "isNumber",   "isString",  "toNumber",
      "clamp",      "camelCase", "kebabCase",    "snakeCase", "upperFirst",  "capitalize", "startCase", "times",
      "zip",        "fromPairs", "sortedUniq",   "nth",       "round",       "floor",      "ceil",      "padStart",
      "padEnd",     "trim",      "includes",     "indexOf",   "join",        "reverse",    "filter",    "find",
      "some",       "every"};
  for (auto n : kNames) {
    if (n == id) return true;
  }
  return false;
}

// Arrow parameters ("x => ...") may take short lower-case names that no global property has.
bool ParamNameAllowed(std::string_view id) {
  // The length and lower-case rules already exclude names such as `globalThis`; the lists below
  // catch the short lower-case ones, such as `eval`. So `item` and `x1` pass, while `rowIndex`
  // fails on its capital.
  if (id.empty() || id.size() > 8) return false;
  for (char ch : id) {
    if (!(std::islower(static_cast<unsigned char>(ch)) || std::isdigit(static_cast<unsigned char>(ch)))) return false;
  }
  static const std::string_view kGlobals[] = {"escape",  "unescape", "eval",    "uneval",    "require",
                                              "console", "moment",   "handler", "undefined", "print"};
  for (auto g : kGlobals) {
    if (g == id) return false;
  }
  // Words that are not names: `this` and friends reach the global object or code.
  static const std::string_view kReserved[] = {
      "this",     "super",    "new",  "function",   "class",  "import", "export", "arguments", "yield",
      "await",    "async",    "let",  "var",        "const",  "static", "with",   "delete",    "typeof",
      "void",     "in",       "of",   "instanceof", "return", "throw",  "try",    "catch",     "finally",
      "do",       "if",       "else", "for",        "while",  "switch", "case",   "default",   "break",
      "continue", "debugger", "enum", "null",       "true",   "false",  "get",    "set",       "target"};
  for (auto r : kReserved) {
    if (r == id) return false;
  }
  // ArrowParams collects any run of identifier characters, so a name beginning with a digit can
  // get this far.
  return !std::isdigit(static_cast<unsigned char>(id[0]));
}

}  // namespace

namespace scripting {

// Finds each "=>" and walks backwards over spaces to the name before it. For "x => x + 1" it
// returns "x". In "(a, b) => a" the character before the arrow is ')', so nothing is added and
// such parameters stay unknown to the scan. The results are views into `s` and must not outlive
// its text.
std::vector<std::string_view> ArrowParams(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size(); i++) {
    char ch = s[i];
    if (ch == '"' || ch == '\'' || ch == '`') {
      // A backslash skips two characters, so an escaped quote does not end the string. In an
      // unterminated string j runs to the end or one past it, and the outer loop then stops.
      size_t j = i + 1;
      while (j < s.size() && s[j] != ch) j += s[j] == '\\' ? 2 : 1;
      i = j;
      continue;
    }
    if (ch != '=' || i + 1 >= s.size() || s[i + 1] != '>') continue;
    size_t end = i;
    while (end > 0 && s[end - 1] == ' ') end--;
    size_t begin = end;
    while (begin > 0 && IsIdentPart(s[begin - 1])) begin--;
    if (begin < end) out.push_back(s.substr(begin, end - begin));
    i++;
  }
  return out;
}

}  // namespace scripting

namespace {

// Which libraries the expression needs (kNeedMoment | kNeedLodash), or kNeedAll when the scan
// cannot show that the rest stays out of its reach.
int ExpressionNeeds(std::string_view s) {
  // Example: `_.sum(c["a"]) / 2` sets kNeedLodash at `_`, accepts `sum`, reads `["a"]` as a
  // literal member, and takes '/' as division because ')' ended a value. The result is 2.
  // kNeedConsole is never set alone here; it comes only as part of kNeedAll.
  int needs = 0;
  bool lodash_member = false;  // the next member is one of `_`
  // Scope is not tracked: a parameter name is accepted anywhere in the expression, even outside
  // its arrow function. This is why ParamNameAllowed has to refuse names that a global could
  // carry.
  auto params = scripting::ArrowParams(s);
  // The kind of the last token settles what is ambiguous by itself: '[' opens an array or a member
  // access, '/' divides or starts a regular expression. kOpenMember means a member bracket has
  // just opened and only a complete string literal may follow. White space leaves the state alone.
  enum class Prev { kStart, kValue, kPunct, kDot, kOpenMember };
  Prev prev = Prev::kStart;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char ch = s[i];
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
      i++;
      continue;
    }
    if (IsIdentStart(ch)) {
      size_t j = i;
      while (j < s.size() && IsIdentPart(s[j])) j++;
      std::string_view id = s.substr(i, j - i);
      if (prev == Prev::kDot) {
        if (lodash_member ? !LodashMemberAllowed(id) : !MemberAllowed(id)) return kNeedAll;
        lodash_member = false;
      } else if (id == "moment") {
        needs |= kNeedMoment;
      } else if (id == "_") {
        // `_` only as the receiver of one of its listed members, never as a value.
        size_t k = j;
        while (k < s.size() && s[k] == ' ') k++;
        // A bare `_` could be passed on or stored, and its members then used without the lodash
        // list seeing them.
        if (k >= s.size() || s[k] != '.' || prev == Prev::kOpenMember) return kNeedAll;
        needs |= kNeedLodash;
        lodash_member = true;
      } else if (!FreeNameAllowed(id)) {
        bool param = false;
        for (auto p : params) param = param || (p == id && ParamNameAllowed(id));
        if (!param) return kNeedAll;
      }
      // An identifier inside a member bracket, as in `c[x]`, names a property known only at run
      // time.
      if (prev == Prev::kOpenMember) return kNeedAll;
      // These words are operators, so an operand follows: in `typeof [1]` the bracket must be read
      // as an array, not as a member access.
      prev = (id == "typeof" || id == "void" || id == "in" || id == "new") ? Prev::kPunct : Prev::kValue;
      i = j;
      continue;
    }
    // Only a name may follow a dot, which also turns away the optional call `f?.(x)`.
    if (prev == Prev::kDot) return kNeedAll;
    if (std::isdigit(ch)) {
      if (prev == Prev::kOpenMember) return kNeedAll;
      size_t j = i;
      while (j < s.size() && (IsIdentPart(s[j]) || s[j] == '.')) j++;
      prev = Prev::kValue;
      i = j;
      continue;
    }
    if (ch == '"' || ch == '\'') {
      size_t j = i + 1;
      bool escaped = false;
      while (j < s.size() && static_cast<unsigned char>(s[j]) != ch) {
        if (s[j] == '\\') {
          escaped = true;
          j++;
        }
        // Checked after the backslash step, so a line continuation inside a string is refused as
        // well.
        if (j < s.size() && s[j] == '\n') return kNeedAll;
        j++;
      }
      if (j >= s.size()) return kNeedAll;
      if (prev == Prev::kOpenMember) {
        // c["path"]: a literal property name that is neither hidden nor special.
        std::string_view key = s.substr(i + 1, j - i - 1);
        if (escaped || key == "constructor" || key == "__proto__" || key == "__defineGetter__" ||
            key == "__defineSetter__" || key == "__lookupGetter__" || key == "__lookupSetter__") {
          return kNeedAll;
        }
        size_t k = j + 1;
        while (k < s.size() && s[k] == ' ') k++;
        // The literal must be the entire subscript. In `c["a" + x]` the next character is '+', so
        // the real key is unknown and the scan gives up.
        if (k >= s.size() || s[k] != ']') return kNeedAll;
        i = k + 1;
        prev = Prev::kValue;
        continue;
      }
      prev = Prev::kValue;
      i = j + 1;
      continue;
    }
    if (prev == Prev::kOpenMember) return kNeedAll;
    if (ch == '.') {
      // Spread has to be tested before the single dot, which would demand a value in front of it.
      if (i + 2 < s.size() && s[i + 1] == '.' && s[i + 2] == '.') {
        prev = Prev::kPunct;
        i += 3;
        continue;
      }
      if (i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
        size_t j = i + 1;
        while (j < s.size() && IsIdentPart(s[j])) j++;
        prev = Prev::kValue;
        i = j;
        continue;
      }
      if (prev != Prev::kValue) return kNeedAll;
      prev = Prev::kDot;
      i++;
      continue;
    }
    // As in the language itself, "?." before a digit is not optional chaining: `a?.5:1` is a
    // conditional whose middle part is .5.
    if (ch == '?' && i + 1 < s.size() && s[i + 1] == '.' &&
        !(i + 2 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 2])))) {
      if (i + 2 < s.size() && s[i + 2] == '[') {
        prev = Prev::kOpenMember;
        i += 3;
        continue;
      }
      prev = Prev::kDot;
      i += 2;
      continue;
    }
    if (ch == '[') {
      // After a value this is a member access, as in `c["a"]`; after an operator, a comma, '(' or
      // at the start it is an array literal.
      prev = prev == Prev::kValue ? Prev::kOpenMember : Prev::kPunct;
      i++;
      continue;
    }
    if (ch == ')' || ch == ']') {
      prev = Prev::kValue;
      i++;
      continue;
    }
    if (ch == '/') {
      // Division only: a regular expression or a comment could hide text from this scan.
      if (prev != Prev::kValue) return kNeedAll;
      if (i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == '*')) return kNeedAll;
      prev = Prev::kPunct;
      i++;
      continue;
    }
    // Classic scripts treat "<!--" as the start of a comment, and "-->" too at the start of a
    // line. Both are refused wherever they appear, so the legal `x-->0` also gets kNeedAll.
    if (ch == '<' && s.substr(i, 4) == "<!--") return kNeedAll;
    if (std::string_view("+-*%(,?:!=<>&|^~").find(static_cast<char>(ch)) != std::string_view::npos) {
      if (ch == '-' && s.substr(i, 3) == "-->") return kNeedAll;
      prev = Prev::kPunct;
      i++;
      continue;
    }
    return kNeedAll;  // braces, ';', backticks, backslashes, '#', '@' and anything else
  }
  // An expression that breaks off after a dot or an open member bracket is incomplete. An empty
  // one passes with 0.
  return prev != Prev::kDot && prev != Prev::kOpenMember ? needs : kNeedAll;
}

}  // namespace

int ScriptLibraryNeeds(std::string_view script) {
  // The length test keeps prefix and suffix from sharing a space. "function handler(c) { return }"
  // has 30 characters and matches both ends, but they need 29 + 2 = 31; without the test the
  // length passed to substr would wrap around.
  if (script.size() < kWrapPrefix.size() + kWrapSuffix.size() || !script.starts_with(kWrapPrefix) ||
      !script.ends_with(kWrapSuffix)) {
    return kNeedAll;
  }
  return ExpressionNeeds(script.substr(kWrapPrefix.size(), script.size() - kWrapPrefix.size() - kWrapSuffix.size()));
}

}  // namespace service::flow
