// Argument encoding, command shapes, typed replies, pipelines and the constructor choosing the
// deployment.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "service/init/redisdb/client.h"
#include "service/init/redisdb/redis_client.h"
#include "service/init/redisdb/redis_cluster.h"
#include "service/logger/logger.h"
#include "service/util/ascii/ascii.h"

namespace service::redisdb {

// Takes a copy of the map and keeps it behind a pointer to const, so later changes to the caller's
// map do not show, and copies of this Value share one map.
Value::Value(const ValueMap& m) : v_(std::make_shared<const ValueMap>(m)) {}

// Writes the time in UTC as date, "T", clock and "Z", with a fraction only when there is one: half
// a second after the epoch is "1970-01-01T00:00:00.5Z".
std::string FormatTime(Time t) {
  using namespace std::chrono;
  // Rounds down, not toward zero, so the remainder is not negative for times before 1970: a
  // quarter second before the epoch gives second -1 and a remainder of 750000000, written
  // "1969-12-31T23:59:59.75Z".
  auto secs = floor<seconds>(t);
  auto nanos = (t - secs).count();
  std::time_t tt = system_clock::to_time_t(system_clock::time_point(secs));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // The padding to nine digits keeps the leading zeros that give the fraction its size: 5000000
    // becomes "005000000" and is trimmed to "005". The trimming loop stops because a nonzero
    // remainder has a nonzero digit.
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

namespace {

std::string FormatDouble(double d) {
  // The shortest digits that read back the same value, written in plain decimal, never with an
  // exponent: 1e6 is "1000000", 1e-7 is "0.0000001", 1e21 is "1" and 21 zeros.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  // Has to return before the exponent is looked for, as these texts do not have the
  // digits-and-exponent form that the code below takes apart.
  if (!std::isfinite(d)) return std::string(buf, r.ptr);  // "nan", "inf", "-inf"
  std::string_view sci(buf, r.ptr - buf);                 // [-]d[.ddd]e(+|-)xx
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // The exponent is copied into a string because atoi needs a terminated text; it takes the sign
  // too, so "+06" is 6 and "-07" is -7.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // Places the point in three ways. 1e-7 has digits "1" and point -6: "0.", six zeros, "1". 1e6
  // has digits "1" and point 7: "1" and six zeros. 1234.5 is "1.2345e+03", digits "12345" and
  // point 4, so it is cut into "1234" and "5". Zero gives digits "0" and point 1, thus "0".
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, point);
    out += '.';
    out += digits.substr(point);
  }
  return out;
}

constexpr std::string_view kMapMisplaced = "redis: can't marshal a map here (only as the single item of HSet/HMSet)";

}  // namespace

// Turns the held alternative into the text of exactly one argument. Maps fail here because they
// stand for several arguments; cmd::HSet unpacks a lone map itself and does not call this for the
// map as a whole.
Result<std::string> Value::Encode() const {
  struct V {
    Result<std::string> operator()(const std::string& s) const { return s; }
    Result<std::string> operator()(int64_t i) const { return std::to_string(i); }
    Result<std::string> operator()(uint64_t u) const { return std::to_string(u); }
    Result<std::string> operator()(double d) const { return FormatDouble(d); }
    Result<std::string> operator()(bool b) const { return std::string(b ? "1" : "0"); }
    Result<std::string> operator()(Time t) const { return FormatTime(t); }
    Result<std::string> operator()(const StringMap&) const { return errors::Fail(std::string(kMapMisplaced)); }
    Result<std::string> operator()(const std::shared_ptr<const ValueMap>&) const {
      return errors::Fail(std::string(kMapMisplaced));
    }
    Result<std::string> operator()(const Document&) const {
      return errors::Fail("redis: can't marshal a document (unsupported argument type)");
    }
  };
  return std::visit(V{}, v_);
}

// ---- command shapes ----

