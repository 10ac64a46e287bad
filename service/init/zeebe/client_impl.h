#pragma once
// Shared between the client and its workers.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "service/context/clock.h"
#include "service/init/zeebe/gateway.grpc.pb.h"
#include "service/init/zeebe/zeebe.h"

namespace service::zeebe {

// One connection to the gateway for job commands and activations: replaced whole when found dead.
struct Link {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<gateway_protocol::Gateway::Stub> stub;
};

struct ClientImpl : JobClient {
  Settings settings;
  // What a new command link is made with.
  std::shared_ptr<grpc::ChannelCredentials> creds;
  grpc::ChannelArguments command_args;
  // Job streams run on a connection of their own: a stream held back by a full hand stops the
  // connection's flow-control window too, which would hold back the answers to job commands.
  std::shared_ptr<grpc::Channel> stream_channel;
  std::unique_ptr<gateway_protocol::Gateway::Stub> stream_stub;
  ClientOptions options;
  std::shared_ptr<oauth::TokenSource> tokens;  // none without credentials

  std::mutex mu;
  bool closed = false;
  std::vector<std::weak_ptr<WorkerCore>> workers;

  // The command link in use; calls take their own reference, so a replaced link lives on until its
  // last call ends.
  std::shared_ptr<Link> CommandLink() const;
  // A call on `dead` went unanswered past its time: the connection under it is taken as half-open,
  // which keep-alive would only find much later. Unless `dead` was replaced already, a new link takes
  // its place and the activations waiting on `dead` are cancelled, so that they are asked again on it.
  void ReplaceDeadLink(const Link& dead, std::string_view why);
  int64_t LinksReplaced() const;
  void SetLink(std::shared_ptr<Link> link);

  CommandStatus CompleteJob(const Context& ctx, int64_t job_key, const std::string& variables) override;
  CommandStatus FailJob(const Context& ctx, int64_t job_key, int32_t retries,
                        const std::string& error_message) override;
  std::string Describe() const override;

  // Pauses until `until` passes on the clock or `stop` holds (both checked every 100 ms). `watched`
  // (the command channel, or the stream's own), when not ready, is watched meanwhile and the pause ends
  // as soon as it turns ready (true).
  // Watching drives the connection attempt forward: with no call or watcher, gRPC only polls it every
  // few seconds.
  bool PauseWatching(grpc::Channel& watched, clock::Clock& clock, clock::TimePoint until,
                     const std::function<bool()>& stop) const;

  // Adds the bearer token to the call (and keeps it in `token`); an error status when none can be had
  // within the context.
  grpc::Status Authorize(const Context& ctx, grpc::ClientContext& rpc, std::string& token) const;
  // The gateway refused `token`: the next call fetches a new one.
  void Unauthenticated(const std::string& token) const;

 private:
  mutable std::mutex link_mu_;
  std::shared_ptr<Link> link_;
  int64_t links_replaced_ = 0;
};

// A new command link on the address; null when gRPC cannot make the channel.
std::shared_ptr<Link> NewLink(const ClientImpl& client);

// Cancels the worker's activation in flight when it runs on `dead`.
void CancelActivationOn(WorkerCore& core, const Link& dead);

// The job of a gateway answer, its texts moved out of the message.
Job JobFromProto(gateway_protocol::ActivatedJob&& job);

// "rpc error: code = NotFound desc = ..." for a failed status.
std::string StatusText(const grpc::Status& status);

// Starts the worker's threads.
std::shared_ptr<WorkerCore> StartWorker(std::shared_ptr<ClientImpl> client, std::string type, JobCallback handler,
                                        WorkerOptions options);
void CloseWorker(WorkerCore& core);

}  // namespace service::zeebe
