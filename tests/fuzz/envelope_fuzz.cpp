// The job envelope: a job's custom headers (first line) and variables (rest) decoded, the settings
// of its "config" header resolved and the job completed. Script markers are rejected (the script
// engine is not fuzzed here); references run without an API client.
#include "service/flow/job/flow.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

class RecordingJobs : public service::zeebe::JobClient {
 public:
  service::zeebe::CommandStatus CompleteJob(const service::Context&, int64_t, const std::string& variables) override {
    if (!service::json::Unmarshal(variables)) tabfill::fuzz::Violation("the job completes with bad JSON", variables);
    return {};
  }
  service::zeebe::CommandStatus FailJob(const service::Context&, int64_t, int32_t, const std::string&) override {
    return {};
  }
  std::string Describe() const override { return "fuzz"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace service;
  auto text = tabfill::fuzz::AsText(data, size);
  if (text.find("{#") != text.npos || text.find("<js>") != text.npos) return -1;
  auto [headers, variables] = tabfill::fuzz::SplitLine(text);
  zeebe::Job job;
  job.key = 1;
  job.bpmn_process_id = "fuzz";
  job.element_id = "task";
  job.custom_headers = std::string(headers);
  job.variables = std::string(variables);
  RecordingJobs jobs;
  flow::Handler handler = [](const std::string&, const Document& settings) -> errors::Result<std::optional<Document>> {
    return std::optional<Document>(settings);
  };
  (void)flow::flowHandler(Context::Background(), jobs, job, nullptr, handler);
  return 0;
}