namespace cmd {
namespace {

Args Make(std::string_view name, std::string_view key) { return Args{std::string(name), std::string(key)}; }

// Adds the expiry words of SET: 2 s gives "EX 2", 1500 ms gives "PX 1500", and exactly -1 ns gives
// "KEEPTTL". Zero and the other negative durations add nothing, so the key is set without an
// expiry.
void AppendExpiration(Args& a, std::chrono::nanoseconds exp) {
  using namespace std::chrono;
  if (exp > nanoseconds::zero()) {
    if (exp % seconds(1) == nanoseconds::zero()) {
      a.push_back("EX");
      a.push_back(std::to_string(duration_cast<seconds>(exp).count()));
    } else {
      a.push_back("PX");
      auto ms = duration_cast<milliseconds>(exp).count();
      // Part milliseconds are cut off, so 300 µs would become 0, which the server refuses as an
      // expiry; it is raised to 1 instead.
      a.push_back(std::to_string(ms < 1 ? 1 : ms));  // the store counts whole milliseconds
    }
  } else if (exp == nanoseconds(-1)) {
    a.push_back("KEEPTTL");
  }
}

// Appends one encoded argument. On failure the command is left as it was and the encoding error
// goes back to the builder, which gives up the command.
Status AppendValue(Args& a, const Value& v) {
  auto s = v.Encode();
  if (!s) return errors::Fail(s.error());
  a.push_back(std::move(*s));
  return {};
}

}  // namespace

Args Get(std::string_view key) { return Make("GET", key); }
Args HGet(std::string_view key, std::string_view field) {
  Args a = Make("HGET", key);
  a.emplace_back(field);
  return a;
}
Args HMGet(std::string_view key, const std::vector<std::string>& fields) {
  Args a = Make("HMGET", key);
  a.insert(a.end(), fields.begin(), fields.end());
  return a;
}
// Puts the name before the keys, for commands that take just a list of keys. An empty list is not
// refused here: it gives the bare name, and the server decides what to answer.
Args KeysCommand(std::string_view name, std::span<const std::string> keys) {
  Args a{std::string(name)};
  a.insert(a.end(), keys.begin(), keys.end());
  return a;
}
Args HDel(std::string_view key, const std::vector<std::string>& fields) {
  Args a = Make("HDEL", key);
  a.insert(a.end(), fields.begin(), fields.end());
  return a;
}
Result<Args> Set(std::string_view key, const Value& value, std::chrono::nanoseconds expiration) {
  Args a = Make("SET", key);
  if (auto s = AppendValue(a, value); !s) return errors::Fail(s.error());
  AppendExpiration(a, expiration);
  return a;
}
// Builds both HSET and HMSET, as the name is passed in. A single map is spread into field and
// value pairs; otherwise the values are appended in the order given, so the caller alternates
// field and value. The list's length is not checked here, and a map among several values fails in
// Encode.
Result<Args> HSet(std::string_view name, std::string_view key, const std::vector<Value>& values) {
  Args a = Make(name, key);
  if (values.size() == 1 && values[0].IsMap()) {
    const auto& st = values[0].storage();
    if (const auto* sm = std::get_if<StringMap>(&st)) {
      for (const auto& [f, v] : *sm) {
        a.push_back(f);
        a.push_back(v);
      }
    } else {
      // Relies on IsMap being true just for the two map alternatives, as std::get throws on
      // another one. A map nested as a value inside this map is turned down by AppendValue.
      for (const auto& [f, v] : *std::get<std::shared_ptr<const ValueMap>>(st)) {
        a.push_back(f);
        if (auto s = AppendValue(a, v); !s) return errors::Fail(s.error());
      }
    }
    return a;
  }
  for (const auto& v : values) {
    if (auto s = AppendValue(a, v); !s) return errors::Fail(s.error());
  }
  return a;
}
Result<Args> HSetNX(std::string_view key, std::string_view field, const Value& value) {
  Args a = Make("HSETNX", key);
  a.emplace_back(field);
  if (auto s = AppendValue(a, value); !s) return errors::Fail(s.error());
  return a;
}
Result<Args> SetNX(std::string_view key, const Value& value, std::chrono::nanoseconds expiration) {
  using std::chrono::nanoseconds;
  // A negative expiration other than -1ns means no expiry, as for Set.
  bool plain = expiration == nanoseconds::zero() || (expiration < nanoseconds::zero() && expiration != nanoseconds(-1));
  // The two forms are answered differently: SETNX with an integer, SET with NX with "OK" or nil.
  // Callers read the first argument to pick the matching converter, so the name has to stay in
  // front.
  Args a = Make(plain ? "SETNX" : "SET", key);
  if (auto s = AppendValue(a, value); !s) return errors::Fail(s.error());
  if (!plain) {
    // With 10 s the command becomes SET key value EX 10 NX, which sets value and expiry in one
    // step; a separate expire command could be lost after the key was set.
    AppendExpiration(a, expiration);
    a.push_back("NX");
  }
  return a;
}
Args HGetAll(std::string_view key) { return Make("HGETALL", key); }
// Sets the key if it is missing and asks for the old value in the same command, so one round trip
// tells both whether the key was taken and what it holds.
Result<Args> SetNXGet(std::string_view key, const Value& value, std::chrono::nanoseconds expiration) {
  Args a = Make("SET", key);
  if (auto s = AppendValue(a, value); !s) return errors::Fail(s.error());
  AppendExpiration(a, expiration);
  a.push_back("NX");
  a.push_back("GET");
  return a;
}
// The number of keys goes before them so that the server can tell keys from arguments: one key k
// and arguments a, b give EVAL script 1 k a b.
Args Eval(std::string_view script, const std::vector<std::string>& keys, const std::vector<std::string>& args) {
  Args a{"EVAL", std::string(script), std::to_string(keys.size())};
  a.insert(a.end(), keys.begin(), keys.end());
  a.insert(a.end(), args.begin(), args.end());
  return a;
}

}  // namespace cmd

