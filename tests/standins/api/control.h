#pragma once
// Tests' side of the platform API stand-in: start one of its own, and drive its control interface
// (tokens, recorded requests, scripted answers, stored records).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace tabfill::testing::apistandin {

using service::Document;
using service::errors::Result;
using service::errors::Status;

// A stand-in process on a free loopback port, stopped (TERM, then KILL) when destroyed.
class Process {
 public:
  static Result<std::unique_ptr<Process>> Start(std::vector<std::string> args = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const std::string& Addr() const { return addr_; }  // "127.0.0.1:PORT"
  void Stop();

 private:
  Process() = default;
  int pid_ = -1;
  std::string addr_, dir_;
};

class Control {
 public:
  explicit Control(std::string addr) : addr_(std::move(addr)) {}

  // Accepts an Authorization value for these projects (none: any project).
  Status AddToken(const std::string& authorization, const std::vector<std::string>& projects = {});
  // Recorded requests (method, path as sent, decodedPath, rawQuery, query, headers, project, body,
  // seq), optionally only those of one project header value and/or under a path prefix.
  Result<std::vector<Document>> Requests(const std::optional<std::string>& project = std::nullopt,
                                         const std::string& path_prefix = "");
  Status ClearRequests();
  // {"method","path","status","body","contentType","times","delayMs"}; "path" is the decoded path.
  Status Script(const Document& script);
  Status ClearScripts();
  // Stored records of a collection ("ext/ext/<worksheet>", "core/node", ...) of a project.
  Result<std::vector<Document>> Records(const std::string& project, const std::string& collection);
  Result<Document> PutRecord(const std::string& project, const std::string& collection, const Document& record);

 private:
  Result<Document> Call(const std::string& method, const std::string& path, const std::string& body);
  std::string addr_;
};

}  // namespace tabfill::testing::apistandin
