/*
 * Builds the gateway client and carries its unary commands, from environment settings and channel
 * options to retries and the replacement of dead connections. NewZeebe resolves the settings,
 * credentials and channel arguments, then fills a shared ClientImpl with a replaceable link for
 * commands and activations and a separate channel for the job stream. Each command goes through
 * RunCommand, which takes the current link, attaches a token, makes the call and decides whether
 * to try again. One mutex guards the link and its replacement count, another the closed flag and
 * the worker list; the locks are let go before worker activations are cancelled. Closing the
 * client stops its workers but leaves the channels up, so that a handler still running can send
 * its last command.
 */
#include <charconv>

#include "service/init/zeebe/zeebe.h"
#include "service/util/ascii/ascii.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "service/init/zeebe/client_impl.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/util/formatx/mask.h"
#include "service/util/stderrline/stderr_line.h"

namespace service::zeebe {
namespace {

// Applies to a context that has no deadline of its own, both for the call's deadline and for the
// check that time is left for another attempt.
constexpr std::chrono::seconds kDefaultCommandTimeout{30};
// Counts the first attempt too. The one repeat after a refused token is not counted.
constexpr int kCommandAttempts = 3;
// Time allowed for one connection attempt: TCP, the TLS handshake and the HTTP/2 settings exchange.
constexpr std::chrono::seconds kConnectTimeout{20};
// Pause after a failed attempt: from the initial value, growing 1.6 times per failure up to the cap.
constexpr std::chrono::milliseconds kReconnectInitial{100};
constexpr std::chrono::milliseconds kReconnectMax{5000};

// Status codes as they appear in error texts; a number outside the list reads as Unknown.
const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// gRPC is given its deadline on the system clock, so the context's remaining time is added to the
// present wall time.
std::chrono::system_clock::time_point DeadlineFor(const Context& ctx) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(ctx.RemainingOr(kDefaultCommandTimeout));
}

// Whatever is not an expired deadline counts as a cancel; the context's own error is kept beside
// the code.
CommandError ContextError(const errors::Error& e) {
  return CommandError{e.Is(errors::Kind::kDeadlineExceeded) ? kCodeDeadlineExceeded : kCodeCanceled, e};
}

// Failures worth a pause and another try: a gateway that cannot be reached, and one that sheds
// load. An expired deadline is not among them, because RunCommand repeats that case without a
// pause and on conditions of its own.
bool Retryable(grpc::StatusCode code) {
  return code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::RESOURCE_EXHAUSTED;
}

// The deadline of one attempt: the context's, or kCommandAttemptTimeout from now when sooner (`bound`).
std::chrono::system_clock::time_point AttemptDeadline(const Context& ctx, bool& bound) {
  const auto context_end = DeadlineFor(ctx);
  const auto attempt_end = std::chrono::system_clock::now() + kCommandAttemptTimeout;
  // True tells the caller that a timeout would be the attempt's own and that the context still had
  // time left at this point.
  bound = attempt_end < context_end;
  return bound ? attempt_end : context_end;
}

// Runs one unary command under the context, retrying briefly while the gateway is unavailable, and
// once on a new link when an attempt on a connected link went unanswered.
template <typename Call>
CommandStatus RunCommand(ClientImpl& client, const Context& ctx, Call&& call) {
  // Doubles after each pause: with three attempts the waits are 100 ms and then 200 ms, and the
  // third failure is returned.
  std::chrono::milliseconds pause{100};
  bool refreshed = false;
  for (int attempt = 1;; ++attempt) {
    if (auto e = ctx.Err()) return std::unexpected(ContextError(*e));
    // Fetched again for each attempt, so that a replaced link is picked up. Holding the pointer
    // keeps the old link alive for a call still running on it.
    const std::shared_ptr<Link> link = client.CommandLink();
    grpc::ClientContext rpc;
    bool attempt_bound = false;
    rpc.set_deadline(AttemptDeadline(ctx, attempt_bound));
    std::string token;
    // A failed authorization leaves the token empty and skips the call. Its UNAUTHENTICATED status
    // then passes the refresh branch, which needs a token, and is returned to the caller.
    grpc::Status status = client.Authorize(ctx, rpc, token);
    if (status.ok()) {
      // A cancel of the context ends the call in flight.
      CancelHook hook = ctx.OnCancel([&rpc] { rpc.TryCancel(); });
      status = call(*link->stub, rpc);
    }
    if (status.ok()) return {};
    // A timeout on a channel that still reports itself ready points to a connection that no longer
    // passes bytes. This stands before the context check, so that a command whose own time ran out
    // still gets the link replaced for those after it.
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
        link->channel->GetState(false) == GRPC_CHANNEL_READY) {
      client.ReplaceDeadLink(*link, "a job command");
    }
    // The context's error goes before the call's status: a caller that cancelled gets its own
    // cancel back, not the status that TryCancel produced.
    if (auto e = ctx.Err()) return std::unexpected(ContextError(*e));
    if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && !token.empty() && !refreshed) {
      // Once per command: the token may have been revoked or rotated early.
      client.Unauthenticated(token);
      refreshed = true;
      // Offsets the loop's increment, so the repeat with a new token does not use up an attempt.
      // The refreshed flag keeps this from looping on a gateway that refuses every token.
      --attempt;
      continue;
    }
    // Only a timeout set by the attempt limit is repeated here; one set by the context leaves no
    // time to try again.
    if (attempt < kCommandAttempts && attempt_bound && status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
        ctx.RemainingOr(kDefaultCommandTimeout) > pause) {
      continue;  // on the new link, at once
    }
    if (attempt < kCommandAttempts && Retryable(status.error_code()) &&
        ctx.RemainingOr(kDefaultCommandTimeout) > pause) {
      auto& real = *clock::Real();
      // The pause ends early when the channel becomes ready again or the context ends; in the
      // latter case the check at the top of the loop returns the context's error.
      client.PauseWatching(*client.CommandLink()->channel, real, real.Now() + pause,
                           [&] { return ctx.Err().has_value(); });
      pause *= 2;
      continue;
    }
    const int code = static_cast<int>(status.error_code());
    // The numeric code is kept next to the text, and not found also gets an error kind of its own,
    // so callers need not parse the message.
    return std::unexpected(CommandError{
        code,
        errors::Error(StatusText(status), code == kCodeNotFound ? errors::Kind::kNotFound : errors::Kind::kNone)});
  }
}

}  // namespace

