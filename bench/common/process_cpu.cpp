/*
 * Reads this process's usage through getrusage and that of other processes from /proc. A port
 * becomes a pid in two steps: the kernel's TCP tables give the inode of the listening socket, then
 * the descriptor links of the running processes are searched for that inode. PeerCpu does this
 * costly search once, in its constructor, and afterwards only rereads the stat file of the pid it
 * found.
 */
#include "bench/common/process_cpu.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tabfill::bench {
namespace {

// The socket inode of a listener on `port` in one of /proc/net/tcp{,6}, or 0.
unsigned long ListeningInode(const char* table, int port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    const auto colon = local.rfind(':');
    if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
    // The table holds ports in hexadecimal: 8080 appears as 1F90.
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) return inode;
  }
  return 0;
}

}  // namespace

OwnUsage ReadOwnUsage() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return {.user_ms = ms(ru.ru_utime),
          .sys_ms = ms(ru.ru_stime),
          .switches = static_cast<double>(ru.ru_nvcsw) + static_cast<double>(ru.ru_nivcsw)};
}

double OwnCpuMs() {
  const OwnUsage usage = ReadOwnUsage();
  return usage.user_ms + usage.sys_ms;
}

int PidListeningOn(int port) {
  unsigned long inode = ListeningInode("/proc/net/tcp", port);
  if (inode == 0) inode = ListeningInode("/proc/net/tcp6", port);
  if (inode == 0) return -1;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  int found = -1;
  while (dirent* p = ::readdir(proc)) {
    const int pid = std::atoi(p->d_name);
    if (pid <= 0) continue;
    const std::string fd_dir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    // A process whose descriptors this user may not list is skipped, so its port gives -1.
    if (fds == nullptr) continue;
    while (dirent* f = ::readdir(fds)) {
      char target[64];
      const std::string link = fd_dir + "/" + f->d_name;
      // readlink writes no terminating zero, so the comparison below uses the returned length.
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == wanted) {
        found = pid;
        break;
      }
    }
    ::closedir(fds);
    if (found > 0) break;
  }
  ::closedir(proc);
  return found;
}

double ProcessCpuMs(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');
  // The process name may itself contain spaces or parentheses, so fields are counted from the last
  // ')'.
  if (name_end == std::string::npos) return -1;
  // After the name: state (field 3) ... utime (14), stime (15).
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  double utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  // At 100 ticks per second, 250 user and 50 system ticks make 3000 ms.
  return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double PeerCpu::Ms() {
  if (!Found()) return 0;
  const double now = ProcessCpuMs(pid_);
  // A failed read returns -1 and leaves the last value standing, so a peer that exits does not
  // pull a later difference below zero.
  if (now >= 0) last_ = now;
  return last_;
}

}  // namespace tabfill::bench