// ---- typed replies ----

namespace reply {
namespace {

std::unexpected<errors::Error> Unexpected(const Reply& r) {
  return errors::Fail(fmt::format("redis: unexpected reply type {}", static_cast<int>(r.type)));
}

// The common failures: transport error, nil, server error. nullptr when the reply is usable.
std::optional<errors::Error> Failure(const Result<Reply>& r) {
  // Comes first because the checks below look into the reply, and there is none when the exchange
  // itself failed.
  if (!r) return r.error();
  if (r->type == Reply::Type::kNil) return errors::RedisNil();
  if (r->type == Reply::Type::kError) return errors::Error(r->str);
  return std::nullopt;
}

}  // namespace

// Nil arrives as the RedisNil error, not as an empty text, so a caller can tell a missing key from
// an empty value. Integers are written out as decimal text.
Result<std::string> String(const Result<Reply>& r) {
  if (auto e = Failure(r)) return errors::Fail(*e);
  switch (r->type) {
    case Reply::Type::kString:
    case Reply::Type::kStatus: return r->str;
    case Reply::Type::kInteger: return std::to_string(r->integer);
    default: return Unexpected(*r);
  }
}

Result<int64_t> Int(const Result<Reply>& r) {
  if (auto e = Failure(r)) return errors::Fail(*e);
  if (r->type == Reply::Type::kInteger) return r->integer;
  if (r->type == Reply::Type::kString) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(r->str.data(), r->str.data() + r->str.size(), v);
    // The whole text must be a number within range: "12ab" stops early at "a" and an oversized
    // number sets the error code, and both end as an unexpected reply.
    if (ec == std::errc() && p == r->str.data() + r->str.size()) return v;
  }
  return Unexpected(*r);
}

Result<bool> IntBool(const Result<Reply>& r) {
  auto i = Int(r);
  if (!i) return errors::Fail(i.error());
  return *i != 0;
}

// A text other than "OK" is a plain false, not an error; server errors have already been returned
// by Failure.
Result<bool> StatusBool(const Result<Reply>& r) {
  if (auto e = Failure(r)) return errors::Fail(*e);
  if (r->type == Reply::Type::kStatus || r->type == Reply::Type::kString) return r->str == "OK";
  if (r->type == Reply::Type::kInteger) return r->integer != 0;
  return Unexpected(*r);
}

