/*
 * Looks up values in JSON text by a dotted path, scanning the text directly instead of building a
 * document first. A path is split into components, then Eval descends one component per level,
 * choosing an object member or array element and skipping the siblings before it by finding where
 * each ends. The piece reached is copied out as raw text into a QueryResult, which remembers its
 * kind from the first character and converts only when an accessor is called. Syntax is checked
 * only as far as the scan needs, so a result does not prove that the whole input is valid JSON.
 */
#include "service/util/json/path.h"

#include "service/util/json/chars.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace service::json {

namespace {

constexpr size_t kNpos = std::string_view::npos;

// Characters that matter while skipping a container.
constexpr auto kStructural = [] {
  // Built at compile time and indexed by byte value. The lookup casts to unsigned char because a
  // plain char may be negative for bytes from 0x80 up, which would index before the table.
  std::array<bool, 256> t{};
  for (unsigned char c : {'"', '{', '}', '[', ']'}) t[c] = true;
  return t;
}();

using chars::AppendUtf8;
using chars::IsSpace;

// Returns s.size() when only space remains, so callers must check the bound before reading s[i].
size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// End of the string literal whose opening quote is at s[i] (one past the closing quote), or kNpos.
size_t StringEnd(std::string_view s, size_t i) {
  const size_t n = s.size();
  for (++i; i < n; ++i) {
    char c = s[i];
    if (c == '"') return i + 1;
    if (c == '\\') ++i;
  }
  return kNpos;
}

// End of the value starting at s[i] (i at its first character), or kNpos when it cannot be read.
// Containers are skipped iteratively, so deep nesting costs no stack.
size_t ValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return kNpos;
  char c = s[i];
  if (c == '"') return StringEnd(s, i);
  if (c == '{' || c == '[') {
    // The first character read is the opener at s[i], so depth is 1 before a closer can be met and
    // the unsigned counter cannot wrap below zero.
    size_t depth = 0;
    const size_t n = s.size();
    while (i < n) {
      while (i < n && !kStructural[static_cast<unsigned char>(s[i])]) ++i;
      if (i >= n) break;
      char d = s[i];
      // Strings are jumped over whole so that brackets inside them are not counted: in {"a":"}"}
      // the brace in the value must not close the object.
      if (d == '"') {
        i = StringEnd(s, i);
        if (i == kNpos) return kNpos;
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return kNpos;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    // Takes the longest run of characters that can occur in a number without checking their order;
    // conversion is left to the accessors.
    size_t j = i + 1;
    while (j < s.size()) {
      char d = s[j];
      if ((d >= '0' && d <= '9') || d == '.' || d == 'e' || d == 'E' || d == '+' || d == '-') {
        ++j;
      } else {
        break;
      }
    }
    return j;
  }
  for (std::string_view lit : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
    // substr shortens itself at the end of the text, so a cut-off "tru" compares unequal instead
    // of reading past the end.
    if (s.substr(i, lit.size()) == lit) return i + lit.size();
  }
  return kNpos;
}

// Reads four hex digits at s[i], most significant first, so "00e9" gives 0xE9. `out` is written
// only on success.
bool Hex4(std::string_view s, size_t i, uint32_t& out) {
  if (i + 4 > s.size()) return false;
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = chars::HexValue(static_cast<unsigned char>(s[i + k]));
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  out = v;
  return true;
}

// The text of a string literal's content (between the quotes) with escapes resolved. Broken escapes
// and lone surrogates become U+FFFD.
std::string Unescape(std::string_view body) {
  // Without a backslash there is nothing to resolve, so the content is copied as it stands.
  if (body.find('\\') == kNpos) return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= body.size()) break;
    if (char simple = chars::SimpleEscape(body[i])) {
      out += simple;
      continue;
    }
    switch (body[i]) {
      case 'u': {
        uint32_t cp;
        if (!Hex4(body, i + 1, cp)) {
          AppendUtf8(out, 0xFFFD);
          break;
        }
        // i now rests on the last hex digit. A following escape therefore has its backslash at i +
        // 1, its 'u' at i + 2 and its digits from i + 3, and consuming it takes 6 more characters.
        // When it is not taken, the loop handles it as an escape of its own.
        i += 4;
        uint32_t lo = 0;
        const bool has_next = chars::IsHighSurrogate(cp) && i + 2 < body.size() && body[i + 1] == '\\' &&
                              body[i + 2] == 'u' && Hex4(body, i + 3, lo);
        auto joined = chars::JoinSurrogates(cp, has_next ? &lo : nullptr);
        if (joined.took_next) i += 6;
        AppendUtf8(out, joined.cp);
        break;
      }
      default: out += body[i]; break;
    }
  }
  return out;
}

