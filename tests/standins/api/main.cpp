// Stand-in for the platform REST API: keeps worksheet records and the other resources in memory,
// checks Authorization against the tokens it was given, records every request and answers with
// scripted statuses and bodies where asked. Control interface under /__control/ (no token needed).
//
//   tabfill-api-standin [--host 127.0.0.1] [--port 0] [--port-file FILE] [--record-limit N]
//                       [--token AUTH]... [--project-token PROJECT=AUTH]...
// --token accepts an Authorization value for any project, --project-token for one project.
// Prints "listening HOST:PORT" once the socket is bound.
//
// Control routes:
//   GET    /__control/health
//   POST   /__control/tokens    {"authorization": "Bearer t", "projects": ["p1"]}  (no projects: any)
//   GET    /__control/requests?project=P&path=PREFIX&since=SEQ   recorded requests, oldest first
//   DELETE /__control/requests
//   POST   /__control/scripts   {"method","path" (decoded),"status","body","contentType","times","delayMs",
//                                 "passThrough"}
//          With "passThrough": true the request is answered as without the script once the delay is
//          over (a slow server), unless the client has hung up by then: then nothing is done (the
//          request is recorded with "abandoned": true). With "lateAnswer": true the request is
//          carried out at once and its answer held back for the delay, whether the client waits or not
//          (a server that stored the record but answered too late).
//   DELETE /__control/scripts
//   GET    /__control/records?project=P&collection=C             e.g. C = "ext/ext/orders", "core/node"
//   PUT    /__control/records   {"project","collection","record"}
//   POST   /__control/reset
// Resources: worksheet records under /ext/ext/..., the families (/core/node, /core/user, ...,
// /warning/warning with "archive"), /core/data/*, /driver/driver/..., /spm/project, /ds/p/<op>.
// Records are kept per project (the "x-request-project" header); a record without "id" gets one.
// At most --record-limit requests are kept (default 20000), the oldest dropped first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// With the replace handler, bytes that are not valid UTF-8 become replacement characters. The
// default handler would throw, and recorded request bodies can hold arbitrary bytes.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Gives -1 for a character that is no hex digit, which PercentDecode uses to recognise a malformed
// escape.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed or cut-off escapes are copied as they stand: "a%20b" gives "a b", while "%zz" and "%4"
// stay unchanged. Plus signs turn into spaces only for query strings; in a path they are literal.
std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Keeps empty pieces: "/a//b" split at '/' gives "", "a", "", "b", and an empty input gives one
// empty piece. Callers drop the empty ones themselves.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // The comparison includes s.size() so that a trailing separator still yields its last, empty
  // piece; start then moves past the end and stops the loop.
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// One scripted answer, matched in Server::Handle. Status, body and content type are used only when
// neither pass_through nor late_answer is set; with either flag the answer comes from the stored
// resources.
struct Script {
  std::string method;  // empty: any
  std::string path;    // decoded path, exact
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  int times = 0;  // 0: until cleared
  int delay_ms = 0;
  bool pass_through = false;  // after the delay, answer as without the script
  bool late_answer = false;   // carry the request out at once, answer as without the script after the delay
};

// Port in host byte order, or 0 for an address that is neither IPv4 nor IPv6, such as a Unix
// socket.
uint16_t PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

// Whether the client of this request has closed its connection. The server library does not hand
// the socket over, so it is found among the process's descriptors by its two ports.
bool ClientGone(const httplib::Request& req) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Fails for descriptors that are not sockets, and getpeername below fails for unconnected ones
    // such as the listening socket; both are skipped.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // The local port is compared only when the library has filled it in.
    if (PortOf(peer) != req.remote_port || (req.local_port > 0 && PortOf(local) != req.local_port)) continue;
    char c;
    // Peeking leaves a waiting byte for the server library to read, and MSG_DONTWAIT keeps an idle
    // connection from blocking. A result of 0 means the peer closed its side, EAGAIN means open
    // but quiet, and other errors, such as a reset, count as gone.
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  return true;  // no such connection any more
}