// Gives, for example, "rpc error: code = Unavailable desc = connection refused". The worker uses
// the same form for activation and stream failures.
std::string StatusText(const grpc::Status& status) {
  return fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()), status.error_message());
}

namespace {

// Fields are separated by a space from the field before them; `begin` is where the text starts in `out`.
void AppendField(std::string& out, size_t begin, std::string_view name, int64_t value) {
  // A zero is left out together with its name, so a missing field in the text means zero or empty.
  if (value == 0) return;
  if (out.size() > begin) out += ' ';
  out += name;
  out += ": ";
  // The longest 64-bit value, the lowest negative one, takes 20 characters. No terminator is
  // written, hence the append up to r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void AppendField(std::string& out, size_t begin, std::string_view name, const std::string& value) {
  if (value.empty()) return;
  if (out.size() > begin) out += ' ';
  out += name;
  out += ": \"";
  // Written through a pointer into room for the longest form (four characters per byte).
  const size_t at = out.size();
  // The one extra byte is for the closing quote. The room must cover the worst case, since the
  // writes below check no bounds.
  out.resize(at + value.size() * 4 + 1);
  char* p = out.data() + at;
  // Read as unsigned, so that bytes from 0x80 up fail the printable test and give correct octal
  // digits; a signed char would be negative here.
  for (unsigned char c : value) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\'' && c != '\\') {
      *p++ = static_cast<char>(c);
      continue;
    }
    *p++ = '\\';
    switch (c) {
      case '\n': *p++ = 'n'; break;
      case '\r': *p++ = 'r'; break;
      case '\t': *p++ = 't'; break;
      case '"':
      case '\'':
      case '\\': *p++ = static_cast<char>(c); break;
      // Three octal digits in every case, so a digit that follows cannot be read as part of the
      // escape. The byte 0xE5 becomes \345: 229 >> 6 is 3, (229 >> 3) & 7 is 4, and 229 & 7 is 5.
      // Text outside ASCII therefore appears as one escape per byte.
      default:
        *p++ = static_cast<char>('0' + (c >> 6));
        *p++ = static_cast<char>('0' + ((c >> 3) & 7));
        *p++ = static_cast<char>('0' + (c & 7));
    }
  }
  *p++ = '"';
  // Cuts off the room that shorter forms did not need.
  out.resize(static_cast<size_t>(p - out.data()));
}

