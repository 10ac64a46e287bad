#include "service/util/json/json.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <iterator>
#include <vector>

namespace service::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr size_t kMaxDepth = kMaxNestingDepth;

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Length of a valid UTF-8 sequence at s[i], or 0 when invalid.
size_t Utf8Length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

Status Encode(std::string& out, const Document& doc, std::string_view prefix, std::string_view indent, int depth) {
  if (depth >= static_cast<int>(kMaxDepth) && doc.is_structured()) return errors::Fail("json: exceeded max depth");
  const bool pretty = !prefix.empty() || !indent.empty();
  auto newline = [&](int d) {
    out += '\n';
    out += prefix;
    for (int i = 0; i < d; ++i) out += indent;
  };
  switch (doc.type()) {
    case Document::value_t::null:
    case Document::value_t::discarded:
      out += "null";
      return {};
    case Document::value_t::boolean:
      out += doc.get<bool>() ? "true" : "false";
      return {};
    case Document::value_t::number_integer:
      out += std::to_string(doc.get<int64_t>());
      return {};
    case Document::value_t::number_unsigned:
      out += std::to_string(doc.get<uint64_t>());
      return {};
    case Document::value_t::number_float: {
      auto text = FormatDouble(doc.get<double>());
      if (!text) return std::unexpected(text.error());
      out += *text;
      return {};
    }
    case Document::value_t::string:
      AppendQuoted(out, doc.get_ref<const std::string&>());
      return {};
    case Document::value_t::binary:
      return errors::Fail("json: unsupported type: binary");
    case Document::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : doc) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        if (auto s = Encode(out, v, prefix, indent, depth + 1); !s) return s;
      }
      if (pretty && !doc.empty()) newline(depth);
      out += ']';
      return {};
    }
    case Document::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : doc.items()) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        AppendQuoted(out, k);
        out += pretty ? ": " : ":";
        if (auto s = Encode(out, v, prefix, indent, depth + 1); !s) return s;
      }
      if (pretty && !doc.empty()) newline(depth);
      out += '}';
      return {};
    }
  }
  return {};
}


// The character as error texts show it: 'x', '\n', '\x01'.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '"': return "'\"'";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  std::string out = "'\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
  return out + "'";
}

constexpr const char* kUnexpectedEnd = "unexpected end of JSON input";

errors::Error Invalid(unsigned char c, std::string_view context) {
  return errors::Error("invalid character " + QuoteChar(c) + " " + std::string(context));
}

bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Checks the syntax of one JSON text (a single value with optional white space around it), the
// UTF-8 of its strings and its nesting depth. Iterative: no recursion on nesting.
Status Validate(std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
  std::vector<char> stack;
  auto ws = [&] {
    while (i < n && IsWS(s[i])) ++i;
  };
  auto end = [] { return errors::Fail(kUnexpectedEnd); };
  auto uc = [&](size_t k) { return static_cast<unsigned char>(s[k]); };

  auto read_string = [&]() -> Status {  // s[i] == '"'
    ++i;
    while (true) {
      if (i >= n) return end();
      unsigned char c = uc(i);
      if (c == '"') {
        ++i;
        return {};
      }
      if (c == '\\') {
        if (++i >= n) return end();
        char e = s[i];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (++i >= n) return end();
            if (!std::isxdigit(uc(i))) return std::unexpected(Invalid(uc(i), "in \\u hexadecimal character escape"));
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return std::unexpected(Invalid(uc(i), "in string escape code"));
        }
        ++i;
        continue;
      }
      if (c < 0x20) return std::unexpected(Invalid(c, "in string literal"));
      if (c < 0x80) {
        ++i;
        continue;
      }
      size_t len = Utf8Length(s, i);
      if (len == 0) return errors::Fail("invalid UTF-8 in string literal");
      i += len;
    }
  };
  auto digits = [&] {
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  };
  auto read_number = [&]() -> Status {
    if (s[i] == '-') {
      if (++i >= n) return end();
      if (s[i] < '0' || s[i] > '9') return std::unexpected(Invalid(uc(i), "in numeric literal"));
    }
    if (s[i] == '0') ++i;
    else digits();
    if (i < n && s[i] == '.') {
      if (++i >= n) return end();
      if (s[i] < '0' || s[i] > '9') return std::unexpected(Invalid(uc(i), "after decimal point in numeric literal"));
      digits();
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      if (++i >= n) return end();
      if (s[i] == '+' || s[i] == '-') {
        if (++i >= n) return end();
      }
      if (s[i] < '0' || s[i] > '9') return std::unexpected(Invalid(uc(i), "in exponent of numeric literal"));
      digits();
    }
    return {};
  };
  auto read_literal = [&](std::string_view lit) -> Status {
    for (size_t k = 0; k < lit.size(); ++k, ++i) {
      if (i >= n) return end();
      if (s[i] != lit[k]) {
        return std::unexpected(Invalid(uc(i), "in literal " + std::string(lit) + " (expecting " +
                                                  QuoteChar(static_cast<unsigned char>(lit[k])) + ")"));
      }
    }
    return {};
  };
  // After "{" or ",": a key, a colon, then a value follows.
  auto read_key = [&]() -> Status {
    if (i >= n) return end();
    if (s[i] != '"') return std::unexpected(Invalid(uc(i), "looking for beginning of object key string"));
    if (auto st = read_string(); !st) return st;
    ws();
    if (i >= n) return end();
    if (s[i] != ':') return std::unexpected(Invalid(uc(i), "after object key"));
    ++i;
    return {};
  };

  ws();
  while (true) {
    // A value starts here.
    ws();
    if (i >= n) return end();
    unsigned char c = uc(i);
    bool scalar = true;
    if (c == '{' || c == '[') {
      if (stack.size() >= kMaxDepth) return errors::Fail("exceeded max depth");
      stack.push_back(static_cast<char>(c));
      ++i;
      ws();
      if (i >= n) return end();
      if (s[i] == (c == '{' ? '}' : ']')) {
        stack.pop_back();
        ++i;
      } else if (c == '{') {
        if (auto st = read_key(); !st) return st;
        continue;
      } else {
        continue;
      }
      scalar = false;
    }
    if (scalar) {
      Status st;
      if (c == '"') st = read_string();
      else if (c == '-' || (c >= '0' && c <= '9')) st = read_number();
      else if (c == 't') st = read_literal("true");
      else if (c == 'f') st = read_literal("false");
      else if (c == 'n') st = read_literal("null");
      else return std::unexpected(Invalid(c, "looking for beginning of value"));
      if (!st) return st;
    }
    // After a value: close containers or move to the next element.
    while (true) {
      ws();
      if (stack.empty()) {
        if (i < n) return std::unexpected(Invalid(uc(i), "after top-level value"));
        return {};
      }
      if (i >= n) return end();
      char top = stack.back();
      char d = s[i];
      if (d == ',') {
        ++i;
        ws();
        if (top == '{') {
          if (auto st = read_key(); !st) return st;
        }
        break;
      }
      if (d == (top == '{' ? '}' : ']')) {
        stack.pop_back();
        ++i;
        continue;
      }
      return std::unexpected(Invalid(uc(i), top == '{' ? "after object key:value pair" : "after array element"));
    }
  }
}

