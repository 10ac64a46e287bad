/*
 * Serves one HTTP request per connection from a single thread that handles every accepted socket,
 * so connection state needs no lock. Loop polls; a connection goes from Read through Dispatch to
 * the handler, and its answer comes back through the mailbox, which other threads may fill, to
 * TakeAnswers, Answer, Write and Close. Close only marks a connection, and Loop erases it at the
 * end of the pass, so pointers to it stay valid until then. Start prepares the sockets before it
 * launches the thread, and Stop joins the thread before it closes the descriptors that Loop polls.
 */
#include "service/metrics/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "service/util/formatx/sprintf.h"
#include "service/util/thread/thread.h"

namespace service::metrics {

using Clock = std::chrono::steady_clock;

// Answers on their way from handlers to the listener's thread.
struct ListenerMailbox {
  std::mutex mu;
  bool closed = false;  // the listener has stopped: answers are dropped
  int wake_fd = -1;     // eventfd, written under mu while open
  // Keyed by connection id, not descriptor: the system reuses descriptor numbers, so a late answer
  // could otherwise reach a newer client.
  std::vector<std::pair<uint64_t, http::Response>> answers;
};

// Shared by the connection and every copy of its Reply. It holds the mailbox by shared_ptr, so a
// handler may still call Send after the Listener is destroyed.
struct Reply::Slot {
  std::shared_ptr<ListenerMailbox> mailbox;
  uint64_t id = 0;
  std::atomic<bool> sent{false};
  std::atomic<bool> abandoned{false};
};

void Reply::Send(http::Response response) const {
  // The exchange lets exactly one caller through, even when several threads send at the same time.
  if (!slot_ || slot_->sent.exchange(true)) return;
  ListenerMailbox& m = *slot_->mailbox;
  std::lock_guard lk(m.mu);
  // Checked under the same lock that Stop takes to close wake_fd, so the write below cannot hit a
  // closed or reused descriptor.
  if (m.closed) return;
  m.answers.emplace_back(slot_->id, std::move(response));
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(m.wake_fd, &one, sizeof one);
}

bool Reply::Abandoned() const { return !slot_ || slot_->abandoned.load(); }

namespace {

// Moves forward only: kReading until the head is complete, kWaiting while the handler works,
// kWriting once an answer is formatted. A bad or oversized head, or an early shed answer, reaches
// kWriting without the handler's reply.
enum class Phase { kReading, kWaiting, kWriting };

struct Conn {
  int fd = -1;  // -1 once closed
  uint64_t id = 0;
  Phase phase = Phase::kReading;
  Clock::time_point accepted;
  // First the limit for the head, then replaced once by the limit for the response; Loop closes
  // the connection when it passes.
  Clock::time_point deadline;
  bool shed = false;  // waiting on the handler for options.shed_path
  std::string in;     // the head read so far
  std::string out;
  // Bytes of `out` the socket has taken so far; Write resumes from here.
  std::size_t sent = 0;
  bool head_only = false;
  std::shared_ptr<Reply::Slot> slot;  // while waiting for the handler's answer
};

std::string ErrnoText(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

struct Listener::Impl {
  ListenerOptions options;
  int listen_fd = -1;
  int port = 0;
  bool loopback = false;
  std::shared_ptr<ListenerMailbox> mailbox = std::make_shared<ListenerMailbox>();
  std::atomic<bool> stopping{false};
  std::thread thread;

  // The thread's own.
  std::vector<std::unique_ptr<Conn>> conns;  // in accept order: the oldest first
  // Connections with an open descriptor. It can be below conns.size(), since closed entries stay
  // in `conns` until the end of the pass.
  std::size_t live = 0;
  uint64_t next_id = 1;
  Clock::time_point accept_paused_until{};
  // Accepted at the bound with no room yet: admitted as soon as there is (not read meanwhile).
  int held_fd = -1;
  Clock::time_point held_since{};

  // Closes what is left when Start fails halfway. After Stop the descriptors are already -1, so
  // nothing is closed twice. It does not join the thread; Stop must have done so.
  ~Impl() {
    if (held_fd >= 0) ::close(held_fd);
    if (listen_fd >= 0) ::close(listen_fd);
    if (mailbox->wake_fd >= 0) ::close(mailbox->wake_fd);
  }

  void Loop();
  void Accept(Clock::time_point now);
  void Admit(int fd, Clock::time_point accepted, Clock::time_point now);
  // Admits the held connection when there is room or room can be made.
  void AdmitHeld(Clock::time_point now);
  bool MakeRoom(Clock::time_point now);
  // When a connection still reading turns old enough to be closed for room (max: none is reading).
  Clock::time_point NextEvictable() const;
  void Read(Conn& c, Clock::time_point now);
  void Dispatch(Conn& c, std::size_t head_end, Clock::time_point now);
  void Answer(Conn& c, const http::Response& r);
  void Write(Conn& c);
  void TakeAnswers();
  void Close(Conn& c);
};

void Listener::Impl::Loop() {
  util::SetCurrentThreadName(options.thread_name);
  std::vector<pollfd> fds;
  std::vector<Conn*> polled;
  while (!stopping.load()) {
    auto now = Clock::now();
    // While a connection is held, or after a failed accept, the listening socket is left out of
    // the poll; it would stay readable and turn the loop into a spin.
    bool accepting = now >= accept_paused_until && held_fd < 0;
    fds.clear();
    polled.clear();
    fds.push_back({mailbox->wake_fd, POLLIN, 0});
    fds.push_back({accepting ? listen_fd : -1, POLLIN, 0});  // poll skips a negative descriptor
    auto next = now >= accept_paused_until ? Clock::time_point::max() : accept_paused_until;
    // A held connection is in neither `conns` nor the poll set, so its two wake-up times are added
    // by hand: when a reader becomes old enough to close, and when it has itself waited too long.
    if (held_fd >= 0) next = std::min({next, NextEvictable(), held_since + options.request_timeout});
    for (auto& c : conns) {
      // A waiting connection asks for no events, but poll reports POLLERR and POLLHUP anyway,
      // which is how a vanished client is noticed before the answer.
      short events = c->phase == Phase::kReading   ? static_cast<short>(POLLIN)
                     : c->phase == Phase::kWriting ? static_cast<short>(POLLOUT)
                                                   : static_cast<short>(0);
      fds.push_back({c->fd, events, 0});
      polled.push_back(c.get());
      next = std::min(next, c->deadline);
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      // Rounded up: with 0.4 ms left, truncation would give a timeout of 0 and poll would return
      // again and again until the deadline. The clamp keeps the value within int and turns a
      // deadline already past into 0.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      timeout = static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 60000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    now = Clock::now();
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      // One read resets the eventfd counter however many sends added to it, so a burst of answers
      // costs one wake-up.
      [[maybe_unused]] auto n = ::read(mailbox->wake_fd, &count, sizeof count);
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      Conn& c = *polled[i];
      // Entries 0 and 1 are the eventfd and the listening socket, so polled[i] belongs to fds[i +
      // 2].
      short revents = fds[i + 2].revents;
      if (revents == 0 || c.fd < 0) continue;
      if (c.phase == Phase::kReading) {
        Read(c, now);
      } else if (c.phase == Phase::kWriting) {
        Write(c);
      } else if (revents & (POLLERR | POLLHUP)) {
        Close(c);
      }
    }
    // After the connections above, so that those just closed already count as room, and because
    // new ones have no entry in `polled`.
    if (fds[1].revents & POLLIN) Accept(now);
    TakeAnswers();
    // After TakeAnswers, so an answer that is already in the mailbox gets a chance to be written
    // before its deadline closes the connection.
    for (auto& c : conns) {
      if (c->fd >= 0 && now >= c->deadline) Close(*c);
    }
    // The only place in a pass where entries are removed; earlier, `polled` and the range loops
    // still point into `conns`.
    std::erase_if(conns, [](const std::unique_ptr<Conn>& c) { return c->fd < 0; });
    if (held_fd >= 0) AdmitHeld(now);
  }
  if (held_fd >= 0) ::close(held_fd);
  held_fd = -1;
  for (auto& c : conns) {
    if (c->fd >= 0) Close(*c);
  }
  conns.clear();
}

void Listener::Impl::Accept(Clock::time_point now) {
  // At most 32 per pass, so a flood of new clients cannot starve the open ones; poll reports the
  // rest again at once.
  for (int i = 0; i < 32 && held_fd < 0; ++i) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: the pending connections wait instead of spinning the loop.
      if (errno != EAGAIN && errno != EWOULDBLOCK) accept_paused_until = now + std::chrono::milliseconds(100);
      return;
    }
    if (live >= options.max_connections && !MakeRoom(now)) {
      // Every connection is young or past its head: this one waits for room, the rest in the backlog.
      held_fd = fd;
      held_since = now;
      return;
    }
    Admit(fd, now, now);
  }
}

// `accepted` may lie before `now` for a connection that was held: held for 500 ms with a
// request_timeout of 2000 ms, it has 1500 ms left to send its head.
void Listener::Impl::Admit(int fd, Clock::time_point accepted, Clock::time_point now) {
  auto c = std::make_unique<Conn>();
  c->fd = fd;
  c->id = next_id++;
  c->accepted = accepted;
  c->deadline = accepted + options.request_timeout;
  // Taken before the move. The Conn lives on the heap, so the reference survives both the move and
  // any growth of the vector.
  Conn& added = *c;
  conns.push_back(std::move(c));
  ++live;
  Read(added, now);  // the request often arrives with the connection
}

void Listener::Impl::AdmitHeld(Clock::time_point now) {
  if (now >= held_since + options.request_timeout) {
    ::close(held_fd);
    held_fd = -1;
    return;
  }
  if (live >= options.max_connections && !MakeRoom(now)) return;
  const int fd = held_fd;
  // Cleared before Admit, which hands the descriptor to a Conn; otherwise two owners would close
  // it.
  held_fd = -1;
  Admit(fd, held_since, now);
}

Clock::time_point Listener::Impl::NextEvictable() const {
  for (const auto& c : conns) {
    // The first reader found is the oldest, as `conns` is in accept order, so no later one can
    // become evictable sooner.
    if (c->fd >= 0 && c->phase == Phase::kReading) return c->accepted + options.min_age;  // the oldest reading
  }
  return Clock::time_point::max();
}

// Closes the oldest connection still sending its head, if it is old enough; else answers the oldest
// request on the shed path early. False: no room can be made now.
bool Listener::Impl::MakeRoom(Clock::time_point now) {
  for (auto& c : conns) {
    if (c->fd < 0 || c->phase != Phase::kReading) continue;
    if (now - c->accepted < options.min_age) break;  // in accept order: the rest are younger
    Close(*c);
    return true;
  }
  for (auto& c : conns) {
    if (c->fd < 0 || c->phase != Phase::kWaiting || !c->shed) continue;
    // Runs on the listener's thread. The phase leaves kWaiting here, so the handler's own answer,
    // if it comes later, is dropped by TakeAnswers.
    Answer(*c,
           options.shed_answer ? options.shed_answer() : http::Response{.status = 503, .content_type = {}, .body = {}});
    return c->fd < 0;  // written and closed at once, else room once it is
  }
  return false;
}

// Reads until the socket is empty, the head is complete or too long, or the client closes. It may
// close `c`, so callers must check fd before they use the socket afterwards.
void Listener::Impl::Read(Conn& c, Clock::time_point now) {
  char buf[4096];
  while (c.fd >= 0 && c.phase == Phase::kReading) {
    // One byte past the bound is enough to prove a head too long. With 8192 the reads ask for at
    // most 4096, 4096 and 1 bytes, and 8193 stored bytes mean 431. `room` cannot reach 0, because
    // a longer head has already left kReading.
    std::size_t room = options.max_head_bytes + 1 - c.in.size();  // the head so far is within the bound
    ssize_t n = ::recv(c.fd, buf, std::min(sizeof buf, room), 0);
    if (n > 0) {
      // Only new bytes and the last three old ones are searched, so a head that arrives byte by
      // byte is not rescanned from the start. With 10 bytes stored the search begins at 7, and
      // `end` is shifted back by 7.
      std::size_t from = c.in.size() > 3 ? c.in.size() - 3 : 0;  // a blank line may straddle the old end
      c.in.append(buf, static_cast<std::size_t>(n));
      std::size_t end = http::HeadEnd(std::string_view(c.in).substr(from));
      if (end != std::string_view::npos) end += from;
      if (end != std::string_view::npos && end <= options.max_head_bytes) {
        Dispatch(c, end, now);
      } else if (c.in.size() > options.max_head_bytes) {
        // Dispatch is skipped on this path, so the response deadline has to be set here.
        c.deadline = now + options.response_timeout;
        Answer(c, http::Response{.status = 431, .content_type = {}, .body = {}});
      }
    } else if (n == 0) {
      Close(c);
    } else if (errno != EINTR) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) Close(c);
      return;
    }
  }
}