// One path component: its characters, and for each whether it is an unescaped wildcard.
struct Component {
  // Kept the same length as `wild`: ParsePath appends to both together, and WildMatch indexes both
  // with one position.
  std::string text;
  std::vector<char> wild;  // '*', '?' or 0
  bool has_wild = false;
  bool hash = false;  // the bare, unescaped "#"
};

// Splits at unescaped dots, so "a\.b.c" gives the keys "a.b" and "c". There is at least one
// component, and a leading, trailing or doubled dot produces an empty one. A backslash at the very
// end has nothing to escape and is kept as a character.
std::vector<Component> ParsePath(std::string_view path) {
  std::vector<Component> comps(1);
  std::vector<bool> escaped(1, false);
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    // Fetched afresh on each pass because emplace_back below may reallocate the vector and
    // invalidate the reference.
    Component& cur = comps.back();
    if (c == '\\' && i + 1 < path.size()) {
      cur.text += path[++i];
      cur.wild.push_back(0);
      escaped.back() = true;
    } else if (c == '.') {
      comps.emplace_back();
      escaped.push_back(false);
    } else {
      bool w = c == '*' || c == '?';
      cur.text += c;
      cur.wild.push_back(w ? c : '\0');
      cur.has_wild |= w;
    }
  }
  // "#" is special only when written bare (an escaped "\#" is the plain key "#").
  for (size_t k = 0; k < comps.size(); ++k) comps[k].hash = comps[k].text == "#" && !escaped[k];
  return comps;
}

// Length announced by a UTF-8 lead byte. Stray continuation bytes and invalid leads count as 1, so
// a scan always moves forward; a truncated sequence can carry the position past the end of the
// key, which WildMatch allows for.
size_t Utf8Len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

// Wildcard match of key against the component; "?" takes one UTF-8 character.
bool WildMatch(const Component& p, size_t pi, std::string_view key, size_t ki) {
  // Iterative with one backtrack point for the last star.
  size_t star_p = kNpos, star_k = 0;
  while (ki < key.size()) {
    // Wildcards are tested through `wild` before the literal comparison, so an escaped star,
    // stored with 0, matches only a real '*' in the key.
    if (pi < p.text.size() && p.wild[pi] == '*') {
      star_p = pi++;
      star_k = ki;
      continue;
    }
    if (pi < p.text.size() && p.wild[pi] == '?') {
      ++pi;
      ki += Utf8Len(static_cast<unsigned char>(key[ki]));
      continue;
    }
    if (pi < p.text.size() && p.text[pi] == key[ki]) {
      ++pi;
      ++ki;
      continue;
    }
    // On a mismatch the last star takes one more character and matching resumes after it. For
    // "a*c" against "abcc" the star first covers nothing, then "b", then "bc", after which the
    // final "c" fits. Without an earlier star the mismatch is final.
    if (star_p == kNpos) return false;
    pi = star_p + 1;
    star_k += Utf8Len(static_cast<unsigned char>(key[star_k]));
    ki = star_k;
  }
  while (pi < p.text.size() && p.wild[pi] == '*') ++pi;
  return pi == p.text.size() && ki >= key.size();
}

