/*
 * Points descriptors 1 and 2 at /dev/null and restores the saved duplicates on destruction, which
 * also covers output that bypasses the C++ streams.
 */
#include "bench/common/quiet_output.h"

#include <fcntl.h>
#include <unistd.h>

namespace tabfill::bench {

QuietOutput::QuietOutput() : saved_out_(::dup(1)), saved_err_(::dup(2)) {
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);
  ::dup2(devnull, 2);
  ::close(devnull);
}

QuietOutput::~QuietOutput() {
  ::dup2(saved_out_, 1);
  ::dup2(saved_err_, 2);
  ::close(saved_out_);
  ::close(saved_err_);
}

}  // namespace tabfill::bench