// Only a reservation that spares regrowth, with four characters for each text byte as in the
// longest escape. A job whose names and numbers take more than the 256 still comes out whole.
size_t JobTextRoom(const Job& job) {
  return 256 + 4 * (job.type.size() + job.bpmn_process_id.size() + job.element_id.size() + job.custom_headers.size() +
                    job.worker.size() + job.variables.size() + job.tenant_id.size());
}

void AppendJobText(std::string& out, const Job& job) {
  // The caller may have put a prefix into the string already; the start position keeps the first
  // field from getting a separating space. A job with key 7 and type "a" begins as key: 7 type:
  // "a".
  const size_t b = out.size();
  AppendField(out, b, "key", job.key);
  AppendField(out, b, "type", job.type);
  AppendField(out, b, "processInstanceKey", job.process_instance_key);
  AppendField(out, b, "bpmnProcessId", job.bpmn_process_id);
  AppendField(out, b, "processDefinitionVersion", job.process_definition_version);
  AppendField(out, b, "processDefinitionKey", job.process_definition_key);
  AppendField(out, b, "elementId", job.element_id);
  AppendField(out, b, "elementInstanceKey", job.element_instance_key);
  AppendField(out, b, "customHeaders", job.custom_headers);
  AppendField(out, b, "worker", job.worker);
  AppendField(out, b, "retries", job.retries);
  AppendField(out, b, "deadline", job.deadline);
  AppendField(out, b, "variables", job.variables);
  AppendField(out, b, "tenantId", job.tenant_id);
}

}  // namespace

// Moves the texts out, since variables can be large, so the message must not be read for them
// afterwards. The lock end and the receive time are not set here; the worker fills them in when it
// queues the job.
Job JobFromProto(gateway_protocol::ActivatedJob&& job) {
  Job out;
  out.key = job.key();
  out.type = std::move(*job.mutable_type());
  out.process_instance_key = job.processinstancekey();
  out.bpmn_process_id = std::move(*job.mutable_bpmnprocessid());
  out.process_definition_version = job.processdefinitionversion();
  out.process_definition_key = job.processdefinitionkey();
  out.element_id = std::move(*job.mutable_elementid());
  out.element_instance_key = job.elementinstancekey();
  out.custom_headers = std::move(*job.mutable_customheaders());
  out.worker = std::move(*job.mutable_worker());
  out.retries = job.retries();
  out.deadline = job.deadline();
  out.variables = std::move(*job.mutable_variables());
  out.tenant_id = std::move(*job.mutable_tenantid());
  return out;
}

std::string JobText(const Job& job) {
  std::string out;
  out.reserve(JobTextRoom(job));
  AppendJobText(out, job);
  return out;
}

void WriteJobLines(std::string_view client, const Job& job) {
  std::string out;
  // Room for two stamps with their labels, the client name and the job text.
  out.reserve(std::size_t{2} * 32 + client.size() + JobTextRoom(job));
  stderrline::AppendStamp(out);
  out += "handleJob: ";
  out += client;
  out += " \n";
  stderrline::AppendStamp(out);
  out += "job: ";
  AppendJobText(out, job);
  out += " \n";
  // Both lines are handed over in a single write, which keeps the pair together in one piece of
  // text.
  stderrline::WriteRaw(out);
}

CommandStatus ClientImpl::CompleteJob(const Context& ctx, int64_t job_key, const std::string& variables) {
  gateway_protocol::CompleteJobRequest req;
  req.set_jobkey(job_key);
  req.set_variables(variables);
  // The request is built once and serves each attempt, while the response is new per attempt.
  // Capturing by reference is fine because RunCommand returns only after its last call.
  return RunCommand(*this, ctx, [&](gateway_protocol::Gateway::Stub& stub, grpc::ClientContext& rpc) {
    gateway_protocol::CompleteJobResponse resp;
    return stub.CompleteJob(&rpc, req, &resp);
  });
}

