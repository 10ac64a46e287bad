// Sends this process's standard output and error to /dev/null while it lives, so that a benchmark
// measures the diagnostic lines being written without flooding the terminal.
#pragma once

namespace tabfill::bench {

class QuietOutput {
 public:
  QuietOutput();
  ~QuietOutput();
  QuietOutput(const QuietOutput&) = delete;
  QuietOutput& operator=(const QuietOutput&) = delete;

 private:
  int saved_out_, saved_err_;
};

}  // namespace tabfill::bench
