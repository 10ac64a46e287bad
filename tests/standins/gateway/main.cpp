// Workflow gateway stand-in: serves the gateway protocol on gRPC and a control interface on HTTP.
//   gateway_standin [--grpc-port P] [--http-port P] [--ports-file F] [--partitions N]
//                   [--max-jobs-per-message N] [--lock-timeout-ms MS] [--deadline-skew-ms MS]
//                   [--tls-cert PEM --tls-key PEM] [--state-file F] [--job-streams on|off]
//                   [--stream-hang-after N]
// With --state-file the jobs (with their locks as time left), completions, failures, incidents and
// lock settings are read from F at start when it exists and written to it on SIGTERM or SIGINT, so a
// stand-in stopped and started again keeps its jobs as an engine keeps its state.
// With a certificate and key the gateway protocol is served over TLS, otherwise in plaintext.
// Ports default to free ones; the ports file receives GRPC_PORT=.. and HTTP_PORT=.. once both listen.
//
// Control interface (JSON):
//   POST   /jobs          {"type", "count", "retries", "bpmnProcessId", "elementId",
//                          "customHeaders", "variables"}  (texts are sent as given, objects encoded)
//                         -> {"keys": [...]}
//   GET    /jobs/KEY      one job's state, retries, activations, attempts, error and completion variables
//   DELETE /jobs/KEY      cancels the job (later commands on it answer NOT_FOUND)
//   GET    /stats?type=T  counts by state, activations, attempts, lock expirations, activate requests
//   GET    /completions?type=T, /failures?type=T, /incidents?type=T, /activations?type=T
//   PUT    /settings      {"type": T (empty: all), "lockTimeoutMs": MS (0: the request's timeout)}
//   POST   /faults        {"method": "CompleteJob"|"FailJob"|"ActivateJobs"|"StreamActivatedJobs", "code", "message",
//   "count",
//                          "delayMs" (complete and fail: the refusal comes after this long)}
// --job-streams off answers UNIMPLEMENTED to StreamActivatedJobs, as a gateway without job streams.
// --stream-hang-after N: a job stream that pushed N jobs stays open and pushes no more (a hung gateway).
// POST /jobs takes "key" for the first job's key (0 or below: a key no engine gives).
// /stats also counts streams: streamsOpened, streamsOpen, streamPushes, streamFailedWrites.
// --deadline-skew-ms shifts every job's deadline as a gateway whose clock is off by that much would.
//   PUT    /auth          {"tokens": [...]}: calls must carry "authorization: Bearer <one of them>", else
//                         UNAUTHENTICATED; an empty list turns the check off (the default)
//   GET    /auth          {"tokens": [...], "refused": N, "accepted": N}
//   GET    /health
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>

#include "engine.h"

namespace {

using gateway_protocol::Gateway;
using service::Document;

// Bearer tokens the calls must carry (none: no check).
class Auth {
 public:
  void Set(std::set<std::string> tokens) {
    std::lock_guard lk(mu_);
    tokens_ = std::move(tokens);
  }
  grpc::Status Check(const grpc::ServerContext* ctx) {
    std::lock_guard lk(mu_);
    if (tokens_.empty()) return grpc::Status::OK;
    auto it = ctx->client_metadata().find("authorization");
    if (it != ctx->client_metadata().end()) {
      std::string value(it->second.data(), it->second.size());
      if (value.rfind("Bearer ", 0) == 0 && tokens_.count(value.substr(7))) {
        ++accepted_;
        return grpc::Status::OK;
      }
    }
    ++refused_;
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing or invalid bearer token");
  }
  Document View() {
    std::lock_guard lk(mu_);
    return Document{{"tokens", tokens_}, {"refused", refused_}, {"accepted", accepted_}};
  }

 private:
  std::mutex mu_;
  std::set<std::string> tokens_;
  int64_t refused_ = 0, accepted_ = 0;
};

class Service final : public Gateway::Service {
 public:
  Service(standin::Engine& engine, Auth& auth) : engine_(engine), auth_(auth) {}
  grpc::Status ActivateJobs(grpc::ServerContext* ctx, const gateway_protocol::ActivateJobsRequest* req,
                            grpc::ServerWriter<gateway_protocol::ActivateJobsResponse>* writer) override {
    if (auto st = auth_.Check(ctx); !st.ok()) return st;
    return engine_.Activate(ctx, *req, writer);
  }
  grpc::Status StreamActivatedJobs(grpc::ServerContext* ctx, const gateway_protocol::StreamActivatedJobsRequest* req,
                                   grpc::ServerWriter<gateway_protocol::ActivatedJob>* writer) override {
    if (auto st = auth_.Check(ctx); !st.ok()) return st;
    return engine_.Stream(ctx, *req, writer);
  }
  grpc::Status CompleteJob(grpc::ServerContext* ctx, const gateway_protocol::CompleteJobRequest* req,
                           gateway_protocol::CompleteJobResponse*) override {
    if (auto st = auth_.Check(ctx); !st.ok()) return st;
    return engine_.Complete(*req);
  }
  grpc::Status FailJob(grpc::ServerContext* ctx, const gateway_protocol::FailJobRequest* req,
                       gateway_protocol::FailJobResponse*) override {
    if (auto st = auth_.Check(ctx); !st.ok()) return st;
    return engine_.Fail(*req);
  }
  grpc::Status Topology(grpc::ServerContext* ctx, const gateway_protocol::TopologyRequest*,
                        gateway_protocol::TopologyResponse* resp) override {
    if (auto st = auth_.Check(ctx); !st.ok()) return st;
    *resp = engine_.Topology();
    return grpc::Status::OK;
  }

