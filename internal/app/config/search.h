#pragma once
// File search: where the configuration file is looked for, and under which name and format.
#include <optional>
#include <string>
#include <vector>

namespace tabfill::config::detail {

// The state of the search across the paths given: each path sets the name and format when it has them
// and adds its folder; the folders searched are all those added so far, in order.
struct Search {
  std::string name = "config";
  std::string format = "env";
  std::vector<std::string> dirs;  // absolute and clean, without repeats

  void AddDir(const std::string& d);
  // The first file "<dir>/<name>.<ext>" (known extensions in order) or "<dir>/<name>" found.
  std::optional<std::string> Find() const;
  // The folders as "[a b c]", for the not-found message.
  std::string DirList() const;
};

}  // namespace tabfill::config::detail
