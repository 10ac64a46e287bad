/*
 * Turns the text of a configuration file into a Document object whose keys are lower case, as the
 * decoder expects. ParseConfigText moves the work to a thread with a large stack, where
 * ParseOnThisThread picks the parser by format. Depth limits guard the recursive steps: JSON and
 * TOML are scanned before the library parses them, YAML is checked while its nodes are converted,
 * and line formats count the dots of a key. Library errors are caught next to the parse call and
 * returned as a failed Result.
 */
#include "internal/app/config/formats.h"
#include "service/util/ascii/ascii.h"

#include <pthread.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

// Must come before the include: with exceptions on, toml::parse returns a table and throws the
// parse_error that ParseToml catches; without them it returns a parse_result instead.
#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

#include "service/util/thread/thread.h"

namespace tabfill::config {

using service::Document;
using service::errors::Fail;
using service::errors::Result;

std::string Lower(std::string_view s) { return service::ascii::Lower(s); }

namespace {

// Bounds on the parsed tree: configuration records are a few levels deep, so anything deeper, or a
// YAML alias that expands to a huge tree, is refused before the recursive steps below see it.
constexpr size_t kMaxDepth = 1000;
constexpr size_t kMaxNodes = 1'000'000;
constexpr size_t kParserStack = 64u << 20;

std::string TooDeep(std::string_view format) {
  return fmt::format("{}: nested deeper than {} levels", format, kMaxDepth);
}

// The deepest nesting of brackets and braces outside strings exceeds the bound.
bool JsonTooDeep(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so the inner quote in "a\"{" does not end the string and
      // the brace is not counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closer at depth 0 is left for the parser to report; decrementing there would wrap
      // the unsigned count.
      --depth;
    }
  }
  return false;
}

// Dotted keys and table headers nest one level per "."; a key stays on one line. Counts, per line,
// the dots of keys (outside strings, values and comments) and reports the first line beyond the
// bound. Inline tables open key positions inside values; their own nesting the parser bounds.
std::optional<size_t> TomlLineTooDeep(std::string_view text) {
  // Traced on x = {a.b = 1.5, c = 2}: the dot in a.b counts, "=" ends the key so the dot in 1.5
  // does not, and the comma opens a key again, which leaves dots at 1.
  size_t line = 1, dots = 0;
  bool key_pos = true;     // in a key or a table header, not a value
  std::vector<char> nest;  // open '{' and '[' of values
  size_t i = 0;
  auto skip_string = [&](char q) {
    bool multi = text.substr(i, 3) == std::string(3, q);
    std::string_view close = multi ? std::string_view(q == '"' ? "\"\"\"" : "'''") : std::string_view(&text[i], 1);
    i += multi ? 3 : 1;
    while (i < text.size()) {
      // Escapes exist only in double-quoted strings; in single quotes a backslash is plain text.
      if (q == '"' && text[i] == '\\') {
        i += 2;
        continue;
      }
      if (text[i] == '\n') {
        if (!multi) return;  // unclosed: the parser reports it
        ++line;
      }
      if (text.substr(i, close.size()) == close) {
        i += close.size();
        return;
      }
      ++i;
    }
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '"' || c == '\'') {
      skip_string(c);
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '\n') {
      ++line;
      dots = 0;
      // Inside an open array or inline table the next line still continues the value, so the
      // position is kept.
      if (nest.empty()) key_pos = true;
    } else if (c == '.' && key_pos) {
      // 1000 dots already mean 1001 levels, hence the >= here.
      if (++dots >= kMaxDepth) return line;
    } else if (c == '=' && key_pos) {
      key_pos = false;
    } else if (!key_pos && (c == '{' || c == '[')) {
      // After "{" comes a key, after "[" another value. Table headers do not get here, since their
      // bracket stands in key position.
      nest.push_back(c);
      key_pos = c == '{';
    } else if (!key_pos && (c == '}' || c == ']') && !nest.empty()) {
      nest.pop_back();
    } else if (key_pos && c == '}' && !nest.empty()) {
      // Reached by an empty inline table "{}", for example, which closes while a key is still
      // expected.
      nest.pop_back();
      key_pos = false;
    } else if (c == ',' && !nest.empty()) {
      key_pos = nest.back() == '{';
    }
    ++i;
  }
  return std::nullopt;
}

