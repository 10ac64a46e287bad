#pragma once
// The service's series and one call per event. Recording does nothing until Enable(true), so
// components call these unconditionally.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/metrics/registry.h"

namespace service::metrics {

// Off by default; switched on at start when the metrics endpoint is configured.
void Enable(bool on);
bool Enabled();

// The registry with every tabfill_ series and the process series.
Registry& Default();

// ---- job worker ----
// Jobs received from an activation call ("poll") or a job stream ("stream").
void JobsActivated(int n, std::string_view source = "poll");
void ActivationFailed(std::chrono::milliseconds backoff);
// An activation ended OK or brought jobs: the gateway answered.
void ActivationSucceeded();
// The handler thread takes a job activated at `activated_epoch_ms` (engine clock, milliseconds).
void JobTaken(int64_t activated_epoch_ms);

// ---- envelope: the command sent for the job taken on this thread ----
void JobCompleted();
// A fail command was sent for a failure in `step`, leaving `retries` (<= 0: an incident).
void JobFailed(service::errors::Step step, int32_t retries);
// The engine answered NOT_FOUND to a complete or fail command.
void CommandNotFound(std::string_view command);
// The label of a failure's step: header, config, variables, project, settings, resolve (a script or a
// reference included), handler (the column map and the store included), encode, complete or other.
std::string_view FailureStep(service::errors::Step step);

// ---- where a job's time goes: tabfill_job_stage_seconds{stage} ----
// decode: the headers, the variables and the project id; journal: the claim of the job's entry; resolve: the whole
// resolution of the settings, its scripts and reference lookups included; script and reference: those parts of it, each
// run or lookup; column_map: the worksheet's column map; store: the record's store, with the lookup of an earlier
// attempt's record; complete: the complete command.
enum class Stage { kDecode, kJournal, kResolve, kScript, kReference, kColumnMap, kStore, kComplete };
void JobStage(Stage stage, std::chrono::steady_clock::duration took);
inline constexpr int kStages = 8;
std::string_view StageName(Stage stage);
// What the stage's series holds now: the bucket bounds (seconds) and the cumulative counts, +Inf last.
struct StageCounts {
  std::vector<double> bounds;
  std::vector<uint64_t> cumulative;
};
StageCounts StageSnapshot(Stage stage);
// Observes its stage from its making to its end.
class StageTimer {
 public:
  explicit StageTimer(Stage stage) : stage_(stage), started_(std::chrono::steady_clock::now()) {}
  ~StageTimer() { JobStage(stage_, std::chrono::steady_clock::now() - started_); }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  Stage stage_;
  std::chrono::steady_clock::time_point started_;
};

// ---- script engine ----
enum class ScriptEnd { kOk, kError, kTime, kMemory, kDeadline };
void ScriptRun(std::chrono::steady_clock::duration took, ScriptEnd end);

// ---- platform API: one request to a resource family ("ext", ..., "other"; status 0: no answer) ----
void ApiRequest(std::string_view family, int status, std::chrono::steady_clock::duration took);

// ---- stores ----
void KeyValueError();
void DocumentStoreError();
// A job journal operation failed (the job went on without it).
void JournalError();

// ---- readiness ----
// Start-up has finished.
void SetStarted(bool started);
// Why the service is not ready (empty: ready): start-up not finished, no activation succeeded yet,
// the latest activation failed (also while the next one is under way), or the key-value store's ping (`kv_ping_ok`)
// failed. Handlers that are all busy (so that no activation is asked for) do not make it not ready.
std::string NotReadyReason(bool kv_ping_ok);

}  // namespace service::metrics