Result<bool> SetNXBool(const Result<Reply>& r) {
  // Has to be looked at before StatusBool, where nil would become the RedisNil error and a key
  // that exists would look like a failed call.
  if (r && r->type == Reply::Type::kNil) return false;  // not set: the key exists
  return StatusBool(r);
}

// A nil element keeps its place as an empty optional, so the results line up with the fields asked
// for: fields a and b with b missing give a's text, then nothing. One element of another type
// fails the whole reply.
Result<OptionalStrings> Strings(const Result<Reply>& r) {
  if (auto e = Failure(r)) return errors::Fail(*e);
  if (r->type != Reply::Type::kArray) return Unexpected(*r);
  OptionalStrings out;
  out.reserve(r->elements.size());
  for (const auto& e : r->elements) {
    if (e.type == Reply::Type::kNil) {
      out.emplace_back(std::nullopt);
    } else if (e.type == Reply::Type::kString || e.type == Reply::Type::kStatus) {
      out.emplace_back(e.str);
    } else if (e.type == Reply::Type::kInteger) {
      out.emplace_back(std::to_string(e.integer));
    } else {
      return Unexpected(e);
    }
  }
  return out;
}

Result<StringMap> Map(const Result<Reply>& r) {
  if (auto e = Failure(r)) return errors::Fail(*e);
  // The reply is a flat list of field, value, field, value, so an odd count cannot be paired up.
  // An empty list is fine and gives an empty map.
  if (r->type != Reply::Type::kArray || r->elements.size() % 2 != 0) return Unexpected(*r);
  StringMap out;
  for (size_t i = 0; i + 1 < r->elements.size(); i += 2) out[r->elements[i].str] = r->elements[i + 1].str;
  return out;
}

}  // namespace reply

// ---- the client ----

Result<Reply> CommandClient::RunOne(const Context& ctx, const Args& args) {
  // When one backend serves all keys, a command waiting in the context's Rider is sent along with
  // this one, saving a round trip. A backend that splits by slot is left out, since the two
  // commands may belong to different nodes; the rider's command then stays queued.
  if (!backend_->SplitsBySlot()) {
    if (Rider* rider = Rider::Of(ctx)) {
      if (auto boarded = rider->Board()) {
        // Replies are matched by position: the rider's command is first, so rs[0] is its answer
        // and rs[1] is the caller's. The array holds pointers, so both commands must outlive the
        // Run call.
        const Args* both[] = {&*boarded, &args};
        std::vector<Result<Reply>> rs;
        try {
          rs = backend_->Run(ctx, both, false);
        } catch (...) {
          // Whoever offered it waits for its answer in Withdraw.
          rider->Arrive(errors::Fail("the exchange that carried the command did not end"));
          throw;
        }
        // Once Board has succeeded, Arrive must be called on each way out, the exception path
        // included; otherwise Withdraw would wait forever.
        rider->Arrive(reply::String(rs[0]));
        return std::move(rs[1]);
      }
    }
  }
  const Args* p = &args;
  auto rs = backend_->Run(ctx, std::span<const Args* const>(&p, 1), false);
  return std::move(rs[0]);
}

// ---- the rider ----

namespace {
constexpr std::string_view kRiderKey = "redisdb.rider";
}  // namespace

// The context holds a shared pointer, so the rider lives at least as long as the contexts that
// carry it.
Context Rider::Carry(const Context& ctx, std::shared_ptr<Rider> rider) {
  return ctx.WithValue(std::string(kRiderKey), std::move(rider));
}

// Asks for the same type that Carry stored, and gives null when the context carries no rider. The
// plain pointer does not keep the rider alive; the context does.
Rider* Rider::Of(const Context& ctx) {
  const auto* held = ctx.ValueAs<std::shared_ptr<Rider>>(kRiderKey);
  return held ? held->get() : nullptr;
}

// Queues one command for the next exchange to take along. False means nothing was queued: the
// value could not be encoded, or an earlier offer has not been withdrawn yet. After true, Withdraw
// collects the outcome and frees the place.
bool Rider::OfferSetNXGet(std::string_view key, const Value& value, std::chrono::nanoseconds expiration) {
  auto a = cmd::SetNXGet(key, value, expiration);
  if (!a) return false;
  std::lock_guard lk(mu_);
  if (state_ != State::kEmpty) return false;
  command_ = std::move(*a);
  answer_.reset();
  state_ = State::kQueued;
  return true;
}