// All state the handlers share, guarded by the one mutex mu. Record and NewId do not lock; the
// request handlers hold mu while they call them or touch the containers.
class Store {
 public:
  explicit Store(size_t record_limit) : record_limit_(record_limit) {}

  std::mutex mu;
  // authorization value -> projects it may be used for ("*": any)
  std::map<std::string, std::set<std::string>> tokens;
  std::deque<Json> requests;
  // Number of the latest recorded request. It keeps counting when requests are cleared or the
  // store is reset, so a number is not given twice.
  uint64_t seq = 0;
  // Newest first; the first match wins.
  std::vector<Script> scripts;
  // collection ("<project>|<base>") -> id -> record
  std::map<std::string, std::map<std::string, Json>> records;
  uint64_t next_id = 1;

  // Numbers the request before storing it, then trims from the old end. A limit of 0 therefore
  // keeps nothing, though the numbers still advance.
  void Record(Json r) {
    r["seq"] = ++seq;
    requests.push_back(std::move(r));
    while (requests.size() > record_limit_) requests.pop_front();
  }

  // Makes 24 hex digits, 8 fixed and 16 counted: the first id is "5f000000" followed by
  // "0000000000000001". The zero padding makes generated ids sort in the order of creation, which
  // is also the order the record maps list them in.
  std::string NewId() {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08x%016llx", 0x5f000000u, static_cast<unsigned long long>(next_id++));
    return buf;
  }

 private:
  size_t record_limit_;
};

// For example "p1|core/node". Both the resource routes and the control routes build their keys
// here, so a record put by one is found by the other.
std::string Key(const std::string& project, const std::string& collection) { return project + "|" + collection; }

void Reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(Dump(body), "application/json");
}

void NotFound(httplib::Response& res) { Reply(res, 404, Json{{"code", 404}, {"message", "资源不存在"}}); }

// The platform's query form, as far as the stand-in understands it: filter (equality, "$in"),
// project, skip, limit.
bool Matches(const Json& rec, const Json& filter) {
  // No filter means every record matches. Otherwise all of the filter's fields must match.
  if (!filter.is_object()) return true;
  for (const auto& [k, want] : filter.items()) {
    auto it = rec.find(k);
    // A missing field compares as null, so {"a": null} also matches records without "a".
    const Json got = it == rec.end() ? Json() : *it;
    if (want.is_object() && want.contains("$in") && want["$in"].is_array()) {
      bool any = false;
      // One equal value is enough, so {"type": {"$in": ["a", "b"]}} matches type "b"; an empty
      // list matches nothing. An object without "$in" is compared as a whole value in the branch
      // below.
      for (const auto& v : want["$in"]) any = any || v == got;
      if (!any) return false;
    } else if (got != want) {
      return false;
    }
  }
  return true;
}

// Cuts a record down to the chosen fields, plus "id" whenever the record has one. {"name": 1,
// "age": 0} on {"id": "7", "name": "x", "age": 3} gives {"id": "7", "name": "x"}. A missing or
// empty projection returns the whole record.
Json Project(const Json& rec, const Json& projection) {
  if (!projection.is_object() || projection.empty()) return rec;
  Json out = Json::object();
  if (rec.contains("id")) out["id"] = rec["id"];
  for (const auto& [k, v] : projection.items()) {
    // false and 0 leave a field out; values of other types, such as strings or objects, keep it.
    bool keep = v.is_boolean() ? v.get<bool>() : (v.is_number() ? v.get<double>() != 0 : true);
    if (keep && rec.contains(k)) out[k] = rec[k];
  }
  return out;
}

// Walks the collection in id order, filters, then skips, then cuts fields. With five matches, skip
// 1 and limit 2 return the second and third. The filter sees the full record, so it can use fields
// that the projection drops.
Json Query(const std::map<std::string, Json>& coll, const Json& query) {
  Json out = Json::array();
  const Json filter = query.is_object() && query.contains("filter") ? query["filter"] : Json();
  const Json projection = query.is_object() && query.contains("project") ? query["project"] : Json();
  int64_t skip =
      query.is_object() && query.contains("skip") && query["skip"].is_number() ? query["skip"].get<int64_t>() : 0;
  // A limit of 0 or less means no limit.
  int64_t limit =
      query.is_object() && query.contains("limit") && query["limit"].is_number() ? query["limit"].get<int64_t>() : 0;
  for (const auto& [id, rec] : coll) {
    if (!Matches(rec, filter)) continue;
    // Only matching records use up the skip count, since the filter has run already.
    if (skip > 0) {
      --skip;
      continue;
    }
    out.push_back(Project(rec, projection));
    if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
  }
  return out;
}

