// Character helpers shared by the JSON reader and the path lookup. Internal to this folder.
#pragma once

#include <cstdint>
#include <string>

namespace service::json::chars {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Value of one hex digit, or -1.
inline int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character a one-letter escape (the letter after the backslash) stands for, or 0 when the
// letter is not one ("u" included: it needs four hex digits).
inline char SimpleEscape(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

inline bool IsHighSurrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
inline bool IsLowSurrogate(uint32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// The code point a \u escape `first` stands for, given the escape after it (`next`, when there is
// one): a surrogate pair gives its supplementary code point and takes `next` (`took_next`); a lone
// surrogate gives U+FFFD.
struct EscapedCodePoint {
  uint32_t cp;
  bool took_next;
};
inline EscapedCodePoint JoinSurrogates(uint32_t first, const uint32_t* next) {
  if (IsHighSurrogate(first)) {
    if (next && IsLowSurrogate(*next)) return {0x10000 + ((first - 0xD800) << 10) + (*next - 0xDC00), true};
    return {0xFFFD, false};
  }
  if (IsLowSurrogate(first)) return {0xFFFD, false};
  return {first, false};
}

// Appends code point cp as UTF-8.
inline void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace service::json::chars