// Ends an offer. A command still queued is dropped and the result is empty, so the caller knows it
// was not sent; one under way is waited for; an arrived answer is handed over. The rider is then
// empty and can take another offer.
std::optional<Result<std::string>> Rider::Withdraw() {
  std::unique_lock lk(mu_);
  arrived_.wait(lk, [&] { return state_ != State::kRiding; });
  std::optional<Result<std::string>> out;
  if (state_ == State::kArrived) out = std::move(answer_);
  state_ = State::kEmpty;
  command_.clear();
  answer_.reset();
  return out;
}

// Takes the command and moves from queued to riding under the lock, so when several threads share
// the context just one of them sends it. The taker owes a call to Arrive.
std::optional<std::vector<std::string>> Rider::Board() {
  std::lock_guard lk(mu_);
  if (state_ != State::kQueued) return std::nullopt;
  state_ = State::kRiding;
  return std::move(command_);
}

void Rider::Arrive(Result<std::string> answer) {
  {
    std::lock_guard lk(mu_);
    // Answer and state change together under the lock, so a waiter that sees the arrived state
    // also finds the answer.
    answer_ = std::move(answer);
    state_ = State::kArrived;
  }
  arrived_.notify_all();
}

namespace {

// The commands for DEL/EXISTS: one, or one per slot in a cluster.
std::vector<Args> KeyCommands(Backend& b, std::string_view name, const std::vector<std::string>& keys) {
  std::vector<Args> out;
  // A Redis cluster refuses a command whose keys lie in different slots. Fewer than two keys
  // cannot do that, and an empty list also goes this way, so at least one command is sent.
  if (!b.SplitsBySlot() || keys.size() < 2) {
    out.push_back(cmd::KeysCommand(name, keys));
    return out;
  }
  for (const auto& group : GroupKeysBySlot(keys)) out.push_back(cmd::KeysCommand(name, group));
  return out;
}

// Sum of integer replies; the first failure wins.
Result<int64_t> SumInts(std::span<const Result<Reply>> rs) {
  int64_t sum = 0;
  for (const auto& r : rs) {
    auto v = reply::Int(r);
    if (!v) return errors::Fail(v.error());
    sum += *v;
  }
  return sum;
}

}  // namespace

// Adds up the counts of the per-slot commands. They are separate commands, so when one fails, the
// others may already have taken effect although the caller gets just the error.
Result<int64_t> CommandClient::SumKeys(const Context& ctx, std::string_view name,
                                       const std::vector<std::string>& keys) {
  auto cmds = KeyCommands(*backend_, name, keys);
  std::vector<const Args*> ptrs;
  ptrs.reserve(cmds.size());
  // Pointers are taken after the list is complete, because growing it could move the commands.
  for (const auto& c : cmds) ptrs.push_back(&c);
  auto rs = backend_->Run(ctx, ptrs, false);
  return SumInts(rs);
}