std::string ParseErrorText(const nlohmann::json::exception& e) {
  std::string what = e.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error ..." -> drop the tag
  if (auto p = what.find("] "); p != std::string::npos && what.rfind("[json.exception", 0) == 0) what = what.substr(p + 2);
  return what;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) AppendUnicodeEscape(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 / U+2029: E2 80 A8 / E2 80 A9
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      AppendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

Result<std::string> FormatDouble(double v) {
  if (std::isnan(v)) return errors::Fail("json: unsupported value: NaN");
  if (std::isinf(v)) return errors::Fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[64];
  double a = std::fabs(v);
  bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buf, r.ptr);
  if (!plain) {
    // e-07 -> e-7, as the shortest exponent form
    if (auto e = text.find('e'); e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0' && e + 3 < text.size()) {
      text.erase(e + 2, 1);
    }
  }
  if (text == "-0") text = "-0";
  return text;
}

Status AppendEncoded(std::string& out, const Document& doc) { return Encode(out, doc, {}, {}, 0); }

Result<std::string> Marshal(const Document& doc) {
  std::string out;
  if (auto s = Encode(out, doc, {}, {}, 0); !s) return std::unexpected(s.error());
  return out;
}

Result<std::string> MarshalIndent(const Document& doc, std::string_view prefix, std::string_view indent) {
  std::string out;
  if (auto s = Encode(out, doc, prefix, indent, 0); !s) return std::unexpected(s.error());
  return out;
}

Result<Document> Unmarshal(std::string_view text) {
  if (auto st = Validate(text); !st) return std::unexpected(st.error());
  try {
    return Document::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(ParseErrorText(e));
  }
}

Status Encoder::Encode(const Document& doc) {
  std::string out;
  if (auto s = json::Encode(out, doc, prefix_, indent_, 0); !s) return s;
  out += '\n';
  out_ << out;
  if (!out_) return errors::Fail("json: write failed");
  return {};
}

bool Decoder::More() {
  in_ >> std::ws;
  return in_.good() && in_.peek() != std::char_traits<char>::eof();
}

Result<Document> Decoder::Decode() {
  if (!More()) return errors::Fail("EOF");
  // Collect the text of one value: a container up to its closing bracket, a string up to its
  // closing quote, or a bare word up to the next delimiter. The codec then checks it in full.
  std::string text;
  size_t depth = 0;
  bool in_string = false, escaped = false;
  auto get = [&](char& c) {
    int v = in_.get();
    if (v == std::char_traits<char>::eof()) return false;
    c = static_cast<char>(v);
    text += c;
    return true;
  };
  char c = '\0';
  if (!get(c)) return errors::Fail("EOF");
  if (c == '{' || c == '[' || c == '"') {
    in_string = c == '"';
    depth = in_string ? 0 : 1;
    while (depth > 0 || in_string) {
      if (!get(c)) return errors::Fail("unexpected EOF");
      if (in_string) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        if (++depth > kMaxDepth) return errors::Fail("exceeded max depth");
      } else if (c == '}' || c == ']') {
        --depth;
      }
    }
  } else {
    while (true) {
      int v = in_.peek();
      if (v == std::char_traits<char>::eof()) break;
      char d = static_cast<char>(v);
      if (IsWS(d) || d == '{' || d == '[' || d == '"' || d == ',' || d == ']' || d == '}' || d == ':') break;
      get(d);
    }
  }
  return Unmarshal(text);
}

}  // namespace service::json