CommandStatus ClientImpl::FailJob(const Context& ctx, int64_t job_key, int32_t retries,
                                  const std::string& error_message) {
  gateway_protocol::FailJobRequest req;
  req.set_jobkey(job_key);
  req.set_retries(retries);
  req.set_errormessage(error_message);
  // Taken from the client's options, not from the caller: the engine holds the failed job back
  // this long before it can be activated again.
  req.set_retrybackoff(options.retry_backoff.count());
  return RunCommand(*this, ctx, [&](gateway_protocol::Gateway::Stub& stub, grpc::ClientContext& rpc) {
    gateway_protocol::FailJobResponse resp;
    return stub.FailJob(&rpc, req, &resp);
  });
}

// Waits until the given time, but returns true as soon as the channel becomes ready after having
// been down. False means the time ran out or stop asked for the end. RunCommand and both worker
// loops use it between attempts.
bool ClientImpl::PauseWatching(grpc::Channel& watched, clock::Clock& clock, clock::TimePoint until,
                               const std::function<bool()>& stop) const {
  // Longest wait between two looks at stop and at the clock. A pause of 250 ms is spent in waits
  // of about 100, 100 and 50 ms if the channel state does not change.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  // A channel ready from the start does not cut the pause short (the failure was not the connection).
  bool was_ready = watched.GetState(false) == GRPC_CHANNEL_READY;
  for (;;) {
    // Passing true asks an idle channel to connect; without it the channel could stay idle through
    // the whole pause.
    grpc_connectivity_state state = watched.GetState(true);
    if (state == GRPC_CHANNEL_READY && !was_ready) return true;
    // Once the channel has been seen down, its next ready state counts as a recovery.
    if (state != GRPC_CHANNEL_READY) was_ready = false;
    auto now = clock.Now();
    if (now >= until || stop()) return false;
    auto wait = std::min<std::chrono::steady_clock::duration>(until - now, kSlice);
    watched.WaitForStateChange(state, std::chrono::system_clock::now() + wait);
  }
}

grpc::Status ClientImpl::Authorize(const Context& ctx, grpc::ClientContext& rpc, std::string& token) const {
  if (!tokens) return grpc::Status::OK;
  auto t = tokens->Token(ctx);
  // The caller's token stays empty here, so there is nothing to invalidate later.
  if (!t) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, t.error().Message());
  // gRPC aborts the process on a metadata value it cannot send: a token source of another kind must
  // not bring one here.
  if (!ascii::IsB64Token(*t)) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                        "the gateway token holds characters a bearer token cannot hold");
  }
  // Handed back so that the caller can invalidate exactly this token if the gateway refuses it.
  token = *t;
  rpc.AddMetadata("authorization", "Bearer " + token);
  return grpc::Status::OK;
}

void ClientImpl::Unauthenticated(const std::string& token) const {
  if (tokens && !token.empty()) tokens->Invalidate(token);
}

// Needs the address, credentials and command arguments set in the client beforehand, and returns
// null when no channel can be made. ReplaceDeadLink calls it with link_mu_ held, so it must not
// take that mutex itself.
std::shared_ptr<Link> NewLink(const ClientImpl& client) {
  auto link = std::make_shared<Link>();
  link->channel = grpc::CreateCustomChannel(client.settings.address, client.creds, client.command_args);
  if (!link->channel) return nullptr;
  link->stub = gateway_protocol::Gateway::NewStub(link->channel);
  link->channel->GetState(true);  // start connecting in the background
  return link;
}

// Returns a shared pointer by value: the caller's link outlives a replacement made while its call
// is still running.
std::shared_ptr<Link> ClientImpl::CommandLink() const {
  std::lock_guard lk(link_mu_);
  return link_;
}

void ClientImpl::SetLink(std::shared_ptr<Link> link) {
  std::lock_guard lk(link_mu_);
  link_ = std::move(link);
}

int64_t ClientImpl::LinksReplaced() const {
  std::lock_guard lk(link_mu_);
  return links_replaced_;
}