void Listener::Impl::Dispatch(Conn& c, std::size_t head_end, Clock::time_point now) {
  c.phase = Phase::kWaiting;
  c.deadline = now + options.response_timeout;
  auto request = http::ParseHead(std::string_view(c.in).substr(0, head_end));
  // Frees the buffer while the handler works, which clear() need not do. ParseHead's result holds
  // its own strings, so nothing refers to `in` any more.
  std::string().swap(c.in);
  if (!request) {
    Answer(c, http::Response{.status = 400, .content_type = {}, .body = {}});
    return;
  }
  c.head_only = request->method == "HEAD";
  c.shed = !options.shed_path.empty() && request->path == options.shed_path;
  c.slot = std::make_shared<Reply::Slot>();
  c.slot->mailbox = mailbox;
  c.slot->id = c.id;
  // The handler gets a copy; this one stays for the catch below.
  Reply reply(c.slot);
  try {
    options.handler(*request, reply);
  } catch (...) {
    // Does nothing if the handler had already sent an answer before it threw. Like any answer it
    // goes through the mailbox, and the eventfd wakes the loop if TakeAnswers has already run in
    // this pass.
    reply.Send(http::Response{.status = 500, .content_type = {}, .body = {}});
  }
}

// Starts the response and tries to send it at once, so `c` may be closed on return. The deadline
// is left as the caller set it.
void Listener::Impl::Answer(Conn& c, const http::Response& r) {
  c.phase = Phase::kWriting;
  c.slot.reset();
  c.out = http::Format(r, c.head_only);
  c.sent = 0;
  Write(c);
}