Result<std::string> CommandClient::Get(const Context& ctx, std::string_view key) {
  return reply::String(RunOne(ctx, cmd::Get(key)));
}
Result<std::string> CommandClient::HGet(const Context& ctx, std::string_view key, std::string_view field) {
  return reply::String(RunOne(ctx, cmd::HGet(key, field)));
}
Result<OptionalStrings> CommandClient::HMGet(const Context& ctx, std::string_view key,
                                             const std::vector<std::string>& fields) {
  return reply::Strings(RunOne(ctx, cmd::HMGet(key, fields)));
}
Result<int64_t> CommandClient::Del(const Context& ctx, const std::vector<std::string>& keys) {
  return SumKeys(ctx, "DEL", keys);
}
Result<int64_t> CommandClient::HDel(const Context& ctx, std::string_view key, const std::vector<std::string>& fields) {
  return reply::Int(RunOne(ctx, cmd::HDel(key, fields)));
}
Result<std::string> CommandClient::Set(const Context& ctx, std::string_view key, const Value& value,
                                       std::chrono::nanoseconds expiration) {
  auto a = cmd::Set(key, value, expiration);
  // A value that cannot be encoded ends the call here, before anything is sent; the other writing
  // methods do the same.
  if (!a) return errors::Fail(a.error());
  return reply::String(RunOne(ctx, *a));
}
Result<int64_t> CommandClient::HSet(const Context& ctx, std::string_view key, const std::vector<Value>& values) {
  auto a = cmd::HSet("HSET", key, values);
  if (!a) return errors::Fail(a.error());
  return reply::Int(RunOne(ctx, *a));
}
Result<bool> CommandClient::HMSet(const Context& ctx, std::string_view key, const std::vector<Value>& values) {
  auto a = cmd::HSet("HMSET", key, values);
  if (!a) return errors::Fail(a.error());
  // HMSET answers "OK" where HSET answers with the number of fields added, hence the different
  // converter.
  return reply::StatusBool(RunOne(ctx, *a));
}
Result<bool> CommandClient::HSetNX(const Context& ctx, std::string_view key, std::string_view field,
                                   const Value& value) {
  auto a = cmd::HSetNX(key, field, value);
  if (!a) return errors::Fail(a.error());
  return reply::IntBool(RunOne(ctx, *a));
}
Result<bool> CommandClient::SetNX(const Context& ctx, std::string_view key, const Value& value,
                                  std::chrono::nanoseconds expiration) {
  auto a = cmd::SetNX(key, value, expiration);
  if (!a) return errors::Fail(a.error());
  bool plain = a->front() == "SETNX";
  auto r = RunOne(ctx, *a);
  return plain ? reply::IntBool(r) : reply::SetNXBool(r);
}
Result<StringMap> CommandClient::HGetAll(const Context& ctx, std::string_view key) {
  return reply::Map(RunOne(ctx, cmd::HGetAll(key)));
}
Result<int64_t> CommandClient::Exists(const Context& ctx, const std::vector<std::string>& keys) {
  return SumKeys(ctx, "EXISTS", keys);
}
// Mind the result: a value means the key was already taken, while the RedisNil error means that
// this call has set it.
Result<std::string> CommandClient::SetNXGet(const Context& ctx, std::string_view key, const Value& value,
                                            std::chrono::nanoseconds expiration) {
  auto a = cmd::SetNXGet(key, value, expiration);
  if (!a) return errors::Fail(a.error());
  return reply::String(RunOne(ctx, *a));
}
Result<std::string> CommandClient::Eval(const Context& ctx, std::string_view script,
                                        const std::vector<std::string>& keys, const std::vector<std::string>& args) {
  // The script has to return a text, status or integer; an array is an unexpected reply, and nil
  // becomes RedisNil.
  return reply::String(RunOne(ctx, cmd::Eval(script, keys, args)));
}

// ---- pipelines ----

namespace {

// Collects commands and sends them together in Exec. Queueing hands back a command object at once,
// whose result is filled in by Exec. The queue has no lock, so one pipeline must not be used from
// several threads at the same time.
class QueuedPipeline final : public redisdb::Pipeline {
 public:
  QueuedPipeline(std::shared_ptr<Backend> backend, bool tx) : backend_(std::move(backend)), tx_(tx) {}

