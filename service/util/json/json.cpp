#include "service/util/json/json.h"

#include "service/util/json/chars.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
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
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else
    return 0;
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
    case Document::value_t::discarded: out += "null"; return {};
    case Document::value_t::boolean: out += doc.get<bool>() ? "true" : "false"; return {};
    case Document::value_t::number_integer:
    case Document::value_t::number_unsigned: {
      char buf[24];
      auto r = doc.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, doc.get<uint64_t>())
                                        : std::to_chars(buf, buf + sizeof buf, doc.get<int64_t>());
      out.append(buf, r.ptr);
      return {};
    }
    case Document::value_t::number_float: {
      auto text = FormatDouble(doc.get<double>());
      if (!text) return std::unexpected(text.error());
      out += *text;
      return {};
    }
    case Document::value_t::string: AppendQuoted(out, doc.get_ref<const std::string&>()); return {};
    case Document::value_t::binary: return errors::Fail("json: unsupported type: binary");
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

using chars::AppendUtf8;
using chars::HexValue;
using chars::IsSpace;

// Reads one JSON text (a single value with optional white space around it) into a document,
// checking its syntax, the UTF-8 of its strings and its nesting depth. Iterative: nesting costs
// no stack. Duplicate keys: the last one wins. Lone surrogate escapes become U+FFFD.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s), n_(s.size()) {}

  Result<Document> Read() {
    Document root;
    std::vector<Document*> stack;
    std::string key;
    // Places a finished value in the innermost open container (or as the root).
    auto place = [&](Document&& v) -> Document* {
      if (stack.empty()) {
        root = std::move(v);
        return &root;
      }
      Document* top = stack.back();
      if (top->is_array()) {
        auto& arr = top->get_ref<Document::array_t&>();
        arr.push_back(std::move(v));
        return &arr.back();
      }
      auto& obj = top->get_ref<Document::object_t&>();
      // Keys usually arrive in order (this encoder sorts them): try the end first.
      auto it = obj.insert_or_assign(obj.end(), std::move(key), std::move(v));
      key.clear();
      return &it->second;
    };

    Ws();
    while (true) {
      // A value starts here.
      Ws();
      if (i_ >= n_) return End();
      unsigned char c = U(i_);
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxDepth) return errors::Fail("exceeded max depth");
        Document* d = place(c == '{' ? Document::object() : Document::array());
        ++i_;
        Ws();
        if (i_ >= n_) return End();
        if (s_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
        } else {
          stack.push_back(d);
          if (c == '{') {
            if (auto st = Key(key); !st) return std::unexpected(st.error());
          }
          continue;
        }
      } else if (c == '"') {
        std::string text;
        if (auto st = String(text); !st) return std::unexpected(st.error());
        place(Document(std::move(text)));
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        auto v = Number();
        if (!v) return std::unexpected(v.error());
        place(std::move(*v));
      } else if (c == 't') {
        if (auto st = Literal("true"); !st) return std::unexpected(st.error());
        place(Document(true));
      } else if (c == 'f') {
        if (auto st = Literal("false"); !st) return std::unexpected(st.error());
        place(Document(false));
      } else if (c == 'n') {
        if (auto st = Literal("null"); !st) return std::unexpected(st.error());
        place(Document(nullptr));
      } else {
        return Bad(c, "looking for beginning of value");
      }
      // After a value: close containers or move to the next element.
      while (true) {
        Ws();
        if (stack.empty()) {
          if (i_ < n_) return Bad(U(i_), "after top-level value");
          return root;
        }
        if (i_ >= n_) return End();
        bool obj = stack.back()->is_object();
        char d = s_[i_];
        if (d == ',') {
          ++i_;
          Ws();
          if (obj) {
            if (auto st = Key(key); !st) return std::unexpected(st.error());
          }
          break;
        }
        if (d == (obj ? '}' : ']')) {
          stack.pop_back();
          ++i_;
          continue;
        }
        return Bad(U(i_), obj ? "after object key:value pair" : "after array element");
      }
    }
  }

 private:
  unsigned char U(size_t k) const { return static_cast<unsigned char>(s_[k]); }
  void Ws() {
    while (i_ < n_ && IsSpace(s_[i_])) ++i_;
  }
  static std::unexpected<errors::Error> End() { return errors::Fail(kUnexpectedEnd); }
  static std::unexpected<errors::Error> Bad(unsigned char c, std::string_view context) {
    return std::unexpected(Invalid(c, context));
  }

  // After "{" or ",": a key and its colon.
  Status Key(std::string& key) {
    if (i_ >= n_) return End();
    if (s_[i_] != '"') return Bad(U(i_), "looking for beginning of object key string");
    if (auto st = String(key); !st) return st;
    Ws();
    if (i_ >= n_) return End();
    if (s_[i_] != ':') return Bad(U(i_), "after object key");
    ++i_;
    return {};
  }

  bool Hex4(uint32_t& cp, Status& err) {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (++i_ >= n_) {
        err = End();
        return false;
      }
      int h = HexValue(U(i_));
      if (h < 0) {
        err = Bad(U(i_), "in \\u hexadecimal character escape");
        return false;
      }
      cp = (cp << 4) | static_cast<uint32_t>(h);
    }
    return true;
  }

  Status String(std::string& out) {  // s_[i_] == '"'
    ++i_;
    out.clear();
    while (true) {
      size_t run = i_;
      while (i_ < n_) {
        unsigned char c = U(i_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(s_.data() + run, i_ - run);
      if (i_ >= n_) return End();
      unsigned char c = U(i_);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20) return Bad(c, "in string literal");
      if (c >= 0x80) {
        size_t len = Utf8Length(s_, i_);
        if (len == 0) return errors::Fail("invalid UTF-8 in string literal");
        out.append(s_.data() + i_, len);
        i_ += len;
        continue;
      }
      // escape
      if (++i_ >= n_) return End();
      char e = s_[i_];
      if (char simple = chars::SimpleEscape(e)) {
        out += simple;
        ++i_;
        continue;
      }
      switch (e) {
        case 'u': {
          uint32_t cp;
          Status err;
          if (!Hex4(cp, err)) return err;
          uint32_t lo = 0;
          bool has_next = false;
          const size_t save = i_;
          if (chars::IsHighSurrogate(cp) && i_ + 6 < n_ && s_[i_ + 1] == '\\' && s_[i_ + 2] == 'u') {
            // a high surrogate joins a following low one
            i_ += 2;
            if (!Hex4(lo, err)) return err;
            has_next = true;
          }
          auto joined = chars::JoinSurrogates(cp, has_next ? &lo : nullptr);
          if (!joined.took_next) i_ = save;
          AppendUtf8(out, joined.cp);
          break;
        }
        default: return Bad(U(i_), "in string escape code");
      }
      ++i_;
    }
  }

  void Digits() {
    while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
  }

  Result<Document> Number() {
    size_t start = i_;
    bool integral = true;
    if (s_[i_] == '-') {
      if (++i_ >= n_) return End();
      if (s_[i_] < '0' || s_[i_] > '9') return Bad(U(i_), "in numeric literal");
    }
    if (s_[i_] == '0')
      ++i_;
    else
      Digits();
    if (i_ < n_ && s_[i_] == '.') {
      integral = false;
      if (++i_ >= n_) return End();
      if (s_[i_] < '0' || s_[i_] > '9') return Bad(U(i_), "after decimal point in numeric literal");
      Digits();
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      if (++i_ >= n_) return End();
      if (s_[i_] == '+' || s_[i_] == '-') {
        if (++i_ >= n_) return End();
      }
      if (s_[i_] < '0' || s_[i_] > '9') return Bad(U(i_), "in exponent of numeric literal");
      Digits();
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + i_;
    if (integral) {
      // "-0" is how a negative zero double is written: it reads back as one.
      if (e - b == 2 && b[0] == '-' && b[1] == '0') return Document(-0.0);
      int64_t v;
      if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) return Document(v);
      uint64_t u;
      if (*b != '-') {
        if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) return Document(u);
      }
    }
    double d;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow cannot be held.
      size_t ep = std::string_view(b, e - b).find_first_of("eE");
      if (ep != std::string_view::npos && b[ep + 1] == '-') return Document(*b == '-' ? -0.0 : 0.0);
      return errors::Fail("json: number " + std::string(b, e) + " out of range");
    }
    return Document(d);
  }

  Status Literal(std::string_view lit) {
    for (size_t k = 0; k < lit.size(); ++k, ++i_) {
      if (i_ >= n_) return End();
      if (s_[i_] != lit[k]) {
        return Bad(U(i_), "in literal " + std::string(lit) + " (expecting " +
                              QuoteChar(static_cast<unsigned char>(lit[k])) + ")");
      }
    }
    return {};
  }

  std::string_view s_;
  size_t n_;
  size_t i_ = 0;
};

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // copy a run of characters that need no escape in one go
    size_t run = i;
    while (i < s.size()) {
      auto r = static_cast<unsigned char>(s[i]);
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\' || r == '<' || r == '>' || r == '&') break;
      ++i;
    }
    if (i > run) out.append(s.data() + run, i - run);
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20)
            AppendUnicodeEscape(out, c);
          else
            out += static_cast<char>(c);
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