// Several calls may time out on the same link; comparing addresses lets the first one replace it
// and makes the others return. Must be called without a worker's mutex held, because cancelling
// activations takes it.
void ClientImpl::ReplaceDeadLink(const Link& dead, std::string_view why) {
  int64_t replaced;
  {
    std::lock_guard lk(link_mu_);
    if (link_.get() != &dead) return;  // replaced already
    auto fresh = NewLink(*this);
    // The old link stays in place, and a later timeout may try the replacement again.
    if (!fresh) return;
    link_ = std::move(fresh);
    replaced = ++links_replaced_;
  }
  logger::Warnf(
      "zeebe: {} went unanswered past its time on a connected link to {}; the link is taken as dead and a new "
      "connection replaces it ({} so far)",
      why, settings.address, replaced);
  // Strong references are gathered under the client's mutex and used after it is released, so that
  // it is never held together with a worker's mutex here.
  std::vector<std::shared_ptr<WorkerCore>> open;
  {
    std::lock_guard lk(mu);
    for (auto& w : workers) {
      if (auto core = w.lock()) open.push_back(std::move(core));
    }
  }
  // A long poll on the dead link would otherwise wait for its own deadline. Activations already on
  // another link are left alone, and so is the job stream, which has its own channel.
  for (auto& core : open) CancelActivationOn(*core, dead);
}

std::string ClientImpl::Describe() const {
  return fmt::format("zeebe client {{gateway: {}, plaintext: {}}}", settings.address, settings.plaintext);
}

Client::~Client() {
  bool open;
  {
    std::lock_guard lk(impl_->mu);
    // Only read under the lock: Close takes the same mutex, so it must be called after this block.
    open = !impl_->closed;
  }
  if (open) (void)Close();
}

JobClient& Client::Jobs() { return *impl_; }

CommandStatus Client::CompleteJob(const Context& ctx, int64_t job_key, const std::string& variables) {
  return impl_->CompleteJob(ctx, job_key, variables);
}

CommandStatus Client::FailJob(const Context& ctx, int64_t job_key, int32_t retries, const std::string& error_message) {
  return impl_->FailJob(ctx, job_key, retries, error_message);
}

errors::Result<gateway_protocol::TopologyResponse> Client::Topology(const Context& ctx) {
  gateway_protocol::TopologyResponse resp;
  auto st = RunCommand(*impl_, ctx, [&](gateway_protocol::Gateway::Stub& stub, grpc::ClientContext& rpc) {
    return stub.Topology(&rpc, gateway_protocol::TopologyRequest(), &resp);
  });
  // The status code is dropped; only the error with its text goes on.
  if (!st) return errors::Fail(st.error().error);
  return resp;
}

// One line such as "brokers 1, partitions 3, gateway unknown", the last word standing in when the
// gateway names no version.
errors::Result<std::string> Client::TopologySummary(const Context& ctx) {
  auto t = Topology(ctx);
  if (!t) return errors::Fail(t.error());
  std::string version = t->gatewayversion().empty() ? "unknown" : t->gatewayversion();
  return formatx::Sprintf("brokers %d, partitions %d, gateway %s", static_cast<int64_t>(t->brokers_size()),
                          static_cast<int64_t>(t->partitionscount()), version);
}

std::string Client::Describe() const { return impl_->Describe(); }

std::shared_ptr<JobWorker> Client::NewJobWorker(std::string type, JobCallback handler, WorkerOptions options) {
  auto core = StartWorker(impl_, std::move(type), std::move(handler), std::move(options));
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) {
    // Opened after Close: stop it again at once.
    auto worker = std::make_shared<JobWorker>(core);
    CloseWorker(*core);
    return worker;
  }
  // Entries of workers already destroyed are dropped here, so the list does not grow with each
  // worker ever opened.
  std::erase_if(impl_->workers, [](const std::weak_ptr<WorkerCore>& w) { return w.expired(); });
  // Held weakly: Close and ReplaceDeadLink can reach the worker, but the client does not keep it
  // alive.
  impl_->workers.push_back(core);
  return std::make_shared<JobWorker>(core);
}