// The key arrives as written in the JSON text, so it is unescaped before comparing when it holds a
// backslash. The other branches avoid that copy.
bool KeyMatches(const Component& comp, std::string_view raw_key_body) {
  if (!comp.has_wild) {
    if (raw_key_body.find('\\') == kNpos) return raw_key_body == comp.text;
    return Unescape(raw_key_body) == comp.text;
  }
  if (raw_key_body.find('\\') == kNpos) return WildMatch(comp, 0, raw_key_body, 0);
  return WildMatch(comp, 0, Unescape(raw_key_body), 0);
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Declared ahead because Eval and the two container functions call each other. Each round raises
// ci by one, so recursion depth follows the number of path components and not the nesting of the
// document.
QueryResult Eval(std::string_view s, size_t i, const std::vector<Component>& comps, size_t ci);

// Calls fn(value_start, value_end) for each element of the array at s[i]; false when malformed.
template <typename Fn>
bool WalkArray(std::string_view s, size_t i, Fn&& fn) {
  i = SkipSpace(s, i + 1);
  if (i < s.size() && s[i] == ']') return true;
  while (i < s.size()) {
    size_t e = ValueEnd(s, i);
    if (e == kNpos) return false;
    // A callback returning false ends the walk as a success, and the rest of the array is not
    // examined.
    if (!fn(i, e)) return true;
    i = SkipSpace(s, e);
    if (i >= s.size()) return false;
    if (s[i] == ']') return true;
    if (s[i] != ',') return false;
    i = SkipSpace(s, i + 1);
  }
  return false;
}

// Calls fn(key_body, value_start, value_end) for each member of the object at s[i].
template <typename Fn>
bool WalkObject(std::string_view s, size_t i, Fn&& fn) {
  i = SkipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') return true;
  while (i < s.size()) {
    if (s[i] != '"') return false;
    size_t ke = StringEnd(s, i);
    if (ke == kNpos) return false;
    // The span from i to ke includes both quotes, hence the 2: for "ab" at 0, ke is 4 and the key
    // has length 2. Escapes are still in place.
    std::string_view key = s.substr(i + 1, ke - i - 2);
    i = SkipSpace(s, ke);
    if (i >= s.size() || s[i] != ':') return false;
    i = SkipSpace(s, i + 1);
    size_t e = ValueEnd(s, i);
    if (e == kNpos) return false;
    if (!fn(key, i, e)) return true;
    i = SkipSpace(s, e);
    if (i >= s.size()) return false;
    if (s[i] == '}') return true;
    if (s[i] != ',') return false;
    i = SkipSpace(s, i + 1);
  }
  return false;
}

QueryResult EvalArray(std::string_view s, size_t i, const std::vector<Component>& comps, size_t ci) {
  const Component& comp = comps[ci];
  if (comp.hash) {
    // As the last component "#" yields the element count. Otherwise the rest of the path is
    // applied to each element and the matches are gathered in a new array: "#.id" on
    // [{"id":1},{},{"id":2}] gives [1,2]. Elements without a match leave no gap, and a malformed
    // array gives an empty result.
    if (ci + 1 == comps.size()) {
      size_t n = 0;
      if (!WalkArray(s, i, [&](size_t, size_t) { return ++n, true; })) return {};
      return QueryResult::FromRaw(std::to_string(n));
    }
    std::string out = "[";
    bool first = true;
    bool ok = WalkArray(s, i, [&](size_t b, size_t) {
      QueryResult r = Eval(s, b, comps, ci + 1);
      if (r.Exists()) {
        if (!first) out += ',';
        first = false;
        out += r.Raw();
      }
      return true;
    });
    if (!ok) return {};
    out += ']';
    return QueryResult::FromRaw(std::move(out));
  }
  // Eighteen digits fit in 64 bits, so the limit keeps stoull from throwing on a huge index.
  // AllDigits also rejects an empty component.
  if (comp.has_wild || !AllDigits(comp.text) || comp.text.size() > 18) return {};
  size_t want = std::stoull(comp.text);
  size_t n = 0;
  size_t found = kNpos;
  WalkArray(s, i, [&](size_t b, size_t) {
    if (n++ == want) {
      found = b;
      return false;
    }
    return true;
  });
  if (found == kNpos) return {};
  return Eval(s, found, comps, ci + 1);
}

// The first matching member in text order wins, for duplicate keys and wildcards alike. If the
// rest of the path fails inside it, later matches are not tried.
QueryResult EvalObject(std::string_view s, size_t i, const std::vector<Component>& comps, size_t ci) {
  const Component& comp = comps[ci];
  size_t found = kNpos;
  WalkObject(s, i, [&](std::string_view key, size_t b, size_t) {
    if (KeyMatches(comp, key)) {
      found = b;
      return false;
    }
    return true;
  });
  if (found == kNpos) return {};
  return Eval(s, found, comps, ci + 1);
}

// The value at s[i] with the components from ci on applied.
QueryResult Eval(std::string_view s, size_t i, const std::vector<Component>& comps, size_t ci) {
  i = SkipSpace(s, i);
  if (i >= s.size()) return {};
  // All components are used up, so this value is the answer; its exact source text is copied,
  // inner spacing included.
  if (ci == comps.size()) {
    size_t e = ValueEnd(s, i);
    if (e == kNpos) return {};
    return QueryResult::FromRaw(std::string(s.substr(i, e - i)));
  }
  if (s[i] == '{') return EvalObject(s, i, comps, ci);
  if (s[i] == '[') return EvalArray(s, i, comps, ci);
  return {};
}

bool IsIntegerLiteral(std::string_view raw) {
  size_t i = !raw.empty() && raw[0] == '-' ? 1 : 0;
  return i < raw.size() && AllDigits(raw.substr(i));
}

double ParseDouble(std::string_view t, bool& ok) {
  double v = 0;
  const char* b = t.data();
  const char* e = t.data() + t.size();
  auto r = std::from_chars(b, e, v);
  // Requires the whole text to be consumed, so "12px" is not ok. An out-of-range number still
  // counts as ok and gets its value below: "1e400" becomes infinity and "-1e-400" becomes -0.0.
  ok = r.ptr == e && r.ec != std::errc::invalid_argument;
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow goes to infinity, underflow to zero.
    size_t ep = t.find_first_of("eE");
    bool tiny = ep != kNpos && ep + 1 < t.size() && t[ep + 1] == '-';
    if (tiny) return t[0] == '-' ? -0.0 : 0.0;
    return t[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return v;
}

int64_t ClampToInt(double d) {
  if (std::isnan(d)) return 0;
  // The literal rounds to 2^63 as a double, one above the largest int64_t. Limits are tested
  // before the cast because converting an out-of-range double or NaN is undefined.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

// The kind comes from the first byte alone, so `raw` must start at the value with no leading
// space. Empty text gives a default result.
QueryResult QueryResult::FromRaw(std::string raw) {
  QueryResult r;
  if (raw.empty()) return r;
  switch (raw[0]) {
    case '"': r.kind_ = Kind::kString; break;
    case 't': r.kind_ = Kind::kTrue; break;
    case 'f': r.kind_ = Kind::kFalse; break;
    case 'n': r.kind_ = Kind::kNull; break;
    case '{':
    case '[': r.kind_ = Kind::kJSON; break;
    default: r.kind_ = Kind::kNumber; break;
  }
  r.raw_ = std::move(raw);
  return r;
}

std::string QueryResult::String() const {
  switch (kind_) {
    case Kind::kNull: return "";
    case Kind::kFalse: return "false";
    case Kind::kTrue: return "true";
    case Kind::kString:
      return raw_.size() >= 2 ? Unescape(std::string_view(raw_).substr(1, raw_.size() - 2)) : std::string();
    case Kind::kJSON: return raw_;
    case Kind::kNumber: {
      // Integers keep their digits, which a trip through double could change. Other numbers are
      // rewritten in fixed notation: 1e3 gives "1000" and 1.50 gives "1.5".
      if (IsIntegerLiteral(raw_)) return raw_;
      double v = Num();
      if (std::isnan(v)) return "NaN";
      if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
      // Fixed notation of the largest or smallest doubles takes well over 300 characters, so the
      // buffer must not be cut to a usual number size.
      char buf[512];
      auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
      return std::string(buf, r.ptr);
    }
  }
  return "";
}

double QueryResult::Num() const {
  bool ok;
  switch (kind_) {
    case Kind::kTrue: return 1;
    case Kind::kNumber: return ParseDouble(raw_, ok);
    case Kind::kString: {
      std::string t = String();
      double v = ParseDouble(t, ok);
      return ok ? v : 0;
    }
    default: return 0;
  }
}

int64_t QueryResult::Int() const {
  std::string_view t;
  std::string text;
  switch (kind_) {
    case Kind::kTrue: return 1;
    case Kind::kNumber: t = raw_; break;
    case Kind::kString:
      text = String();
      t = text;
      break;
    default: return 0;
  }
  // Read directly as an integer because double is exact only up to 2^53: 9007199254740993 would
  // come back ending in 992. Integers too large for int64_t fall through to the double path and
  // are clamped; fractions lose their decimals, so 1.9 gives 1.
  if (IsIntegerLiteral(t)) {
    int64_t v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return v;
  }
  bool ok;
  double d = ParseDouble(t, ok);
  return ok ? ClampToInt(d) : 0;
}

bool QueryResult::Bool() const {
  switch (kind_) {
    case Kind::kTrue: return true;
    case Kind::kNumber: return Num() != 0;
    case Kind::kString: {
      std::string t = String();
      return t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True";
    }
    default: return false;
  }
}

Document QueryResult::Value() const {
  switch (kind_) {
    case Kind::kNull: return nullptr;
    case Kind::kFalse: return false;
    case Kind::kTrue: return true;
    case Kind::kString: return String();
    case Kind::kNumber: {
      // Tries signed, then unsigned, then double, so 5 is stored signed, 18446744073709551615
      // unsigned, and anything wider as a double.
      if (IsIntegerLiteral(raw_)) {
        int64_t i = 0;
        auto r = std::from_chars(raw_.data(), raw_.data() + raw_.size(), i);
        if (r.ec == std::errc() && r.ptr == raw_.data() + raw_.size()) return i;
        uint64_t u = 0;
        r = std::from_chars(raw_.data(), raw_.data() + raw_.size(), u);
        if (r.ec == std::errc() && r.ptr == raw_.data() + raw_.size()) return u;
      }
      return Num();
    }
    case Kind::kJSON: {
      auto doc = Unmarshal(raw_);
      // Text that was only skimmed until now is fully parsed here, and a parse error turns into a
      // null document.
      return doc ? std::move(*doc) : Document(nullptr);
    }
  }
  return nullptr;
}

std::vector<QueryResult> QueryResult::Array() const {
  std::vector<QueryResult> out;
  if (!Exists()) return out;
  // A value that is not an array is returned as a list of one, so callers can loop over either
  // form.
  if (!IsArray()) {
    out.push_back(*this);
    return out;
  }
  std::string_view s = raw_;
  WalkArray(s, 0, [&](size_t b, size_t e) {
    out.push_back(FromRaw(std::string(s.substr(b, e - b))));
    return true;
  });
  return out;
}

// Array elements come with a default-constructed key. Object keys are put back in quotes with
// their escapes untouched, so that FromRaw sees a string and String() decodes it. Returning false
// from fn stops the walk; for scalars fn is not called.
void QueryResult::ForEach(const std::function<bool(const QueryResult&, const QueryResult&)>& fn) const {
  std::string_view s = raw_;
  if (IsArray()) {
    QueryResult none;
    WalkArray(s, 0, [&](size_t b, size_t e) { return fn(none, FromRaw(std::string(s.substr(b, e - b)))); });
  } else if (IsObject()) {
    WalkObject(s, 0, [&](std::string_view key, size_t b, size_t e) {
      std::string quoted;
      quoted.reserve(key.size() + 2);
      quoted += '"';
      quoted += key;
      quoted += '"';
      QueryResult k = FromRaw(std::move(quoted));
      return fn(k, FromRaw(std::string(s.substr(b, e - b))));
    });
  }
}

QueryResult QueryResult::Get(std::string_view path) const { return json::Get(raw_, path); }

QueryResult Get(std::string_view json_text, std::string_view path) {
  // ParsePath would turn an empty path into one empty component, which would look up the key "".
  if (path.empty()) return {};
  auto comps = ParsePath(path);
  return Eval(json_text, 0, comps, 0);
}

}  // namespace service::json
