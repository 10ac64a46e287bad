#include "service/flow/job/flow.h"

#include "service/flow/job/resolve.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/util/formatx/sprintf.h"
#include "service/util/json/path.h"

namespace service::flow {
namespace {

using errors::Error;
using formatx::Sprintf;

// The result of one envelope run; `gone` marks a complete command answered with NOT_FOUND.
struct Outcome {
  errors::Status status;
  bool gone = false;
};

Outcome Failed(std::string message) { return {errors::Fail(std::move(message)), false}; }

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

Outcome Run(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
            const std::shared_ptr<api::Client>& api_client, const Handler& handler) {
  // 1-2: headers and the settings text.
  auto headers = DecodeObject(job.customheaders());
  if (!headers) return Failed(Sprintf("获取header错误,%s", headers.error()));
  for (const auto& [name, value] : headers->items()) {
    if (!value.is_string()) {
      return Failed(Sprintf("获取header错误,%s",
                            Sprintf("json: cannot unmarshal %s into the text of header %q",
                                    std::string(KindName(value)), name)));
    }
  }
  auto config = headers->find("config");
  if (config == headers->end()) return Failed("未找到配置字段");
  logger::Debugf("流程 [{}] 头数据: {}", job.bpmnprocessid(), Render(*headers));

  // 4-7: variables and the project id.
  auto variables = DecodeObject(job.variables());
  if (!variables) return Failed(Sprintf("获取变量错误,%s", variables.error()));
  logger::Debugf("流程 [{}] 变量数据: {}", job.bpmnprocessid(), Render(*variables));
  auto variables_text = json::Marshal(*variables);
  if (!variables_text) return {errors::Fail(variables_text.error()), false};
  json::QueryResult project = json::Get(*variables_text, "#project");
  if (!project.Exists()) return Failed("未找到项目ID");
  const std::string project_id = project.String();

  // 8-10: the settings, resolved against the variables.
  auto settings = json::Unmarshal(config->get<std::string>());
  if (!settings) return Failed(Sprintf("转换配置信息错误,%s", settings.error()));
  auto resolved = resolveSettings(ctx, api_client, *variables_text, std::move(*settings));
  if (!resolved) return Failed(Sprintf("变量替换错误,%s", resolved.error()));
  logger::Debugf("处理后的数据: {}", Render(*resolved));

  // 11-12: the business step; a non-empty document goes under the element id.
  auto result = handler(project_id, *resolved);
  if (!result) return Failed(Sprintf("处理结果错误,%s", result.error()));
  if (result->has_value() && !(*result)->is_null() && !(*result)->empty()) {
    (*variables)[job.elementid()] = std::move(**result);
  }

  // 13-14: complete with all variables.
  auto payload = json::Marshal(*variables);
  if (!payload) return Failed(Sprintf("创建请求错误,%s", payload.error()));
  auto sent = client.CompleteJob(ctx, job.key(), *payload);
  if (!sent) return {errors::Fail(Sprintf("发请求错误,%s", sent.error().error)), sent.error().NotFound()};
  return {};
}

}  // namespace

errors::Status flowHandler(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                           const std::shared_ptr<api::Client>& api_client, const Handler& handler) {
  return Run(ctx, client, job, api_client, handler).status;
}

void Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
          const std::shared_ptr<api::Client>& api_client, const Handler& handler) {
  Outcome out = Run(ctx, client, job, api_client, handler);
  if (out.status) {
    metrics::JobCompleted();
    logger::Debugf("执行任务 [{}] 成功", job.bpmnprocessid());
    return;
  }
  const std::string& message = out.status.error().Message();
  if (out.gone) {
    metrics::CommandNotFound("complete");
    // The engine no longer has the job (completed after its lock ran out, or cancelled): nothing to fail.
    logger::Warnf("流程 [{}] {}", job.bpmnprocessid(), message);
    return;
  }
  logger::Errorf("流程 [{}] {}", job.bpmnprocessid(), message);
  auto failed = zeebe::FailJob(ctx, client, job, "%s", message);
  if (failed) metrics::JobFailed(message, job.retries() - 1);
  if (!failed) {
    if (failed.error().NotFound()) {
      metrics::CommandNotFound("fail");
      logger::Warnf("流程 [{}] 失败请求错误,{}", job.bpmnprocessid(), failed.error().error.Message());
    } else {
      logger::Errorf("流程 [{}] 失败请求错误,{}", job.bpmnprocessid(), failed.error().error.Message());
    }
  }
}

void handleJob(zeebe::JobClient& client, const zeebe::ActivatedJob& job,
               const std::shared_ptr<api::Client>& api_client, const HandlerFactory& make_handler) {
  Context ctx = Context::Background().WithTimeout(kJobTimeout).WithCancel();
  zeebe::WriteStderr(Sprintf("handleJob: %+v \n", client.Describe()));
  zeebe::WriteStderr(Sprintf("job: %+v \n", job.ShortDebugString()));
  Handler handler = make_handler(ctx);
  Flow(ctx, client, job, api_client, handler);
  ctx.Cancel();
}

}  // namespace service::flow
