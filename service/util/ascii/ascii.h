#pragma once
// ASCII case mapping, the same whatever the process's locale: bytes outside A-Z and a-z stay as they are.
#include <string>
#include <string_view>

namespace service::ascii {

inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Lower(std::string_view s);
std::string Upper(std::string_view s);
// The texts are equal when ASCII letters are compared without case.
bool EqualFold(std::string_view a, std::string_view b);

// A bearer token as RFC 6750 writes it (b64token): one or more of ALPHA, DIGIT, "-", ".", "_", "~", "+",
// "/", then any number of "=".
bool IsB64Token(std::string_view s);
// Where a header or metadata value stops being visible ASCII (0x21 to 0x7E, with inner spaces and tabs);
// npos when all of it is.
size_t FirstNonVisible(std::string_view s);

}  // namespace service::ascii