  CmdPtr<std::string> Get(std::string_view key) override { return Queue(cmd::Get(key), reply::String); }
  CmdPtr<std::string> HGet(std::string_view key, std::string_view field) override {
    return Queue(cmd::HGet(key, field), reply::String);
  }
  CmdPtr<OptionalStrings> HMGet(std::string_view key, const std::vector<std::string>& fields) override {
    return Queue(cmd::HMGet(key, fields), reply::Strings);
  }
  CmdPtr<int64_t> Del(const std::vector<std::string>& keys) override { return QueueSum("DEL", keys); }
  CmdPtr<int64_t> HDel(std::string_view key, const std::vector<std::string>& fields) override {
    return Queue(cmd::HDel(key, fields), reply::Int);
  }
  CmdPtr<std::string> Set(std::string_view key, const Value& value, std::chrono::nanoseconds exp) override {
    return Queue(cmd::Set(key, value, exp), reply::String);
  }
  CmdPtr<int64_t> HSet(std::string_view key, const std::vector<Value>& values) override {
    return Queue(cmd::HSet("HSET", key, values), reply::Int);
  }
  CmdPtr<bool> HMSet(std::string_view key, const std::vector<Value>& values) override {
    return Queue(cmd::HSet("HMSET", key, values), reply::StatusBool);
  }
  CmdPtr<bool> HSetNX(std::string_view key, std::string_view field, const Value& value) override {
    return Queue(cmd::HSetNX(key, field, value), reply::IntBool);
  }
  CmdPtr<bool> SetNX(std::string_view key, const Value& value, std::chrono::nanoseconds exp) override {
    auto a = cmd::SetNX(key, value, exp);
    // Must be read before the command is moved into Queue. If encoding failed, plain is false and
    // the converter just passes the error on.
    bool plain = a && a->front() == "SETNX";
    return Queue(std::move(a), plain ? reply::IntBool : reply::SetNXBool);
  }
  CmdPtr<StringMap> HGetAll(std::string_view key) override { return Queue(cmd::HGetAll(key), reply::Map); }
  CmdPtr<int64_t> Exists(const std::vector<std::string>& keys) override { return QueueSum("EXISTS", keys); }
  CmdPtr<std::string> Eval(std::string_view script, const std::vector<std::string>& keys,
                           const std::vector<std::string>& args) override {
    return Queue(cmd::Eval(script, keys, args), reply::String);
  }

  // Counts queued calls, not what goes over the wire: a DEL split over three slots counts as one.
  size_t Len() const override { return queue_.size(); }
  // Command objects already handed out stay valid, but this pipeline will no longer give them a
  // result.
  void Discard() override { queue_.clear(); }

  ExecResult Exec(const Context& ctx) override {
    ExecResult out;
    // The queue is emptied before anything is sent, so the pipeline can be filled again whatever
    // the outcome, and a command is not sent twice. The clear gives the moved-from vector a
    // definite state.
    auto queue = std::move(queue_);
    queue_.clear();
    if (queue.empty()) return out;
    for (auto& q : queue) out.cmds.push_back(q.cmd);

    // A command that could not be encoded stops the whole exchange before anything is sent.
    const Entry* bad = nullptr;
    for (const auto& q : queue) {
      if (q.bad) {
        bad = &q;
        break;
      }
    }
    if (bad) {
      errors::Error e = *bad->bad;
      for (auto& q : queue) {
        // A command that failed to encode gets its own error, the others get the first such error.
        // One failed reply is enough for both kinds of fill: the first reads just rs[0], the other
        // stops at the first failure.
        Result<Reply> f = errors::Fail(q.bad ? *q.bad : e);
        q.fill(std::span<const Result<Reply>>(&f, 1));
      }
      out.err = errors::Fail(e);
      return out;
    }

    std::vector<const Args*> ptrs;
    for (const auto& q : queue)
      for (const auto& p : q.parts) ptrs.push_back(&p);
    auto rs = backend_->Run(ctx, ptrs, tx_);
    // Replies come in the order of the flattened parts, and this is the position of the next
    // entry's first one. GET, a DEL in two parts, then SET start at 0, 1 and 3.
    size_t at = 0;
    for (auto& q : queue) {
      q.fill(std::span<const Result<Reply>>(rs).subspan(at, q.parts.size()));
      at += q.parts.size();
    }
    // Reports the first error in queue order; the remaining commands keep their own results, so a
    // caller can still look at them one by one.
    for (const auto& q : queue) {
      if (auto e = q.cmd->Err()) {
        out.err = errors::Fail(*e);
        break;
      }
    }
    return out;
  }

 private:
  // One queued call. It has one part, or several when its keys are split by slot; when bad is set
  // there are no parts. cmd and the object captured by fill are the same, once without and once
  // with its type.
  struct Entry {
    std::vector<Args> parts;
    std::optional<errors::Error> bad;
    std::shared_ptr<Cmder> cmd;
    std::function<void(std::span<const Result<Reply>>)> fill;
  };

