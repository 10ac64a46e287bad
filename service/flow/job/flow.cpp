#include "service/flow/job/flow.h"

#include <iterator>
#include <vector>

#include "service/flow/job/resolve.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/util/formatx/sprintf.h"
#include "service/util/json/path.h"

namespace service::flow {
namespace {

using errors::Error;
using errors::Step;
using formatx::Sprintf;

// An error of the envelope's own step: whatever the cause marked, the envelope's step is where it failed.
Error At(Error e, Step step) { return std::move(e.SetStep(step)); }
Error At(std::string message, Step step) { return At(Error(std::move(message)), step); }

// The context of a complete or fail command: its own bounded time, not what is left of the job's.
Context CommandContext() { return Context::Background().WithTimeout(zeebe::kCommandTimeout); }

const char* KindName(const Document& v) {
  switch (v.type()) {
    case Document::value_t::null: return "null";
    case Document::value_t::boolean: return "bool";
    case Document::value_t::string: return "string";
    case Document::value_t::array: return "array";
    case Document::value_t::object: return "object";
    default: return "number";
  }
}

// Decodes a JSON object; null counts as an empty object.
errors::Result<Document> DecodeObject(const std::string& text) {
  auto doc = json::Unmarshal(text);
  if (!doc) return errors::Fail(doc.error());
  if (doc->is_null()) return Document::object();
  if (!doc->is_object()) {
    return errors::Fail(Sprintf("json: cannot unmarshal %s into an object", std::string(KindName(*doc))));
  }
  return doc;
}

std::string Render(const Document& doc) {
  auto text = json::Marshal(doc);
  return text ? *text : std::string("<unencodable>");
}

// The variables as the codec encodes them, with where each top-level member's text begins and ends,
// so that the completion is written by splicing in one member rather than encoding everything again.
struct EncodedVariables {
  std::string text;
  std::vector<size_t> begins, ends;
};

errors::Result<EncodedVariables> EncodeVariables(const Document& variables) {
  EncodedVariables out;
  const auto& members = variables.get_ref<const Document::object_t&>();
  out.begins.reserve(members.size());
  out.ends.reserve(members.size());
  out.text += '{';
  for (const auto& [key, value] : members) {
    if (!out.ends.empty()) out.text += ',';
    out.begins.push_back(out.text.size());
    json::AppendQuoted(out.text, key);
    out.text += ':';
    if (auto st = json::AppendEncoded(out.text, value, 1); !st) return std::unexpected(st.error());
    out.ends.push_back(out.text.size());
  }
  out.text += '}';
  return out;
}

// The encoding of `variables` with `key` set to `value`: the same text the codec gives for the
// changed document.
errors::Result<std::string> WithMember(const EncodedVariables& encoded, const Document& variables,
                                       const std::string& key, const Document& value) {
  const auto& members = variables.get_ref<const Document::object_t&>();
  auto at = members.lower_bound(key);
  const size_t i = static_cast<size_t>(std::distance(members.begin(), at));
  const bool replaces = at != members.end() && at->first == key;
  const size_t next = replaces ? i + 1 : i;
  std::string out;
  out.reserve(encoded.text.size() + 256);
  out.append(encoded.text, 0, i > 0 ? encoded.ends[i - 1] : 1);
  if (i > 0) out += ',';
  json::AppendQuoted(out, key);
  out += ':';
  if (auto st = json::AppendEncoded(out, value, 1); !st) return std::unexpected(st.error());
  if (next < members.size()) {
    out += ',';
    out.append(encoded.text, encoded.begins[next], std::string::npos);
  } else {
    out += '}';
  }
  return out;
}

journal::JobJournal NoJournal(const zeebe::Job& job) { return journal::JobJournal({}, IdentityOf(job)); }

}  // namespace

errors::Status flowHandler(const Context& ctx, zeebe::JobClient& client, const zeebe::Job& job,
                           const std::shared_ptr<api::Client>& api_client, const Handler& handler,
                           journal::JobJournal& journal) {
  std::optional<metrics::StageTimer> decoding(metrics::Stage::kDecode);
  // The headers, each a text, and the settings text under "config".
  auto headers = DecodeObject(job.custom_headers);
  if (!headers) return errors::Fail(At(errors::Wrap(headers.error(), "获取header错误,"), Step::kHeader));
  for (const auto& [name, value] : headers->items()) {
    if (!value.is_string()) {
      return errors::Fail(At(
          Sprintf("获取header错误,%s",
                  Sprintf("json: cannot unmarshal %s into the text of header %q", std::string(KindName(value)), name)),
          Step::kHeader));
    }
  }
  auto config = headers->find("config");
  if (config == headers->end()) return errors::Fail(At("未找到配置字段", Step::kConfig));
  const bool debug = logger::Enabled(logger::Level::kDebug);
  if (debug) logger::Debugf("流程 [{}] 头数据: {}", job.bpmn_process_id, Render(*headers));

  // The variables and the project id among them.
  auto variables = DecodeObject(job.variables);
  if (!variables) return errors::Fail(At(errors::Wrap(variables.error(), "获取变量错误,"), Step::kVariables));
  if (debug) logger::Debugf("流程 [{}] 变量数据: {}", job.bpmn_process_id, Render(*variables));
  auto encoded = EncodeVariables(*variables);
  if (!encoded) return errors::Fail(At(encoded.error(), Step::kVariables));
  const std::string& variables_text = encoded->text;
  json::QueryResult project = json::Get(variables_text, "#project");
  if (!project.Exists()) return errors::Fail(At("未找到项目ID", Step::kProject));
  const std::string project_id = project.String();
  decoding.reset();

  // The claim goes with the job's first command to the store (the handler's), or on its own when it
  // is needed first.
  journal.Claim(ctx, project_id);
  std::optional<Document> result;
  // An earlier attempt stored its record: the job completes with what it returned, whatever this
  // attempt meets on its way (the handler asks before it stores).
  auto earlier_result = [&] {
    if (!journal.Result()) return false;
    logger::Infof("流程 [{}] 任务 {} 的记录已在此前存储,按任务日志完成", job.bpmn_process_id, job.key);
    result = *journal.Result();
    return true;
  };
  // The settings, resolved against the variables.
  std::optional<metrics::StageTimer> resolving(metrics::Stage::kResolve);
  auto settings = json::Unmarshal(config->get<std::string>());
  if (!settings) return errors::Fail(At(errors::Wrap(settings.error(), "转换配置信息错误,"), Step::kSettings));
  auto resolved = ResolveSettings(ctx, api_client, variables_text, std::move(*settings));
  resolving.reset();
  if (!resolved) {
    if (!earlier_result()) {
      return errors::Fail(errors::AtStep(errors::Wrap(resolved.error(), "变量替换错误,"), Step::kResolve));
    }
  } else {
    if (debug) logger::Debugf("处理后的数据: {}", Render(*resolved));
    // The business step; a non-empty document it returns goes under the element id.
    auto handled = handler(project_id, *resolved);
    if (!earlier_result()) {
      if (!handled) return errors::Fail(errors::AtStep(errors::Wrap(handled.error(), "处理结果错误,"), Step::kHandler));
      result = std::move(*handled);
      journal.Stored(result ? *result : Document());
    }
  }

  // Complete the job with all variables.
  errors::Result<std::string> payload;
  if (result.has_value() && !result->is_null() && !result->empty()) {
    payload = WithMember(*encoded, *variables, job.element_id, *result);
  } else {
    payload = std::move(encoded->text);
  }
  if (!payload) return errors::Fail(At(errors::Wrap(payload.error(), "创建请求错误,"), Step::kEncode));
  // Its own time: work that is done (a record stored) is reported even when the job's context has
  // just run out, rather than left to the lock and done again.
  auto sent = [&] {
    metrics::StageTimer completing(metrics::Stage::kComplete);
    return client.CompleteJob(CommandContext(), job.key, *payload);
  }();
  if (!sent) {
    if (sent.error().NotFound()) journal.Completed(false, kJournalKeepAfterLateComplete);
    return errors::Fail(At(errors::Wrap(sent.error().error, "发请求错误,"), Step::kComplete));
  }
  // Accepted while the lock still held (a second kept back for the answer's way): no other worker
  // can have the job, so its entry goes.
  auto lock_end = zeebe::LockEnd(job);
  const bool within_lock = lock_end && Context::SteadyClock::now() + std::chrono::seconds(1) < *lock_end;
  journal.Completed(within_lock, kJournalKeepAfterLateComplete);
  return {};
}

Context::SteadyClock::time_point JobDeadline(const zeebe::Job& job) {
  const auto now = Context::SteadyClock::now();
  auto deadline = now + kJobTimeout;
  if (auto lock_end = zeebe::LockEnd(job)) {
    // A tenth of the lock left, at most a second, is kept for the complete or fail command, so that
    // it reaches the engine while the job is still this worker's.
    auto left = *lock_end - now;
    auto reserve = left > Context::SteadyClock::duration::zero()
                       ? std::min<Context::SteadyClock::duration>(kLockReserve, left / 10)
                       : Context::SteadyClock::duration::zero();
    deadline = std::min(deadline, *lock_end - reserve);
  }
  return deadline;
}

journal::JobIdentity IdentityOf(const zeebe::Job& job) {
  return {job.key, job.process_instance_key, job.element_instance_key, job.element_id, ""};
}

errors::Status flowHandler(const Context& ctx, zeebe::JobClient& client, const zeebe::Job& job,
                           const std::shared_ptr<api::Client>& api_client, const Handler& handler) {
  auto off = NoJournal(job);
  return flowHandler(ctx, client, job, api_client, handler, off);
}

void Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::Job& job,
          const std::shared_ptr<api::Client>& api_client, const Handler& handler) {
  auto off = NoJournal(job);
  Flow(ctx, client, job, api_client, handler, off);
}

void Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::Job& job,
          const std::shared_ptr<api::Client>& api_client, const Handler& handler, journal::JobJournal& journal) {
  errors::Status out = flowHandler(ctx, client, job, api_client, handler, journal);
  if (out) {
    metrics::JobCompleted();
    logger::Debugf("执行任务 [{}] 成功", job.bpmn_process_id);
    return;
  }
  const std::string& message = out.error().Message();
  // Only the complete command's own NOT_FOUND carries this kind: the business step issues no job commands.
  if (out.error().Is(errors::Kind::kNotFound)) {
    metrics::CommandNotFound("complete");
    // The engine no longer has the job (completed after its lock ran out, or cancelled): nothing to fail.
    logger::Warnf("流程 [{}] {}", job.bpmn_process_id, message);
    return;
  }
  logger::Errorf("流程 [{}] {}", job.bpmn_process_id, message);
  // Before the fail command lets the job come back.
  journal.Failed();
  auto failed = zeebe::FailJob(CommandContext(), client, job, "%s", message);
  if (failed) metrics::JobFailed(out.error().step(), job.retries - 1);
  if (!failed) {
    if (failed.error().NotFound()) {
      metrics::CommandNotFound("fail");
      logger::Warnf("流程 [{}] 失败请求错误,{}", job.bpmn_process_id, failed.error().error.Message());
    } else {
      logger::Errorf("流程 [{}] 失败请求错误,{}", job.bpmn_process_id, failed.error().error.Message());
    }
  }
}

void RunJob(zeebe::JobClient& client, const zeebe::Job& job, const std::shared_ptr<api::Client>& api_client,
            const HandlerFactory& make_handler) {
  RunJob(client, job, api_client, journal::Settings{},
         [&make_handler](const Context& job_ctx, journal::JobJournal&) { return make_handler(job_ctx); });
}

void RunJob(zeebe::JobClient& client, const zeebe::Job& job, const std::shared_ptr<api::Client>& api_client,
            const journal::Settings& journal_settings, const JournaledHandlerFactory& make_handler) {
  journal::JobJournal journal(journal_settings, IdentityOf(job));
  Context ctx = journal.Carrier(Context::Background().WithDeadline(JobDeadline(job)).WithCancel());
  zeebe::WriteJobLines(client.Describe(), job);
  Handler handler = make_handler(ctx, journal);
  Flow(ctx, client, job, api_client, handler, journal);
  ctx.Cancel();
}

}  // namespace service::flow