void Listener::Impl::Write(Conn& c) {
  while (c.sent < c.out.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by default
    // end the process.
    ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n > 0) {
      c.sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) Close(c);
      return;  // the rest when the socket takes more
    }
  }
  // All sent: end our side, take what the client sent beyond its head (unread data would make the close
  // a reset that can cost the client the answer), and close.
  ::shutdown(c.fd, SHUT_WR);
  char buf[4096];
  // Bounded to 16 reads, 64 KiB in all, so a client that keeps sending cannot hold the thread; the
  // socket is non-blocking, so an empty one ends the loop.
  for (int i = 0; i < 16 && ::recv(c.fd, buf, sizeof buf, 0) > 0; ++i) {
  }
  Close(c);
}

void Listener::Impl::TakeAnswers() {
  std::vector<std::pair<uint64_t, http::Response>> answers;
  {
    std::lock_guard lk(mailbox->mu);
    // Swapped out under the lock and written after it, so handlers calling Send never wait for
    // socket work.
    answers.swap(mailbox->answers);
  }
  for (auto& [id, response] : answers) {
    auto it = std::find_if(conns.begin(), conns.end(), [id = id](const auto& c) { return c->id == id; });
    // The connection may have timed out, hung up or been shed since; its answer is then dropped.
    if (it != conns.end() && (*it)->fd >= 0 && (*it)->phase == Phase::kWaiting) Answer(**it, response);
  }
}

