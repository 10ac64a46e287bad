#pragma once
// One request to a stand-in's HTTP control interface.
#include <string>

#include <httplib.h>

namespace tabfill::testing {

// Sends `method` `path` with `body` as JSON (not for GET and DELETE); connecting may take 5 s,
// the answer `read_timeout_s`.
inline httplib::Result ControlRequest(httplib::Client& http, const std::string& method, const std::string& path,
                                      const std::string& body, int read_timeout_s) {
  http.set_connection_timeout(5);
  http.set_read_timeout(read_timeout_s);
  if (method == "GET") return http.Get(path);
  if (method == "DELETE") return http.Delete(path);
  if (method == "PUT") return http.Put(path, body, "application/json");
  return http.Post(path, body, "application/json");
}

}  // namespace tabfill::testing