 private:
  standin::Engine& engine_;
  Auth& auth_;
};

void Reply(httplib::Response& res, const Document& doc, int status = 200) {
  auto text = service::json::Marshal(doc);
  res.status = status;
  res.set_content(text ? *text : std::string("null"), "application/json");
}

void BadRequest(httplib::Response& res, const std::string& message) { Reply(res, Document{{"error", message}}, 400); }

// A field that carries JSON text: a string is taken as written, anything else is encoded.
std::string TextField(const Document& body, const char* name, const std::string& fallback) {
  if (!body.contains(name)) return fallback;
  const Document& v = body[name];
  if (v.is_string()) return v.get<std::string>();
  auto text = service::json::Marshal(v);
  return text ? *text : fallback;
}

std::string TypeParam(const httplib::Request& req) { return req.has_param("type") ? req.get_param_value("type") : ""; }

void Routes(httplib::Server& http, standin::Engine& engine, Auth& auth) {
  http.Put("/auth", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = service::json::Unmarshal(req.body);
    if (!body || !body->is_object() || !body->contains("tokens") || !(*body)["tokens"].is_array()) {
      return BadRequest(res, "body must be {\"tokens\": [...]}");
    }
    std::set<std::string> tokens;
    for (const auto& t : (*body)["tokens"])
      if (t.is_string()) tokens.insert(t.get<std::string>());
    auth.Set(std::move(tokens));
    Reply(res, Document{{"ok", true}});
  });
  http.Get("/auth", [&](const httplib::Request&, httplib::Response& res) { Reply(res, auth.View()); });
  http.Get("/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  http.Post("/jobs", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = service::json::Unmarshal(req.body);
    if (!body || !body->is_object()) return BadRequest(res, "body must be a JSON object");
    standin::JobSpec request;
    if (!body->contains("type") || !(*body)["type"].is_string()) return BadRequest(res, "type is required");
    request.type = (*body)["type"].get<std::string>();
    request.bpmn_process_id = body->value("bpmnProcessId", request.bpmn_process_id);
    request.element_id = body->value("elementId", request.element_id);
    request.retries = body->value("retries", request.retries);
    request.custom_headers = TextField(*body, "customHeaders", request.custom_headers);
    request.variables = TextField(*body, "variables", request.variables);
    if (body->contains("key") && (*body)["key"].is_number_integer()) request.key = (*body)["key"].get<int64_t>();
    int count = body->value("count", 1);
    if (count < 1 || count > 1000000) return BadRequest(res, "count must be 1 to 1000000");
    Reply(res, Document{{"keys", engine.CreateJobs(request, count)}});
  });
  http.Get(R"(/jobs/(-?\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    Document view = engine.JobView(std::stoll(req.matches[1]));
    if (view.is_null()) return Reply(res, Document{{"error", "no such job"}}, 404);
    Reply(res, view);
  });
  http.Delete(R"(/jobs/(-?\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    bool ok = engine.Cancel(std::stoll(req.matches[1]));
    Reply(res, Document{{"canceled", ok}}, ok ? 200 : 404);
  });
  http.Get("/stats",
           [&](const httplib::Request& req, httplib::Response& res) { Reply(res, engine.Stats(TypeParam(req))); });
  http.Get("/completions", [&](const httplib::Request& req, httplib::Response& res) {
    Reply(res, engine.Completions(TypeParam(req)));
  });
  http.Get("/failures",
           [&](const httplib::Request& req, httplib::Response& res) { Reply(res, engine.Failures(TypeParam(req))); });
  http.Get("/incidents",
           [&](const httplib::Request& req, httplib::Response& res) { Reply(res, engine.Incidents(TypeParam(req))); });
  http.Get("/activations", [&](const httplib::Request& req, httplib::Response& res) {
    Reply(res, engine.Activations(TypeParam(req)));
  });
  http.Put("/settings", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = service::json::Unmarshal(req.body);
    if (!body || !body->is_object()) return BadRequest(res, "body must be a JSON object");
    engine.SetLockOverride(body->value("type", std::string()), body->value("lockTimeoutMs", int64_t{0}));
    Reply(res, Document{{"ok", true}});
  });
  http.Post("/faults", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = service::json::Unmarshal(req.body);
    if (!body || !body->is_object()) return BadRequest(res, "body must be a JSON object");
    standin::Fault f;
    f.method = body->value("method", std::string());
    f.code = body->value("code", 14);
    f.message = body->value("message", std::string("injected fault"));
    f.remaining = body->value("count", 1);
    f.delay_ms = body->value("delayMs", int64_t{0});
    if (f.method != "CompleteJob" && f.method != "FailJob" && f.method != "ActivateJobs" &&
        f.method != "StreamActivatedJobs") {
      return BadRequest(res, "method must be CompleteJob, FailJob, ActivateJobs or StreamActivatedJobs");
    }
    engine.AddFault(std::move(f));
    Reply(res, Document{{"ok", true}});
  });
}

