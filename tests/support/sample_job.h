#pragma once
// The activated job that envelope tests start from.
#include "service/init/zeebe/zeebe.h"

namespace tabfill::testing {

// Key 7 (instance 70, element instance 700), 3 retries, element "task" of process "p", the settings
// "{}" under its "config" header and the project "p1" among its variables; no lock end.
inline service::zeebe::Job SampleJob() {
  service::zeebe::Job job;
  job.key = 7;
  job.process_instance_key = 70;
  job.element_instance_key = 700;
  job.retries = 3;
  job.bpmn_process_id = "p";
  job.element_id = "task";
  job.custom_headers = R"({"config":"{}"})";
  job.variables = R"({"#project":"p1"})";
  return job;
}

}  // namespace tabfill::testing