// A second call returns an error and does nothing else. The flag is set and the list taken in one
// locked step, so a worker registered later finds the client closed.
errors::Status Client::Close() {
  std::vector<std::weak_ptr<WorkerCore>> workers;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return errors::Fail("zeebe client is already closed");
    impl_->closed = true;
    workers.swap(impl_->workers);
  }
  // Outside the lock, because closing joins the worker's threads, and one of them may be in
  // ReplaceDeadLink waiting for that same mutex.
  for (auto& w : workers) {
    if (auto core = w.lock()) CloseWorker(*core);
  }
  return errors::Ok();
}

// Environment variables override the arguments, and a variable set to an empty string counts as
// unset.
errors::Result<Settings> ResolveSettings(std::string gateway_address, bool use_plaintext) {
  Settings s{std::move(gateway_address), use_plaintext, {}};
  if (const char* v = std::getenv("ZEEBE_ADDRESS"); v && *v) s.address = v;
  if (const char* v = std::getenv("ZEEBE_INSECURE_CONNECTION"); v && *v) {
    // Case does not matter, so TRUE and t both select plaintext. Any other word is an error
    // instead of a silent choice of transport.
    std::string b = ascii::Lower(v);
    if (b == "true" || b == "1" || b == "t") {
      s.plaintext = true;
    } else if (b == "false" || b == "0" || b == "f") {
      s.plaintext = false;
    } else {
      return errors::Fail(formatx::Sprintf("ZEEBE_INSECURE_CONNECTION: invalid boolean %q", std::string(v)));
    }
  }
  if (const char* v = std::getenv("ZEEBE_CA_CERTIFICATE_PATH"); v && *v) s.ca_certificate_path = v;
  // Checked last, since the environment may supply an address that the argument lacks.
  if (s.address.empty()) return errors::Fail("gateway address is empty");
  return s;
}

errors::Result<std::chrono::milliseconds> KeepAliveFromEnv(std::chrono::milliseconds configured) {
  // Zero or a negative setting selects the default; the environment variable goes before both.
  auto keep_alive = configured.count() > 0 ? configured : kDefaultKeepAlive;
  if (const char* v = std::getenv("ZEEBE_KEEP_ALIVE"); v && *v) {
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    // The whole text must be a number: "5000" passes, "5000ms" stops at the m and fails. A number
    // too large for strtoll comes back as its highest value and fails the upper limit.
    if (*end != '\0' || ms <= 0 || ms > 3'600'000) {
      return errors::Fail(formatx::Sprintf(
          "ZEEBE_KEEP_ALIVE: %q is not a whole number of milliseconds from 1 to 3600000", std::string(v)));
    }
    keep_alive = std::chrono::milliseconds(ms);
  }
  return keep_alive;
}

