#pragma once
// One HTTP/1.x request head read and one response written, for the operator's endpoint.
#include <cstddef>
#include <string>
#include <string_view>

#include "service/errors/errors.h"

namespace service::metrics::http {

struct Request {
  std::string method;  // as sent: "GET", "HEAD", ...
  std::string path;    // the target without its query, percent-decoded
};

struct Response {
  int status = 200;
  std::string content_type;  // no Content-Type header when empty
  std::string body;
};

// The offset just past the blank line that ends the head at the start of `data`; npos while incomplete.
std::size_t HeadEnd(std::string_view data);

// The request line of a complete head. Error: not "METHOD TARGET HTTP/1.0|1.1" with a known method.
errors::Result<Request> ParseHead(std::string_view head);

// Status line, "Connection: close", Content-Length, Content-Type and the body (left out for HEAD).
std::string Format(const Response& response, bool head_only);

}  // namespace service::metrics::http
