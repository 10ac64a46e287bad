/*
 * Carries signals from the handler to ordinary code through one atomic slot and a semaphore. The
 * handler fills the slot and posts; Wait and TryTake use up a post, then empty the slot.
 */
#include "internal/app/signals.h"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

namespace tabfill::app {

namespace {

std::atomic<int> g_slot{0};  // the one entry: 0 when empty
sem_t g_ready;               // posted once per stored signal

void OnSignal(int signo) {
  int expected = 0;
  // The interrupted code may be about to read errno, which sem_post can change.
  int saved = errno;
  // Posts only if the slot was empty: with SIGTERM waiting, a SIGINT is dropped.
  if (g_slot.compare_exchange_strong(expected, signo)) sem_post(&g_ready);
  errno = saved;
}

}  // namespace

SignalQueue::SignalQueue(std::initializer_list<int> signals) {
  // The semaphore must exist before a handler is installed that may post to it.
  static bool once = [] { return sem_init(&g_ready, 0, 0) == 0; }();
  (void)once;
  for (int s : signals) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(s, &sa, nullptr);
  }
}

int SignalQueue::Wait() {
  while (true) {
    while (sem_wait(&g_ready) != 0 && errno == EINTR) {
    }
    int s = g_slot.exchange(0);
    if (s != 0) return s;
  }
}

std::optional<int> SignalQueue::TryTake() {
  if (sem_trywait(&g_ready) != 0) return std::nullopt;
  int s = g_slot.exchange(0);
  if (s == 0) return std::nullopt;
  return s;
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return "signal " + std::to_string(signo);
  }
}

}  // namespace tabfill::app