// Requires an open descriptor, since `live` is lowered on each call. A slot still present means
// the handler has not been answered for, so its Reply is told that no one is listening.
void Listener::Impl::Close(Conn& c) {
  if (c.slot) c.slot->abandoned.store(true);
  c.slot.reset();
  ::close(c.fd);
  c.fd = -1;
  --live;
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() { Stop(); }

int Listener::Port() const { return impl_->port; }

bool Listener::Loopback() const { return impl_->loopback; }

// Must not be called from the handler, which runs on the thread joined here. Once that thread is
// joined, joinable() is false and a second call returns at the top.
void Listener::Stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->stopping.store(true);
  uint64_t one = 1;
  // Wakes a poll that might otherwise sleep for up to 60 seconds before it sees `stopping`.
  [[maybe_unused]] auto n = ::write(impl_->mailbox->wake_fd, &one, sizeof one);
  impl_->thread.join();
  ::close(impl_->listen_fd);
  impl_->listen_fd = -1;
  std::lock_guard lk(impl_->mailbox->mu);
  impl_->mailbox->closed = true;
  ::close(impl_->mailbox->wake_fd);
  impl_->mailbox->wake_fd = -1;
}

errors::Result<std::unique_ptr<Listener>> Listener::Start(ListenerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  const ListenerOptions& o = impl->options;
  // With 0 no connection could ever be admitted, so at least one is allowed.
  impl->options.max_connections = std::max<std::size_t>(o.max_connections, 1);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(o.port);
  if (int rc = ::getaddrinfo(o.host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return errors::Fail(formatx::Sprintf("resolve %q: %s", o.host, ::gai_strerror(rc)));
  }
  std::string why = "no address";
  // Takes the first address that can be bound and listened on; when none can, `why` keeps the last
  // error.
  for (addrinfo* a = found; a != nullptr && impl->listen_fd < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = ErrnoText(errno);
      continue;
    }
    int yes = 1, no = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Lets a socket bound to "::" take IPv4 clients as well, whatever the system default is.
    if (a->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      why = ErrnoText(errno);
      ::close(fd);
      continue;
    }
    impl->listen_fd = fd;
  }
  ::freeaddrinfo(found);
  if (impl->listen_fd < 0) return errors::Fail(why);

  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  char host[NI_MAXHOST] = {0}, port[NI_MAXSERV] = {0};
  // Reads the address back from the socket, because with port 0 the kernel chose the number and
  // `host` may have been a name.
  if (::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0 ||
      ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return errors::Fail(formatx::Sprintf("read the bound address: %s", ErrnoText(errno)));
  }
  impl->port = std::atoi(port);
  impl->loopback = IsLoopbackAddress(host);

  impl->mailbox->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->mailbox->wake_fd < 0) return errors::Fail(formatx::Sprintf("eventfd: %s", ErrnoText(errno)));
  // The thread keeps a plain pointer. Moving the unique_ptr into the Listener does not move the
  // Impl, and ~Listener joins the thread before the Impl goes.
  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] { raw->Loop(); });
  } catch (const std::system_error& e) {
    return errors::Fail(formatx::Sprintf("start the listener thread: %s", e.what()));
  }
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

bool IsLoopbackAddress(const std::string& numeric) {
  in_addr v4{};
  if (::inet_pton(AF_INET, numeric.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, numeric.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace service::metrics
