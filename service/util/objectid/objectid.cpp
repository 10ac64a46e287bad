/*
 * Builds 12-byte identifiers from the clock, a random part and a shared counter, and turns them
 * into text. The process state is created on the first call to New and kept for later ones; after
 * that only its atomic counter changes, so concurrent callers need no lock. NewHex chains New and
 * ToHex, while IsHex looks only at length and digits.
 */
#include "service/util/objectid/objectid.h"

#include <atomic>
#include <chrono>
#include <random>

namespace service::objectid {

namespace {

struct ProcessState {
  std::array<uint8_t, 5> random{};
  std::atomic<uint32_t> counter{0};

  ProcessState() {
    std::random_device rd;
    uint64_t a = (static_cast<uint64_t>(rd()) << 32) | rd();
    for (int i = 0; i < 5; ++i) random[i] = static_cast<uint8_t>(a >> (8 * i));
    counter.store(rd() & 0xFFFFFF, std::memory_order_relaxed);
  }
};

ProcessState& State() {
  static ProcessState state;
  return state;
}

}  // namespace

Bytes New() {
  auto& st = State();
  auto secs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // fetch_add hands concurrent callers different counts, and the mask keeps the low 24 bits, so
  // 0xFFFFFF is followed by 0. Relaxed order is enough because no other data is published through
  // the counter.
  uint32_t n = st.counter.fetch_add(1, std::memory_order_relaxed) & 0xFFFFFF;
  Bytes id;
  id[0] = static_cast<uint8_t>(secs >> 24);
  id[1] = static_cast<uint8_t>(secs >> 16);
  id[2] = static_cast<uint8_t>(secs >> 8);
  id[3] = static_cast<uint8_t>(secs);
  for (int i = 0; i < 5; ++i) id[4 + i] = st.random[i];
  id[9] = static_cast<uint8_t>(n >> 16);
  id[10] = static_cast<uint8_t>(n >> 8);
  id[11] = static_cast<uint8_t>(n);
  return id;
}

std::string ToHex(const Bytes& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(24, '0');
  for (size_t i = 0; i < id.size(); ++i) {
    out[2 * i] = kHex[id[i] >> 4];
    out[2 * i + 1] = kHex[id[i] & 0xF];
  }
  return out;
}

std::string NewHex() { return ToHex(New()); }

bool IsHex(std::string_view text) {
  if (text.size() != 24) return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

}  // namespace service::objectid