errors::Result<Built<Client>> NewZeebe(std::string gateway_address, bool use_plaintext, ClientOptions options) {
  // Gives each failure of the construction the same leading text.
  auto fail = [](const errors::Error& cause) { return errors::Fail(errors::Wrap(cause, "创建流程引擎客户端错误: ")); };
  auto settings = ResolveSettings(std::move(gateway_address), use_plaintext);
  if (!settings) return fail(settings.error());
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (settings->plaintext) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    // gRPC's TLS negotiates 1.2 or newer; empty roots select the system's trusted roots.
    grpc::SslCredentialsOptions tls;
    if (!settings->ca_certificate_path.empty()) {
      std::ifstream in(settings->ca_certificate_path, std::ios::binary);
      std::ostringstream pem;
      pem << in.rdbuf();
      // A file that opens but yields nothing is refused too: empty roots would make TLS use the
      // default ones, and the configured certificate would be ignored without notice.
      if (!in || pem.str().empty()) {
        return fail(errors::Error(formatx::Sprintf("cannot read CA certificate %q", settings->ca_certificate_path)));
      }
      tls.pem_root_certs = pem.str();
    }
    creds = grpc::SslCredentials(tls);
  }
  if (!creds) return fail(errors::Error("cannot create transport credentials"));

  grpc::ChannelArguments args;
  // gRPC takes the minimum reconnect backoff as the time limit of one connection attempt; it must
  // leave room for a TLS handshake across a slow link. The backoff between attempts stays short, so
  // the gateway is found again soon after it comes back (gRPC's own ceiling is two minutes).
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(std::chrono::milliseconds(kConnectTimeout).count()));
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, static_cast<int>(kReconnectInitial.count()));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(kReconnectMax.count()));
  // gRPC's default limit is 4 MB, which one activation answer with many jobs and large variables
  // can exceed.
  args.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  // HTTP/2 pings find a connection that stopped passing bytes (a vanished node, a dropped NAT flow):
  // one unanswered within the timeout closes it, the calls on it fail and the next ones reconnect.
  const auto keep_alive = KeepAliveFromEnv(options.keep_alive);
  if (!keep_alive) return fail(keep_alive.error());
  // A warning only; the short interval is still used.
  if (*keep_alive < kGatewayMinPingInterval) {
    logger::Warnf(
        "zeebe: keep-alive every {} ms is below {} ms, the shortest ping interval gateways commonly permit: such a "
        "gateway answers closer pings (and any ping with no call in flight) with GOAWAY, which ends the calls in "
        "flight",
        keep_alive->count(), kGatewayMinPingInterval.count());
  }
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(keep_alive->count()));
  // The wait for a ping's answer is never longer than the interval between pings: at 1000 ms
  // keep-alive it is at most 1000 ms.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(std::min(*keep_alive, kKeepAliveTimeout).count()));
  // An idle link is probed as well, so a dead one can be noticed before the next command needs it.
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Zero lifts gRPC's limit on pings sent without data between them; with the limit, pings would
  // stop during a long poll that brings nothing.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);

  auto credentials = oauth::Resolve(options.credentials);
  if (!credentials) return fail(credentials.error());
  // Must come before the options are copied into the client, which would otherwise keep the
  // unresolved credentials.
  options.credentials = *credentials;

  auto impl = std::make_shared<ClientImpl>();
  impl->settings = *settings;
  impl->options = options;
  // Without credentials the token source stays null, and Authorize then lets calls go out with no
  // authorization header.
  if (!options.credentials.Empty()) {
    impl->tokens = std::make_shared<oauth::TokenSource>(options.credentials);
    if (settings->plaintext) {
      logger::Warnf("zeebe: gateway credentials are sent over a plaintext connection to {}", settings->address);
    }
    if (ascii::Lower(options.credentials.authorization_server_url).rfind("http://", 0) == 0) {
      logger::Warnf("zeebe: the client secret is sent to the authorization server {} without TLS",
                    formatx::MaskUrlPassword(options.credentials.authorization_server_url));
    }
  }
  // A link of its own: a replacement must not be handed the dead connection by a shared pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  impl->creds = creds;
  // Copied before the stream's window settings are added below, so command links, replacements
  // included, do not get the small window.
  impl->command_args = args;
  auto link = NewLink(*impl);
  if (!link) return fail(errors::Error("cannot create channel"));
  impl->SetLink(std::move(link));
  // Pushed jobs are to be held back by the gateway, not by our receive buffer: a small HTTP/2 window
  // that BDP probing does not grow. A message larger than the window is still read whole (the transport
  // opens the window for the message being read).
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindowBytes);
  impl->stream_channel = grpc::CreateCustomChannel(settings->address, creds, args);
  if (!impl->stream_channel) return fail(errors::Error("cannot create channel"));
  impl->stream_stub = gateway_protocol::Gateway::NewStub(impl->stream_channel);

  auto client = std::make_shared<Client>(impl);
  // Holds its own reference, so the client lives at least as long as the release function. If the
  // client was closed before, the resulting error is only logged.
  Release release = [client]() {
    if (auto st = client->Close(); !st) logger::Errorf("zb close error: {}", st.error().Message());
  };
  return Built<Client>{std::move(client), std::move(release)};
}

CommandStatus FailJobMessage(const Context& ctx, JobClient& client, const Job& job, const std::string& message) {
  // Uses up one retry: a job that came with 3 is failed with 2 left. At 0 the engine raises an
  // incident and does not offer the job again by itself.
  auto st = client.FailJob(ctx, job.key, job.retries - 1, message);
  if (!st) {
    CommandError e = st.error();
    // The job's key is added to the error, while the code stays as it was for callers that branch
    // on it, such as the worker's check for not found.
    e.error = errors::Wrap(std::move(e.error), formatx::Sprintf("fail job %d: ", job.key));
    return std::unexpected(e);
  }
  return {};
}

}  // namespace service::zeebe