namespace {

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = Utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool RoundTripsAt(const Document& doc, size_t depth) {
  switch (doc.type()) {
    case Document::value_t::null:
    case Document::value_t::boolean:
    case Document::value_t::number_integer: return true;
    case Document::value_t::number_unsigned:  // read back as a signed integer when it fits one
      return doc.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX);
    case Document::value_t::number_float: {
      // A whole value is written without a fraction and read back as an integer; "-0" reads back as -0.0.
      double v = doc.get<double>();
      return std::isfinite(v) && (v != std::trunc(v) || (v == 0 && std::signbit(v)));
    }
    case Document::value_t::string: return ValidUtf8(doc.get_ref<const std::string&>());
    case Document::value_t::array:
      if (depth + 1 >= kMaxDepth) return false;
      for (const auto& v : doc) {
        if (!RoundTripsAt(v, depth + 1)) return false;
      }
      return true;
    case Document::value_t::object:
      if (depth + 1 >= kMaxDepth) return false;
      for (const auto& [k, v] : doc.get_ref<const Document::object_t&>()) {
        if (!ValidUtf8(k) || !RoundTripsAt(v, depth + 1)) return false;
      }
      return true;
    default:  // binary, discarded
      return false;
  }
}

}  // namespace

bool RoundTrips(const Document& doc) { return RoundTripsAt(doc, 0); }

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
    if (auto e = text.find('e');
        e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0' && e + 3 < text.size()) {
      text.erase(e + 2, 1);
    }
  }
  if (text == "-0") text = "-0";
  return text;
}

Status AppendEncoded(std::string& out, const Document& doc, int depth) { return Encode(out, doc, {}, {}, depth); }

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

Result<Document> Unmarshal(std::string_view text) { return Reader(text).Read(); }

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
        if (escaped)
          escaped = false;
        else if (c == '\\')
          escaped = true;
        else if (c == '"')
          in_string = false;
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
      if (IsSpace(d) || d == '{' || d == '[' || d == '"' || d == ',' || d == ']' || d == '}' || d == ':') break;
      get(d);
    }
  }
  return Unmarshal(text);
}

}  // namespace service::json