int IntArg(const char* v) { return static_cast<int>(std::strtol(v, nullptr, 10)); }

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return in.good() && !out.empty();
}

}  // namespace

int main(int argc, char** argv) {
  int grpc_port = 0, http_port = 0;
  std::string ports_file, tls_cert, tls_key, state_file;
  standin::EngineOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--grpc-port")
      grpc_port = IntArg(argv[i + 1]);
    else if (a == "--http-port")
      http_port = IntArg(argv[i + 1]);
    else if (a == "--ports-file")
      ports_file = argv[i + 1];
    else if (a == "--partitions")
      options.partitions = IntArg(argv[i + 1]);
    else if (a == "--max-jobs-per-message")
      options.max_jobs_per_message = IntArg(argv[i + 1]);
    else if (a == "--lock-timeout-ms")
      options.lock_timeout_override = std::strtoll(argv[i + 1], nullptr, 10);
    else if (a == "--deadline-skew-ms")
      options.deadline_skew_ms = std::strtoll(argv[i + 1], nullptr, 10);
    else if (a == "--stream-hang-after")
      options.stream_hang_after = IntArg(argv[i + 1]);
    else if (a == "--job-streams")
      options.job_streams = std::string(argv[i + 1]) != "off";
    else if (a == "--tls-cert")
      tls_cert = argv[i + 1];
    else if (a == "--tls-key")
      tls_key = argv[i + 1];
    else if (a == "--state-file")
      state_file = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  standin::Engine engine(options);
  if (std::string text; !state_file.empty() && ReadFile(state_file, text)) {
    auto state = service::json::Unmarshal(text);
    if (!state || !engine.Restore(*state)) {
      std::fprintf(stderr, "gateway stand-in: cannot read the state in %s\n", state_file.c_str());
      return 2;
    }
  }
  Auth auth;
  Service service(engine, auth);
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (!tls_cert.empty() || !tls_key.empty()) {
    grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
    if (!ReadFile(tls_cert, pair.cert_chain) || !ReadFile(tls_key, pair.private_key)) {
      std::fprintf(stderr, "gateway stand-in: cannot read --tls-cert or --tls-key\n");
      return 2;
    }
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back(std::move(pair));
    creds = grpc::SslServerCredentials(tls);
  }
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(grpc_port), creds, &selected);
  builder.RegisterService(&service);
  builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  // Clients' keep-alive pings are welcome down to one a second, as a gateway that permits them
  // (the real one allows 30 s by default).
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || selected == 0) {
    std::fprintf(stderr, "gateway stand-in: cannot listen on gRPC port %d\n", grpc_port);
    return 1;
  }

  httplib::Server http;
  Routes(http, engine, auth);
  int bound =
      http_port ? (http.bind_to_port("127.0.0.1", http_port) ? http_port : -1) : http.bind_to_any_port("127.0.0.1");
  if (bound <= 0) {
    std::fprintf(stderr, "gateway stand-in: cannot listen on HTTP port %d\n", http_port);
    return 1;
  }
  std::thread http_thread([&] { http.listen_after_bind(); });

  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop.load()) {
      engine.Tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the engine's clock: locks run out between ticks
    }
  });

  if (!ports_file.empty()) {
    std::string tmp = ports_file + ".tmp";
    {
      std::ofstream out(tmp);
      out << "GRPC_PORT=" << selected << "\nHTTP_PORT=" << bound << "\n";
    }
    std::rename(tmp.c_str(), ports_file.c_str());
  }
  std::fprintf(stderr, "gateway stand-in: gRPC 127.0.0.1:%d, control http://127.0.0.1:%d\n", selected, bound);

  int sig = 0;
  sigwait(&signals, &sig);
  engine.Shutdown();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  http.stop();
  http_thread.join();
  stop = true;
  ticker.join();
  if (!state_file.empty()) {
    auto text = service::json::Marshal(engine.Snapshot());
    std::string tmp = state_file + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << (text ? *text : std::string("{}"));
    }
    std::rename(tmp.c_str(), state_file.c_str());
  }
  return 0;
}
