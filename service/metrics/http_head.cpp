/*
 * Finds where an HTTP/1.x request head ends, turns its first line into a method and a decoded
 * path, and renders a response as the bytes to send. A caller collects input until HeadEnd gives
 * an offset, then hands ParseHead that much of it; the header lines after the request line are not
 * examined. No state is kept between calls.
 */
#include "service/metrics/http_head.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace service::metrics::http {

namespace {

constexpr std::array<std::string_view, 10> kMethods = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                       "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX becomes its byte; a '%' not followed by two hexadecimal digits stays as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bounds test needs both digits inside the view, so a '%' among the last two bytes is
    // copied as is. "%2F" gives 2 * 16 + 15 = 47, which is '/'.
    int hi = s[i] == '%' && i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = hi >= 0 ? HexValue(s[i + 2]) : -1;
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

}  // namespace

// For "GET / HTTP/1.1\r\n\r\n" the first '\n' is at 15 and "\r\n" follows, so the result is 18,
// the full length.
std::size_t HeadEnd(std::string_view data) {
  // Lines end with CRLF or, leniently, LF alone.
  for (std::size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

errors::Result<Request> ParseHead(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are accepted: a third one anywhere in the line is an error, not part of the
  // target.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return errors::Fail("malformed request line");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) return errors::Fail("unknown method");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return errors::Fail("unsupported version");
  if (target.empty()) return errors::Fail("empty target");
  // The query is cut before decoding, so an encoded "%3F" stays in the path: "/a%3Fb?x=1" becomes
  // "/a?b".
  return Request{std::string(method), PercentDecode(target.substr(0, target.find_first_of("?#")))};
}

std::string Format(const Response& response, bool head_only) {
  // Content-Length counts the body even when head_only drops it, so HEAD reports the size GET
  // would send.
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Length: {}\r\n", response.status,
                                Reason(response.status), response.body.size());
  if (!response.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", response.content_type);
  out += "\r\n";
  if (!head_only) out += response.body;
  return out;
}

}  // namespace service::metrics::http