// Families whose records live under a two-segment base path.
const std::set<std::string> kFamilies = {"event/event",     "event/eventHandler", "core/model", "core/node",
                                         "core/setting",    "ext/table",          "core/user",  "warning/warning",
                                         "gateway/gateway", "core/log",           "flow/flow",  "core/systemVariable",
                                         "core/department", "flow/flowTask"};

// Answers the HTTP requests. Handle records a request, checks its token, applies a matching script
// and passes the rest to Resource, which picks the collection and mostly leaves the work to Crud;
// Control serves the control routes. The store's mutex is held for each step on shared data but
// released during scripted delays, so one slow answer does not hold up other requests.
class Server {
 public:
  explicit Server(size_t record_limit) : store_(record_limit) {}

  // Lets main add the command-line tokens before the server listens; later access needs the
  // store's mutex.
  Store& store() { return store_; }

  void Install(httplib::Server& svr) {
    // The handler captures this, so the Server must outlive its use by svr.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    svr.Get(".*", handler);
    svr.Post(".*", handler);
    svr.Put(".*", handler);
    svr.Patch(".*", handler);
    svr.Delete(".*", handler);
    svr.Options(".*", handler);
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    // Taken from the undecoded target, so the recorded "path" shows the escapes as the client sent
    // them.
    std::string raw_path = req.target, raw_query;
    if (auto q = raw_path.find('?'); q != std::string::npos) {
      raw_query = raw_path.substr(q + 1);
      raw_path.resize(q);
    }
    // 11 is the length of "/__control/", so "/__control/tokens" passes on "tokens". Control
    // requests are neither recorded nor checked for a token.
    if (raw_path.starts_with("/__control/")) return Control(req, res, raw_path.substr(11));

    const std::string project = req.get_header_value("x-request-project");
    Json headers = Json::object();
    for (const auto& [k, v] : req.headers) {
      if (k == "LOCAL_ADDR" || k == "LOCAL_PORT" || k == "REMOTE_ADDR" || k == "REMOTE_PORT")
        continue;  // added by httplib
      if (headers.contains(k)) {
        // Repeated headers are joined into one value: "1" and "2" become "1, 2".
        headers[k] = headers[k].get<std::string>() + ", " + v;
      } else {
        headers[k] = v;
      }
    }
    Json query = Json::object();
    for (const auto& part : Split(raw_query, '&')) {
      if (part.empty()) continue;
      auto eq = part.find('=');
      // Split at the first '=' before decoding, so an escaped '=' or '&' stays inside its key or
      // value. "a=1&b" gives a: "1" and b: "". When a key repeats, the last value stays.
      std::string k = PercentDecode(part.substr(0, eq), true);
      std::string v = eq == std::string::npos ? "" : PercentDecode(part.substr(eq + 1), true);
      query[k] = v;
    }
    std::vector<std::string> segs;
    // Empty segments go, so "/core//node/" is treated as "/core/node". Decoding after the split
    // keeps "a%2Fb" one segment, and thus usable as one id.
    for (const auto& s : Split(raw_path, '/')) {
      if (!s.empty()) segs.push_back(PercentDecode(s, false));
    }
    std::string decoded = "/";
    for (size_t i = 0; i < segs.size(); ++i) decoded += (i ? "/" : "") + segs[i];

    std::optional<Script> scripted;
    uint64_t seq = 0;
    {
      std::lock_guard lock(store_.mu);
      // The number Record is about to assign, read under the same lock. It finds the entry again
      // after a delay, when the queue may have changed.
      seq = store_.seq + 1;
      store_.Record(Json{{"method", req.method},
                         {"path", raw_path},
                         {"decodedPath", decoded},
                         {"rawQuery", raw_query},
                         {"query", query},
                         {"headers", headers},
                         {"project", project},
                         {"body", req.body}});
      // Checked after recording, so refused requests can be inspected too, and before the scripts,
      // so a refused request does not use up a script's count.
      if (!Authorized(req.get_header_value("Authorization"), project, req.has_header("x-request-project"))) {
        Reply(res, 401, Json{{"code", 401}, {"message", "令牌失效"}});
        return;
      }
      for (auto it = store_.scripts.begin(); it != store_.scripts.end(); ++it) {
        if ((it->method.empty() || it->method == req.method) && it->path == decoded) {
          // Copied first, because the entry may be erased on the next line and is needed after the
          // lock is released.
          scripted = *it;
          // With times 2, the first match leaves 1 and the second erases the script. A script with
          // times 0 skips the countdown and stays. The loop must end here, as erasing invalidates
          // the iterator.
          if (it->times > 0 && --it->times == 0) store_.scripts.erase(it);
          break;
        }
      }
    }
    if (scripted && !scripted->late_answer) {
      // The scripted slow answer the client is meant to see.
      if (scripted->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(scripted->delay_ms));
    }
    if (scripted && scripted->pass_through && ClientGone(req)) {
      std::lock_guard lock(store_.mu);
      // Searched from the newest end, where the entry most likely is. If it was dropped or cleared
      // during the delay, nothing is marked.
      for (auto it = store_.requests.rbegin(); it != store_.requests.rend(); ++it) {
        if ((*it)["seq"] == seq) {
          (*it)["abandoned"] = true;
          break;
        }
      }
      return;
    }
    if (scripted && !scripted->pass_through && !scripted->late_answer) {
      res.status = scripted->status;
      // A body without a content type goes out as text/plain.
      if (!scripted->body.empty() || !scripted->content_type.empty()) {
        res.set_content(scripted->body, scripted->content_type.empty() ? "text/plain" : scripted->content_type);
      }
      return;
    }
    Json body;
    if (!req.body.empty()) {
      body = Json::parse(req.body, nullptr, false);
      // A body that is not JSON is kept as a JSON string. The record routes treat it as no object,
      // so a PATCH with it changes nothing, while /ds/p/<op> echoes it back.
      if (body.is_discarded()) body = Json(req.body);
    }
    Json q;
    // The "query" parameter carries JSON such as {"filter": {"type": "a"}, "limit": 2}. Without it
    // q stays null, which Query reads as no filter, no skip and no limit.
    if (query.contains("query")) {
      q = Json::parse(query["query"].get<std::string>(), nullptr, false);
      if (q.is_discarded()) return Reply(res, 400, Json{{"code", 400}, {"message", "请求发生错误"}});
    }
    {
      // Held for the whole operation, so reading and changing a record cannot mix with another
      // request. It is released before the late-answer delay, when other clients can already see
      // the change.
      std::lock_guard lock(store_.mu);
      Resource(req.method, segs, project, query, q, body, res);
    }
    if (scripted && scripted->late_answer && scripted->delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(scripted->delay_ms));  // stored, answered late
    }
  }

  // Compares the entire header value, scheme included. A known token passes for any project when
  // it holds "*" or when the request has no project header; otherwise the project must be listed.
  // The caller holds the store's mutex.
  bool Authorized(const std::string& auth, const std::string& project, bool has_project) {
    auto it = store_.tokens.find(auth);
    if (auth.empty() || it == store_.tokens.end()) return false;
    return it->second.contains("*") || !has_project || it->second.contains(project);
  }

  // CRUD on one collection: segs after the base path are [] or [id].
  void Crud(const std::string& method, const std::string& coll, const std::vector<std::string>& rest, const Json& q,
            const Json& body, httplib::Response& res) {
    // Creates the collection on first use, so an unknown one lists as empty instead of answering
    // 404.
    auto& c = store_.records[coll];
    if (rest.empty()) {
      if (method == "GET") return Reply(res, 200, Query(c, q));
      if (method == "POST") return Reply(res, 200, Save(c, body));
      if (method == "DELETE") {
        // Counted before the clear, which would leave 0 to report.
        Json n = static_cast<int64_t>(c.size());
        c.clear();
        return Reply(res, 200, Json{{"deleted", n}});
      }
      return NotFound(res);
    }
    if (rest.size() != 1) return NotFound(res);
    auto it = c.find(rest[0]);
    if (method == "GET") return it == c.end() ? NotFound(res) : Reply(res, 200, it->second);
    if (method == "DELETE") {
      if (it == c.end()) return NotFound(res);
      // Copied because the erase destroys the record that is sent back.
      Json old = it->second;
      c.erase(it);
      return Reply(res, 200, old);
    }
    if (method == "PATCH") {
      if (it == c.end()) return NotFound(res);
      if (body.is_object()) {
        for (const auto& [k, v] : body.items()) {
          // A shallow merge: a nested object is replaced whole, and null is stored as a value, not
          // taken as a removal. "id" is skipped because it must stay equal to the record's map
          // key.
          if (k != "id") it->second[k] = v;
        }
      }
      return Reply(res, 200, it->second);
    }
    if (method == "PUT") {
      if (it == c.end()) return NotFound(res);
      // Unlike PATCH, PUT drops the fields the body lacks. The id comes from the path, whatever
      // the body says, which keeps it equal to the map key.
      Json rec = body.is_object() ? body : Json::object();
      rec["id"] = rest[0];
      it->second = rec;
      return Reply(res, 200, rec);
    }
    return NotFound(res);
  }

  // Stores one record, or each element of an array, and returns what was stored, ids included. An
  // existing id is overwritten without complaint.
  Json Save(std::map<std::string, Json>& c, const Json& body) {
    if (body.is_array()) {
      Json out = Json::array();
      for (const auto& b : body) out.push_back(Save(c, b));
      return out;
    }
    Json rec = body.is_object() ? body : Json::object();
    // Only a non-empty string counts as an id: {"id": 7, "name": "x"} is stored under a generated
    // id that replaces the 7.
    if (!rec.contains("id") || !rec["id"].is_string() || rec["id"].get<std::string>().empty()) {
      rec["id"] = store_.NewId();
    }
    c[rec["id"].get<std::string>()] = rec;
    return rec;
  }

  // Picks the route from the first two path segments and works on the project's own collections,
  // apart from spm/project. Special routes are tested before the general Crud calls, which would
  // answer 404 for their longer paths. The caller holds the store's mutex.
  void Resource(const std::string& method, const std::vector<std::string>& segs, const std::string& project,
                const Json& params, const Json& q, const Json& body, httplib::Response& res) {
    // Gives an empty string past the end, so short paths match no base and fall through to the 404
    // at the bottom.
    auto at = [&](size_t i) -> std::string { return i < segs.size() ? segs[i] : std::string(); };
    const std::string base = at(0) + "/" + at(1);
    // The min keeps the start within the vector when the path has fewer than two segments.
    std::vector<std::string> rest(segs.begin() + std::min<size_t>(2, segs.size()), segs.end());

    if (base == "ext/ext") {
      if (rest.empty()) return NotFound(res);
      // /ext/ext/many/orders changes or deletes every record of "orders" that matches the filter.
      // Tested first, because below this point the first segment is taken as the worksheet's name.
      if (rest[0] == "many" && rest.size() == 2 && (method == "PATCH" || method == "DELETE")) {
        auto& c = store_.records[Key(project, "ext/ext/" + rest[1])];
        // Without a filter all records match, so a DELETE then empties the worksheet.
        const Json filter = q.is_object() && q.contains("filter") ? q["filter"] : Json();
        int64_t n = 0;
        for (auto it = c.begin(); it != c.end();) {
          if (!Matches(it->second, filter)) {
            ++it;
            continue;
          }
          ++n;
          if (method == "DELETE") {
            // erase returns the next record, so the loop must not advance again.
            it = c.erase(it);
            continue;
          }
          if (body.is_object()) {
            for (const auto& [k, v] : body.items()) {
              if (k != "id") it->second[k] = v;
            }
          }
          ++it;
        }
        return Reply(res, 200, Json{{"matched", n}});
      }
      const std::string coll = Key(project, "ext/ext/" + rest[0]);
      // Bulk insert at /ext/ext/orders/many. A body that is not an array stores nothing and
      // answers an empty array.
      if (rest.size() == 2 && rest[1] == "many" && method == "POST") {
        return Reply(res, 200, Save(store_.records[coll], body.is_array() ? body : Json::array()));
      }
      // /ext/ext/orders/17 for project p1 becomes collection "p1|ext/ext/orders" with ["17"] left
      // over as the record id.
      return Crud(method, coll, {rest.begin() + 1, rest.end()}, q, body, res);
    }
    if (base == "core/node" && rest.size() == 2 && method == "GET" && (rest[0] == "_id" || rest[0] == "tag")) {
      auto& c = store_.records[Key(project, base)];
      auto it = c.find(rest[1]);
      if (it == c.end()) return NotFound(res);
      if (rest[0] == "_id") return Reply(res, 200, it->second);
      // A node without tags answers an empty array, not a 404; only a missing node is one.
      return Reply(res, 200, it->second.contains("tags") ? it->second["tags"] : Json::array());
    }
    if (base == "gateway/gateway" && rest.size() == 2 && rest[0] == "type" && method == "GET") {
      // Builds the same query a client could send, so /gateway/gateway/type/x lists the gateways
      // whose "type" equals "x".
      return Reply(res, 200, Query(store_.records[Key(project, base)], Json{{"filter", {{"type", rest[1]}}}}));
    }
    // Writes without an id go to one record under the fixed key "setting". Other requests to
    // core/setting fall through to the family route, where a plain GET lists it inside an array.
    if (base == "core/setting" && rest.empty() && (method == "PATCH" || method == "PUT")) {
      auto& c = store_.records[Key(project, base)];
      Json& s = c["setting"];
      // PUT starts from an empty object, while PATCH keeps the old fields. The check also covers
      // the first PATCH, when the new entry is still null.
      if (method == "PUT" || !s.is_object()) s = Json::object();
      if (body.is_object()) {
        for (const auto& [k, v] : body.items()) s[k] = v;
      }
      // Set after the merge, so an "id" in the body cannot replace the fixed one.
      s["id"] = "setting";
      return Reply(res, 200, s);
    }
    if (base == "warning/warning") {
      // Archived warnings are a collection of their own, for example "p1|warning/warning#archive".
      // Only the exact value "true" selects it.
      bool archive = params.contains("archive") && params["archive"] == "true";
      return Crud(method, Key(project, archive ? "warning/warning#archive" : base), rest, q, body, res);
    }
    if (kFamilies.contains(base)) return Crud(method, Key(project, base), rest, q, body, res);
    if (base == "core/data" && rest.size() == 1 && (rest[0] == "latest" || rest[0] == "query")) {
      return Reply(res, 200, Json::array());
    }
    if (base == "driver/driver") {
      if (rest.size() == 1 && rest[0] == "batchRun" && method == "POST") return Reply(res, 200, Json{{"ok", true}});
      if (rest.size() == 2 && rest[1] == "command" && method == "POST") {
        return Reply(res, 200, Json{{"ok", true}, {"driverId", rest[0]}});
      }
      if (rest.size() == 3 && rest[2] == "config" && method == "GET") {
        // The resource routes only read this collection; a record is put there through
        // /__control/records. /driver/driver/d1/t1/config looks up the id "d1/t1".
        auto& c = store_.records[Key(project, "driver/config")];
        auto it = c.find(rest[0] + "/" + rest[1]);
        if (it == c.end()) return NotFound(res);
        return Reply(res, 200, it->second);
      }
      return NotFound(res);
    }
    // Kept under an empty project, so the same list is returned whatever project the request
    // names.
    if (base == "spm/project" && method == "GET") return Reply(res, 200, Query(store_.records[Key("", base)], q));
    if (base == "ds/p" && rest.size() == 1 && method == "POST") {
      // Echoes the operation name and the request body, and stores nothing.
      return Reply(res, 200, Json{{"operation", rest[0]}, {"data", body}});
    }
    NotFound(res);
  }

  // what is the undecoded path after the prefix. An empty body counts as an empty object, so the
  // defaults below apply; the body is parsed before the lock is taken.
  void Control(const httplib::Request& req, httplib::Response& res, const std::string& what) {
    Json body = req.body.empty() ? Json::object() : Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return Reply(res, 400, Json{{"error", "bad json"}});
    std::lock_guard lock(store_.mu);
    if (what == "health") return Reply(res, 200, Json{{"ok", true}});
    if (what == "tokens" && req.method == "POST") {
      // {"authorization": "Bearer t", "projects": ["p1"]}; no projects: any project
      std::string auth = body.value("authorization", "");
      if (auth.empty()) return Reply(res, 400, Json{{"error", "authorization required"}});
      // Posting the same value again adds projects to those it has and takes none away. A "*"
      // therefore stays until a reset.
      auto& set = store_.tokens[auth];
      if (body.contains("projects") && body["projects"].is_array() && !body["projects"].empty()) {
        for (const auto& p : body["projects"]) set.insert(p.get<std::string>());
      } else {
        set.insert("*");
      }
      return Reply(res, 200, Json{{"ok", true}});
    }
    if (what == "requests" && req.method == "GET") {
      // ?project=P&path=PREFIX&since=SEQ
      std::string project = req.get_param_value("project"), prefix = req.get_param_value("path");
      // Exclusive: since=5 returns requests from number 6 on. The default 0 returns all, as
      // numbering starts at 1.
      uint64_t since = req.has_param("since") ? std::stoull(req.get_param_value("since")) : 0;
      Json out = Json::array();
      for (const auto& r : store_.requests) {
        if (r["seq"].get<uint64_t>() <= since) continue;
        // Tests for the parameter's presence, so an empty "project" selects requests that had no
        // project header or an empty one.
        if (req.has_param("project") && r["project"] != project) continue;
        // Compared with the path as sent, escapes included, whereas scripts match the decoded
        // path.
        if (!prefix.empty() && !r["path"].get<std::string>().starts_with(prefix)) continue;
        out.push_back(r);
      }
      return Reply(res, 200, out);
    }
    if (what == "requests" && req.method == "DELETE") {
      store_.requests.clear();
      return Reply(res, 200, Json{{"ok", true}});
    }
    if (what == "scripts" && req.method == "POST") {
      // {"method": "GET", "path": "/ext/ext/t", "status": 500, "body": "...", "contentType": "...",
      //  "times": 1, "delayMs": 0}
      Script s;
      s.method = body.value("method", "");
      s.path = body.value("path", "");
      s.status = body.value("status", 200);
      // A string is sent as it is; any other JSON value is serialized, so {"a": 1} can be given
      // without quoting it.
      s.body = body.contains("body") && !body["body"].is_string() ? Dump(body["body"]) : body.value("body", "");
      s.content_type = body.value("contentType", "application/json");
      s.times = body.value("times", 0);
      s.delay_ms = body.value("delayMs", 0);
      s.pass_through = body.value("passThrough", false);
      s.late_answer = body.value("lateAnswer", false);
      // Handle compares this path exactly with its decoded one, which starts with '/' and has no
      // trailing slash when there are segments; "/ext/ext/t/" would not match.
      if (s.path.empty()) return Reply(res, 400, Json{{"error", "path required"}});
      // Put in front so that a new script hides older ones for the same route until it is used up:
      // a 500 with times 1 over a lasting 200 gives 500 once, then 200 again.
      store_.scripts.insert(store_.scripts.begin(), s);
      return Reply(res, 200, Json{{"ok", true}});
    }
    if (what == "scripts" && req.method == "DELETE") {
      store_.scripts.clear();
      return Reply(res, 200, Json{{"ok", true}});
    }
    if (what == "records" && req.method == "GET") {
      // ?project=P&collection=ext/ext/orders
      auto& c = store_.records[Key(req.get_param_value("project"), req.get_param_value("collection"))];
      Json out = Json::array();
      for (const auto& [id, rec] : c) out.push_back(rec);
      return Reply(res, 200, out);
    }
    if (what == "records" && req.method == "PUT") {
      // {"project": "P", "collection": "core/node", "record": {...}}
      auto& c = store_.records[Key(body.value("project", ""), body.value("collection", ""))];
      // Goes through Save like a client's POST, so missing ids are generated here too, and an
      // array stores several records.
      return Reply(res, 200, Save(c, body.value("record", Json::object())));
    }
    // Also drops tokens given on the command line, so they must be added again. The request and id
    // counters run on.
    if (what == "reset" && req.method == "POST") {
      store_.tokens.clear();
      store_.requests.clear();
      store_.scripts.clear();
      store_.records.clear();
      return Reply(res, 200, Json{{"ok", true}});
    }
    NotFound(res);
  }

  Store store_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", port_file;
  int port = 0;
  size_t record_limit = 20000;
  // Entries have the form PROJECT=AUTH. A --token value is stored with an empty project in front,
  // so one loop below handles both options.
  std::vector<std::string> tokens;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(2);
      }
      // Advances the loop's own index, so the value is not read again as an option.
      return argv[++i];
    };
    if (a == "--host")
      host = next();
    else if (a == "--port")
      port = std::stoi(next());
    else if (a == "--port-file")
      port_file = next();
    else if (a == "--token")
      tokens.push_back(std::string("=").append(next()));  // not "=" + next(): a false -Wrestrict at -O3
    else if (a == "--project-token")
      tokens.push_back(next());
    else if (a == "--record-limit")
      record_limit = std::stoull(next());
    else {
      std::cerr << "usage: " << argv[0]
                << " [--host H] [--port P] [--port-file F] [--record-limit N] [--token AUTH]..."
                   " [--project-token PROJECT=AUTH]...\n";
      return 2;
    }
  }
  Server server(record_limit);
  for (const auto& t : tokens) {
    // "PROJECT=AUTH"; an empty project stands for any
    auto eq = t.find('=');
    if (eq == std::string::npos) {
      std::cerr << "--project-token needs PROJECT=AUTH\n";
      return 2;
    }
    // Split at the first '=' only, so the value may contain more of them: "p1=Bearer ab==" gives
    // project "p1" and value "Bearer ab==".
    std::string project = t.substr(0, eq);
    server.store().tokens[t.substr(eq + 1)].insert(project.empty() ? "*" : project);
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Must come before the first thread starts, since new threads inherit the mask. A thread with
  // these signals unblocked could receive one, and its default action would end the process at
  // once.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  httplib::Server svr;
  svr.set_keep_alive_max_count(100000);
  svr.set_tcp_nodelay(true);
  server.Install(svr);
  // Port 0 lets the system choose a free port; bound then holds the real number, or a value of 0
  // or less on failure.
  int bound = port == 0 ? svr.bind_to_any_port(host) : (svr.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    std::cerr << "cannot bind " << host << ":" << port << "\n";
    return 1;
  }
  if (!port_file.empty()) {
    // Written aside and then renamed, so a reader polling the file sees either no file or the
    // complete number. The temporary stream is closed at the end of this statement, before the
    // rename.
    std::ofstream(port_file + ".tmp") << bound << "\n";
    std::rename((port_file + ".tmp").c_str(), port_file.c_str());
  }
  std::cout << "listening " << host << ":" << bound << std::endl;
  // TERM and INT stop the server: a thread waits for them (blocked in every other thread).
  std::thread stopper([&svr, set = signals] {
    int sig = 0;
    // Takes the signal in an ordinary thread, so stop() does not run inside a signal handler,
    // where few calls are allowed.
    sigwait(&set, &sig);
    svr.stop();
  });
  // Detached because the thread may still wait for a signal when main returns; destroying a
  // joinable std::thread would terminate the program.
  stopper.detach();
  // Blocks while serving; stop() makes it return, and main then ends with status 0.
  svr.listen_after_bind();
  return 0;
}
