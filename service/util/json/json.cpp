#include "service/util/json/json.h"

#include <charconv>
#include <cmath>
#include <iterator>

namespace service::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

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
  try {
    Document doc;
    in_ >> doc;
    return doc;
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(ParseErrorText(e));
  }
}

}  // namespace service::json