// Lower-cases every object key; when two keys differ only in case the later one wins.
Document LowerKeys(const Document& in) {
  if (in.is_object()) {
    Document out = Document::object();
    for (auto it = in.begin(); it != in.end(); ++it) out[Lower(it.key())] = LowerKeys(it.value());
    return out;
  }
  if (in.is_array()) {
    Document out = Document::array();
    for (const auto& v : in) out.push_back(LowerKeys(v));
    return out;
  }
  return in;
}

// ---- YAML ----

bool ParseInt(std::string_view s, int64_t& out) {
  std::string t(s);
  t.erase(std::remove(t.begin(), t.end(), '_'), t.end());
  if (t.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  int base = 10;
  // Only 0x and 0o change the base, so a plain YAML 010 is 10, while a quoted "010" reaches
  // ParseIntText as text and gives 8 in an integer field. A bare "0x" falls through and fails as
  // decimal.
  if (t.size() > i + 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X'))
    base = 16, i += 2;
  else if (t.size() > i + 2 && t[i] == '0' && (t[i + 1] == 'o' || t[i + 1] == 'O'))
    base = 8, i += 2;
  if (i >= t.size()) return false;
  uint64_t u = 0;
  auto r = std::from_chars(t.data() + i, t.data() + t.size(), u, base);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
  if (neg) {
    // The negative side reaches one further, to 2^63; 0 - u in unsigned arithmetic then converts
    // to INT64_MIN.
    if (u > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    out = static_cast<int64_t>(0 - u);
  } else {
    // 9223372036854775808 is refused here, and ResolvePlain then reads it as a float.
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
  }
  return true;
}

bool ParseFloat(std::string_view s, double& out) {
  if (s.empty()) return false;
  std::string t(s);
  if (t == ".inf" || t == "+.inf" || t == ".Inf" || t == "+.Inf" || t == ".INF") return out = HUGE_VAL, true;
  if (t == "-.inf" || t == "-.Inf" || t == "-.INF") return out = -HUGE_VAL, true;
  bool digit = false;
  // strtod would also accept "inf", "nan" and hexadecimal floats; this filter keeps such words as
  // text.
  for (char c : t) {
    if (std::isdigit(static_cast<unsigned char>(c)))
      digit = true;
    else if (!(c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
      return false;
  }
  if (!digit) return false;
  char* end = nullptr;
  out = std::strtod(t.c_str(), &end);
  // strtod stops at the second dot of "1.2.3", so a version number stays text.
  return end && *end == '\0';
}

// A plain YAML scalar resolved to null, boolean, integer, float or text.
Document ResolvePlain(const std::string& s) {
  // A null counts as a missing key in Decoder::Find, so the field keeps its value.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  int64_t i = 0;
  if (ParseInt(s, i)) return i;
  double d = 0;
  if (ParseFloat(s, d)) return d;
  return s;
}

// Thrown to leave FromYaml from any depth; ParseYaml turns it into a failed Result.
struct YamlTooLarge {
  std::string why;
};

// `budget` counts the nodes produced: aliases are expanded, so a small file can stand for a huge tree.
Document FromYaml(const YAML::Node& n, size_t depth, size_t& budget) {
  if (depth > kMaxDepth) throw YamlTooLarge{TooDeep("yaml")};
  if (budget == 0) {
    throw YamlTooLarge{fmt::format("yaml: the document expands to more than {} values (aliases)", kMaxNodes)};
  }
  // The count is shared by reference across the whole tree. Six nested levels of ten aliases each
  // make 1,000,000 leaves plus their parents, which is over the limit.
  --budget;
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return nullptr;
    case YAML::NodeType::Scalar:
      // Quoted scalars carry the "!" tag and stay texts.
      if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return n.Scalar();
      return ResolvePlain(n.Scalar());
    case YAML::NodeType::Sequence: {
      Document out = Document::array();
      for (const auto& e : n) out.push_back(FromYaml(e, depth + 1, budget));
      return out;
    }
    case YAML::NodeType::Map: {
      Document out = Document::object();
      for (const auto& kv : n) {
        // A list or mapping used as a key becomes the empty key, so of several such entries the
        // last one stays.
        std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
        out[Lower(key)] = FromYaml(kv.second, depth + 1, budget);
      }
      return out;
    }
  }
  return nullptr;
}

Result<Document> ParseYaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // An empty document is an empty record, not an error, so Load then changes no field.
    if (root.IsNull() || !root.IsDefined()) return Document::object();
    if (!root.IsMap()) return Fail("yaml: the top level is not a mapping");
    size_t budget = kMaxNodes;
    return FromYaml(root, 0, budget);
  } catch (const YamlTooLarge& e) {
    return Fail(e.why);
  } catch (const YAML::Exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
}

// ---- TOML ----

std::optional<Document> FromToml(const toml::node& n, size_t depth) {
  // An empty result means too deep and is passed up through each level to ParseToml, which makes
  // the error.
  if (depth > kMaxDepth) return std::nullopt;
  if (auto t = n.as_table()) {
    Document out = Document::object();
    for (const auto& [k, v] : *t) {
      auto d = FromToml(v, depth + 1);
      if (!d) return d;
      out[Lower(k.str())] = std::move(*d);
    }
    return out;
  }
  if (auto a = n.as_array()) {
    Document out = Document::array();
    for (const auto& v : *a) {
      auto d = FromToml(v, depth + 1);
      if (!d) return d;
      out.push_back(std::move(*d));
    }
    return out;
  }
  if (auto s = n.as_string()) return s->get();
  if (auto i = n.as_integer()) return i->get();
  if (auto f = n.as_floating_point()) return f->get();
  if (auto b = n.as_boolean()) return b->get();
  // Dates and times have no kind of their own in a Document, so they become text.
  std::ostringstream os;
  if (auto d = n.as_date())
    os << d->get();
  else if (auto t = n.as_time())
    os << t->get();
  else if (auto dt = n.as_date_time())
    os << dt->get();
  return os.str();
}

Result<Document> ParseToml(std::string_view text) {
  // This has to run before toml::parse, since the check in FromToml sees the tree only after the
  // library has built it.
  if (auto line = TomlLineTooDeep(text)) {
    return Fail(fmt::format("toml: line {}: keys nested deeper than {} levels", *line, kMaxDepth));
  }
  try {
    toml::table t = toml::parse(text);
    auto d = FromToml(t, 0);
    if (!d) return Fail(TooDeep("toml"));
    return std::move(*d);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return Fail(fmt::format("toml: line {} column {}: {}", b.line, b.column, e.description()));
  }
}

// ---- line formats (env, properties, ini): dotted keys make nested objects ----

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string Unquote(std::string v) {
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
    return v.substr(1, v.size() - 2);
  return v;
}

void SetPath(Document& root, const std::string& key, std::string value) {
  // "Log.Level" with "debug" builds {"log": {"level": "debug"}}; the value stays text for the
  // decoder to convert.
  Document* cur = &root;
  size_t start = 0;
  std::string k = Lower(key);
  while (true) {
    size_t dot = k.find('.', start);
    std::string part = k.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (dot == std::string::npos) {
      (*cur)[part] = std::move(value);
      return;
    }
    Document& next = (*cur)[part];
    // The later line wins: "a=1" followed by "a.b=2" replaces the text with an object, and in the
    // other order the last assignment replaces the object.
    if (!next.is_object()) next = Document::object();
    cur = &next;
    start = dot + 1;
  }
}

Result<Document> ParseLines(std::string_view text, std::string_view format) {
  Document root = Document::object();
  bool ini = format == "ini";
  bool props = format == "properties" || format == "props" || format == "prop";
  std::string section;
  size_t lineno = 0;
  size_t pos = 0;
  // A last line without a line end is still read; setting pos to size() + 1 then ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = Trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++lineno;
    // Comments count only at the start of a line: "k=v # x" keeps "v # x" as the value.
    if (line.empty() || line[0] == '#' || (props && line[0] == '!') || (ini && line[0] == ';')) continue;
    if (ini && line.front() == '[') {
      if (line.back() != ']') return Fail(fmt::format("ini: line {}: unclosed section header", lineno));
      section = Trim(std::string_view(line).substr(1, line.size() - 2));
      if (Lower(section) == "default") section.clear();
      continue;
    }
    if (!ini && !props && line.rfind("export ", 0) == 0) line = Trim(std::string_view(line).substr(7));
    size_t sep = props ? line.find_first_of("=:") : line.find('=');
    if (sep == std::string::npos) {
      return Fail(fmt::format("{}: line {}: expected key=value", format, lineno));
    }
    std::string key = Trim(std::string_view(line).substr(0, sep));
    std::string value = Unquote(Trim(std::string_view(line).substr(sep + 1)));
    if (key.empty()) return Fail(fmt::format("{}: line {}: empty key", format, lineno));
    // ApplyEnv recurses once per nested object, so the depth is bounded here before the key's
    // objects are made.
    if (static_cast<size_t>(std::count(key.begin(), key.end(), '.') +
                            std::count(section.begin(), section.end(), '.')) >= kMaxDepth) {
      return Fail(fmt::format("{}: line {}: key nested deeper than {} levels", format, lineno, kMaxDepth));
    }
    SetPath(root, section.empty() ? key : std::string(section).append(".").append(key), std::move(value));
  }
  return root;
}

}  // namespace

// "hcl" is known here but not in IsSupportedFormat, so Load answers such a file, once found, with
// "Unsupported Config Type".
const std::vector<std::string>& KnownExtensions() {
  static const std::vector<std::string> kExts = {"json", "toml", "yaml",   "yml", "properties", "props",
                                                 "prop", "hcl",  "dotenv", "env", "ini"};
  return kExts;
}

bool IsSupportedFormat(std::string_view f) {
  return f == "json" || f == "toml" || f == "yaml" || f == "yml" || f == "properties" || f == "props" || f == "prop" ||
         f == "dotenv" || f == "env" || f == "ini";
}

namespace {

Result<Document> ParseOnThisThread(std::string_view text, std::string_view format) {
  if (format == "json") {
    if (JsonTooDeep(text)) return Fail(TooDeep("json"));
    try {
      Document d = Document::parse(text);
      // ApplyEnv asks the iterator for key(), which works for objects but throws for arrays.
      if (!d.is_object()) return Fail("json: the top level is not an object");
      return LowerKeys(d);
    } catch (const nlohmann::json::exception& e) {
      std::string what = e.what();
      // Drops the library's own tag, as in "[json.exception.parse_error.101] parse error", and
      // keeps the readable part.
      if (auto p = what.find("] "); p != std::string::npos && what.rfind("[json.exception", 0) == 0)
        what = what.substr(p + 2);
      return Fail("json: " + what);
    }
  }
  if (format == "yaml" || format == "yml") return ParseYaml(text);
  if (format == "toml") return ParseToml(text);
  return ParseLines(text, format);
}

}  // namespace

// The parsers recurse once per nesting level up to the bounds above (yaml-cpp to 2000): they run on a
// thread of their own with a stack that holds that however the program was built.
Result<Document> ParseConfigText(std::string_view text, std::string_view format) {
  // Lives on the caller's stack and borrows its text, which holds because the thread is joined
  // before this function returns.
  struct Job {
    std::string_view text, format;
    std::optional<Result<Document>> result;
  } job{text, format, std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attr, kParserStack) == 0 &&
              pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                    auto* j = static_cast<Job*>(p);
                    service::util::SetCurrentThreadName("tf-cfg-parse");
                    j->result.emplace(ParseOnThisThread(j->text, j->format));
                    return nullptr;
                  },
                  &job) == 0;
    pthread_attr_destroy(&attr);
  }
  // Without a thread the result is found the same way, just on the caller's stack.
  if (!started) return ParseOnThisThread(text, format);
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace tabfill::config
