#include "relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <stdexcept>
#include <vector>

namespace tabfill::testing {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

void Tune(int fd) {
  // Without TCP_NODELAY the kernel could hold small chunks back, adding to the delay the relay
  // means to set.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{2, 0};  // a peer that stops reading cannot hold a pump forever
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Loops because send may take only part of the data. False means an error or a send timeout,
// possibly after some bytes went out; MSG_NOSIGNAL turns a broken connection into an error instead
// of a process-killing SIGPIPE.
bool WriteAll(int fd, const std::vector<char>& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Copies `from` to `to`, each chunk sent `delay` after it was read, or after `not_before` when that
// is later. An orderly end is passed on as a half close once the chunks before it are out; an error
// closes both sockets.
void Pump(int from, int to, std::chrono::milliseconds delay, Clock::time_point not_before,
          const std::atomic<bool>& stop, const std::atomic<bool>& hole) {
  struct Chunk {
    Clock::time_point due;
    std::vector<char> data;
  };
  std::deque<Chunk> pending;
  bool eof = false;
  std::vector<char> buf(64 * 1024);
  while (!stop.load()) {
    int wait_ms = 50;
    if (!pending.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pending.front().due - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, 50));
    }
    if (!eof) {
      pollfd p{from, POLLIN, 0};
      int r = ::poll(&p, 1, wait_ms);
      if (r > 0) {
        ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
        if (n > 0 && hole.load()) {
          pending.clear();  // swallowed: nothing reaches the other side, nothing is closed
        } else if (n > 0) {
          pending.push_back(
              {std::max(Clock::now(), not_before) + delay, std::vector<char>(buf.begin(), buf.begin() + n)});
        } else if (n == 0) {
          eof = true;
        } else if (errno != EINTR && errno != EAGAIN) {
          break;
        }
      }
    } else if (wait_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));  // until the next held chunk is due
    }
    if (hole.load()) pending.clear();
    while (!pending.empty() && pending.front().due <= Clock::now()) {
      if (!WriteAll(to, pending.front().data)) {
        ::shutdown(from, SHUT_RDWR);
        ::shutdown(to, SHUT_RDWR);
        return;
      }
      pending.pop_front();
    }
    if (eof && pending.empty() && !hole.load()) {
      ::shutdown(to, SHUT_WR);
      return;
    }
  }
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

}  // namespace

struct DelayRelay::Link {
  int client = -1;
  int upstream = -1;
  std::atomic<bool> hole{false};
  std::thread up, down;
  // Joins before closing, as the pumps still use both descriptors and a closed number could be
  // reused by another socket.
  ~Link() {
    if (up.joinable()) up.join();
    if (down.joinable()) down.join();
    if (client >= 0) ::close(client);
    if (upstream >= 0) ::close(upstream);
  }
};

DelayRelay::DelayRelay(int target_port, std::chrono::milliseconds delay) : target_port_(target_port), delay_(delay) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel pick a free one, read back below with getsockname.
  sockaddr_in addr = Loopback(0);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("relay cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

DelayRelay::~DelayRelay() {
  // Must come first: the acceptor and the pumps leave their loops only on this flag or when a
  // connection ends. Once the acceptor is joined, nothing adds to the list.
  stop_ = true;
  acceptor_.join();
  ::close(listen_fd_);
  std::lock_guard lk(mu_);
  links_.clear();  // joins every pump, then closes its sockets
}

void DelayRelay::BlackHoleOpenLinks() {
  std::lock_guard lk(mu_);
  for (auto& l : links_) l->hole = true;
}

void DelayRelay::AcceptLoop() {
  while (!stop_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target = Loopback(target_port_);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      // Nothing behind the relay: the client sees its connection closed.
      ::close(upstream);
      ::close(client);
      continue;
    }
    ++connections_;
    Tune(client);
    Tune(upstream);
    auto link = std::make_unique<Link>();
    link->client = client;
    link->upstream = upstream;
    // Across a real link the client's first bytes leave only after the TCP handshake's round trip.
    auto opened = Clock::now() + 2 * delay_;
    // The pointer stays valid after the move into the list, since only the unique_ptr moves, not
    // the Link whose flag the pumps read.
    Link* l = link.get();
    link->up =
        std::thread([this, client, upstream, opened, l] { Pump(client, upstream, delay_, opened, stop_, l->hole); });
    link->down = std::thread(
        [this, client, upstream, l] { Pump(upstream, client, delay_, Clock::time_point(), stop_, l->hole); });
    std::lock_guard lk(mu_);
    links_.push_back(std::move(link));
  }
}

}  // namespace tabfill::testing