  template <typename T>
  CmdPtr<T> Queue(Result<Args> args, Result<T> (*conv)(const Result<Reply>&)) {
    auto c = std::make_shared<Cmd<T>>();
    Entry e;
    if (args) {
      // The arguments are copied into the command object first, as the next step moves them away.
      c->set_args(*args);
      e.parts.push_back(std::move(*args));
    } else {
      e.bad = args.error();
    }
    e.cmd = c;
    // An entry made here has one part, so there is one reply to convert. Capturing the shared
    // pointer keeps the command object alive even if the caller has dropped it.
    e.fill = [c, conv](std::span<const Result<Reply>> rs) { c->set_result(conv(rs[0])); };
    queue_.push_back(std::move(e));
    return c;
  }

  CmdPtr<int64_t> QueueSum(std::string_view name, const std::vector<std::string>& keys) {
    auto c = std::make_shared<Cmd<int64_t>>();
    // The command object shows the call as it was made, with its full key list, while the parts
    // may be several smaller commands whose counts are added up.
    c->set_args(cmd::KeysCommand(name, keys));
    Entry e;
    e.parts = KeyCommands(*backend_, name, keys);
    e.cmd = c;
    e.fill = [c](std::span<const Result<Reply>> rs) { c->set_result(SumInts(rs)); };
    queue_.push_back(std::move(e));
    return c;
  }

  std::shared_ptr<Backend> backend_;
  bool tx_;
  std::vector<Entry> queue_;
};

}  // namespace

// Differs from Pipeline just in the flag that Exec passes on to the backend's Run.
std::unique_ptr<redisdb::Pipeline> CommandClient::TxPipeline() {
  return std::make_unique<QueuedPipeline>(backend_, true);
}
std::unique_ptr<redisdb::Pipeline> CommandClient::Pipeline() {
  return std::make_unique<QueuedPipeline>(backend_, false);
}

// ---- construction ----

namespace {}  // namespace

// Address list, password and pool size are taken from the configuration and replace what the
// options held; other options stay as passed in.
Result<Built<Client>> NewRedisDBWithOptions(const config::Redis& cfg, ClientOptions opt) {
  opt.addrs = cfg.Addrs.value_or(std::vector<std::string>{});
  opt.password = cfg.Password;
  // The cap is applied in 64 bits before narrowing, so a huge setting such as 5000000000 becomes
  // 1048576 and does not overflow an int. Zero or less selects the default.
  opt.pool_size = cfg.PoolSize > 0 ? static_cast<int>(std::min<int64_t>(cfg.PoolSize, 1 << 20)) : kDefaultPoolSize;
  if (opt.addrs.empty()) return errors::Fail(errors::Error("Redis客户端配置错误: Addrs为空"));

  std::shared_ptr<Client> client;
  // Letter case does not matter, and any other type, an empty one included, gives the single
  // client.
  if (ascii::Upper(cfg.Type) == "CLUSTER") {
    client = std::make_shared<RedisClusterClient>(opt);
  } else {
    client = std::make_shared<RedisClient>(opt);
  }
  // Holds its own reference to the client, so the client stays alive for the closing call even
  // after the caller has dropped the other one. Made before the ping because the failure path uses
  // it too.
  Release release = [client] {
    if (auto s = client->Close(); !s) logger::Errorf("redis close error: {}", s.error().Message());
  };
  // Talks to the server once now, so that a wrong address or password shows up at construction and
  // not at the first command.
  auto pong = client->Ping(Context::Background());
  if (!pong) {
    release();  // unreachable or refused: nothing stays open
    return errors::Fail(errors::Wrap(pong.error(), "Redis客户端Ping错误: "));
  }
  return Built<Client>{std::move(client), std::move(release)};
}

Result<Built<Client>> NewRedisDB(const config::Redis& cfg) { return NewRedisDBWithOptions(cfg, ClientOptions{}); }

}  // namespace service::redisdb
