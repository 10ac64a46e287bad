// An activated job converted from the gateway's message keeps every field, and its one-line text form
// written without reflection reads exactly like the protocol library's.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "service/init/zeebe/client_impl.h"
#include "service/init/zeebe/zeebe.h"
#include "service/util/stderrline/stderr_line.h"

namespace {

using gateway_protocol::ActivatedJob;
using service::zeebe::Job;
using service::zeebe::JobFromProto;

// The numbers differ from one another, as do the texts, so two fields swapped in conversion cannot
// compare equal. The key needs more than 32 bits and one number is negative, which would expose
// narrowing or a lost sign.
ActivatedJob Full() {
  ActivatedJob job;
  job.set_key(2251799813685249);
  job.set_type("tabfillTableRecord");
  job.set_processinstancekey(-7);
  job.set_bpmnprocessid("order-flow");
  job.set_processdefinitionversion(3);
  job.set_processdefinitionkey(9);
  job.set_elementid("task");
  job.set_elementinstancekey(11);
  job.set_customheaders(R"({"config":"{\"name\":\"a\\\"b\"}"})");
  job.set_worker("default");
  job.set_retries(1);
  job.set_deadline(1700000000000);
  // Raw newline, tab, quotes, backslash, control bytes and non-ASCII text test how the one-line
  // form escapes a value.
  job.set_variables("{\"#project\":\"p\",\"note\":\"line1\nline2\ttab 'q' \\\\ \x01\x7f\",\"名\":\"值\"}");
  job.set_tenantid("<default>");
  return job;
}

// A copy of `proto` converted the way the worker converts each job.
Job Converted(const ActivatedJob& proto) { return JobFromProto(ActivatedJob(proto)); }

TEST(JobFromProto, KeepsEveryFieldByteForByte) {
  ActivatedJob sparse;
  sparse.set_key(5);
  sparse.set_retries(-1);
  sparse.set_variables("{}");
  const struct {
    const char* name;
    ActivatedJob proto;
  } cases[] = {
      {"every field set, each to its own value", Full()},
      {"no field set: zero numbers, empty texts", ActivatedJob()},
      {"a few fields set, no headers", sparse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ActivatedJob& p = c.proto;
    // Converts a copy, so p still holds its texts for the comparisons below.
    Job job = Converted(p);
    EXPECT_EQ(job.key, p.key());
    EXPECT_EQ(job.type, p.type());
    EXPECT_EQ(job.process_instance_key, p.processinstancekey());
    EXPECT_EQ(job.bpmn_process_id, p.bpmnprocessid());
    EXPECT_EQ(job.process_definition_version, p.processdefinitionversion());
    EXPECT_EQ(job.process_definition_key, p.processdefinitionkey());
    EXPECT_EQ(job.element_id, p.elementid());
    EXPECT_EQ(job.element_instance_key, p.elementinstancekey());
    EXPECT_EQ(job.custom_headers, p.customheaders());
    EXPECT_EQ(job.worker, p.worker());
    EXPECT_EQ(job.retries, p.retries());
    EXPECT_EQ(job.deadline, p.deadline());
    EXPECT_EQ(job.variables, p.variables());
    EXPECT_EQ(job.tenant_id, p.tenantid());
  }
}

TEST(JobFromProto, MovesTheTextsOutOfTheMessage) {
  // Long enough to live outside the string object: moved, the converted job holds the same buffer.
  ActivatedJob proto = Full();
  proto.set_variables("{\"#project\":\"p\",\"rows\":[" + std::string(4096, '1') + "]}");
  // The addresses are noted before the move and compared afterwards. EXPECT_EQ on char pointers
  // compares addresses, not characters, so a copied text would fail even with equal content.
  const char* headers = proto.customheaders().data();
  const char* variables = proto.variables().data();
  const std::string want_variables = proto.variables();
  Job job = JobFromProto(std::move(proto));
  EXPECT_EQ(job.custom_headers.data(), headers);
  EXPECT_EQ(job.variables.data(), variables);
  EXPECT_EQ(job.variables, want_variables);
}

TEST(JobText, ReadsLikeTheProtocolTextForm) {
  ActivatedJob empty;
  ActivatedJob sparse;
  sparse.set_key(5);
  sparse.set_retries(-1);
  sparse.set_variables("{}");
  // Fields set to zero or empty among filled ones: the text form must treat them as the library
  // does, whose output is the expected value here rather than a literal.
  ActivatedJob zeros = Full();
  zeros.set_key(0);
  zeros.set_type("");
  zeros.set_retries(0);
  for (const ActivatedJob& job : {Full(), empty, sparse, zeros}) {
    EXPECT_EQ(service::zeebe::JobText(Converted(job)), job.ShortDebugString());
  }
}

// What `write` puts on standard error, each line's leading date and time replaced by "<stamp> ".
std::string StderrOf(const std::function<void()>& write) {
  // Anything buffered earlier goes to the real standard error before descriptor 2 is pointed at
  // the temporary file.
  std::fflush(stderr);
  FILE* file = std::tmpfile();
  const int saved = ::dup(2);
  ::dup2(::fileno(file), 2);
  write();
  // Flushed while descriptor 2 still leads to the file; after the restore, buffered text would
  // miss the capture.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string text;
  // The duplicated descriptor shares the file's offset, which now stands after the written text.
  std::rewind(file);
  // An int keeps EOF apart from a 0xff byte.
  for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(file);
  // Matches only at the start of the text or after a newline, and $1 puts that newline back, so a
  // date elsewhere in a line stays.
  static const std::regex stamp(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(text, stamp, "$1<stamp> ");
}

TEST(JobText, JobLinesInOneWriteReadLikeTwoStderrLines) {
  ActivatedJob empty;
  ActivatedJob sparse;
  sparse.set_key(5);
  sparse.set_variables("{}");
  for (const ActivatedJob& job : {Full(), empty, sparse}) {
    const std::string client = "zeebe client {gateway: 127.0.0.1:26500, plaintext: true}";
    // The two writes may fall in different seconds, which is why the stamps are replaced before
    // the comparison.
    std::string two = StderrOf([&] {
      service::stderrline::Write("handleJob: " + client + " \n");
      service::stderrline::Write("job: " + service::zeebe::JobText(Converted(job)) + " \n");
    });
    std::string one = StderrOf([&] { service::zeebe::WriteJobLines(client, Converted(job)); });
    EXPECT_EQ(one, two);
    // A prefix test, as rfind from position 0 can match only there. It keeps two empty captures
    // from passing as equal.
    EXPECT_EQ(one.rfind("<stamp> handleJob: ", 0), 0u) << one;
  }
}

}  // namespace
