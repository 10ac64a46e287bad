// `tabfill -c FILE --check` through the built binary against the stack: every dependency answering,
// each one unreachable in turn (a closed port, and a port that accepts but never answers), the gateway
// with credentials, and the broker as RabbitMQ.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "tests/integration/zeebe/standin.h"
#include "tests/integration/zeebe/token_endpoint.h"
#include "tests/support/process.h"
#include "tests/support/stack_env.h"
#include "tests/support/stack_stores.h"
#include "tests/support/tabfill_process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tabfill::testing;
using namespace std::chrono_literals;
using service::Document;
using ::testing::HasSubstr;
using ::testing::Not;

// These are the names that start the result lines of a run with the MQTT broker. The unreachable
// test relies on there being five, as it expects "1 of 5".
const std::vector<std::string> kNames = {"Mongo", "Redis", "Zeebe", "MQTT", "API"};

// A loopback port that takes connections into its backlog and never answers.
class SilentPort {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. Nothing
  // calls accept: the kernel completes the handshake by itself, so a client connects and then
  // waits for a reply that never comes.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct CheckRun {
  std::optional<int> status;
  std::string out, err;
  // The dependency's line ("<name>  <address>  <result>  <n> ms"), or "" when there is none.
  std::string LineOf(const std::string& name) const {
    // The space added to the name keeps a longer name with the same start from matching, and the
    // first matching line wins.
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
      if (l.rfind(name + " ", 0) == 0) return l;
    return "";
  }
  // Reads the time from the end of a result line: one ending in "  12 ms" gives 12. The pattern is
  // anchored there, so digits in the address are not taken for it. A line without such an ending
  // gives -1.
  static int64_t Millis(const std::string& line) {
    std::smatch m;
    return std::regex_search(line, m, std::regex("  ([0-9]+) ms$")) ? std::stoll(m[1]) : -1;
  }
};

class Check : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = FreshTestDir("tabfill-check"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  CheckRun CheckWith(const Document& config) {
    const std::string path = (dir_ / "tabfill.json").string();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // process reads it. A second call in the same test overwrites it.
    std::ofstream(path) << config.dump(1);
    Process p({BinaryDir() + "/cmd/tabfill/tabfill", "-c", path, "--check"});
    CheckRun r;
    r.status = p.Wait(60s);  // a hang guard: every probe has its own bound of 5 s
    r.out = p.out();
    r.err = p.err();
    return r;
  }

  // A dependency without a line fails here too, since LineOf then gives an empty string.
  static void ExpectOk(const CheckRun& r, const std::vector<std::string>& names) {
    for (const auto& n : names) EXPECT_THAT(r.LineOf(n), HasSubstr("  ok, ")) << n << "\n" << r.out << r.err;
  }

  GatewayStandin gw_;
  std::filesystem::path dir_;
};

TEST_F(Check, EveryDependencyAnswers) {
  Document c = StackConfig(gw_.Address());
  c["Redis"] = {{"Addrs", {RequireStackValue("REDIS_AUTH_ADDR")}},
                {"Password", RequireStackValue("REDIS_AUTH_PASSWORD")}};
  auto r = CheckWith(c);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ExpectOk(r, kNames);
  EXPECT_THAT(r.LineOf("Redis"), HasSubstr("hash \"authToken\" readable"));
  EXPECT_THAT(r.LineOf("Zeebe"), HasSubstr("brokers 1"));
  EXPECT_THAT(r.out, HasSubstr("check: every dependency answered"));
  // The configuration as the service prints it: masked.
  EXPECT_THAT(r.out, HasSubstr("\"Password\": \"******\""));
  // Both streams are searched, because an error text could reveal the password as well as the
  // printed configuration.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(RequireStackValue("REDIS_AUTH_PASSWORD"))));
  // No worker: nothing was asked of the gateway but its topology.
  EXPECT_EQ(gw_.Activations(kJobType).size(), 0u);
}

TEST_F(Check, EachUnreachableDependencyIsNamedWithinItsBound) {
  struct Case {
    std::string name;
    std::function<void(Document&, int port)> point;
  };
  // Each case redirects one dependency and leaves the rest of the stack's configuration alone, so
  // exactly one failure is expected.
  const std::vector<Case> cases = {
      {"Mongo", [](Document& c, int p) { c["Mongo"]["Addr"] = "mongodb://127.0.0.1:" + std::to_string(p); }},
      {"Redis", [](Document& c, int p) { c["Redis"]["Addrs"] = {"127.0.0.1:" + std::to_string(p)}; }},
      {"Zeebe", [](Document& c, int p) { c["Zeebe"]["GatewayAddress"] = "127.0.0.1:" + std::to_string(p); }},
      {"MQTT", [](Document& c, int p) { c["MQTT"]["Port"] = p; }},
      {"API", [](Document& c, int p) { c["API"]["Host"] = "127.0.0.1:" + std::to_string(p); }},
  };
  SilentPort silent;
  for (const auto& tc : cases) {
    // A closed port refuses the connection at once, while the silent one accepts it, so only the
    // probe's own time limit can end the wait.
    for (bool answers_nothing : {false, true}) {
      SCOPED_TRACE(tc.name + (answers_nothing ? " on a port that never answers" : " on a closed port"));
      Document c = StackConfig(gw_.Address());
      tc.point(c, answers_nothing ? silent.port() : FreePort());
      auto r = CheckWith(c);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      std::string line = r.LineOf(tc.name);
      ASSERT_FALSE(line.empty()) << r.out;
      EXPECT_THAT(line, Not(HasSubstr("  ok, ")));
      // The 5000 ms bound gets 1000 ms of slack, so a line may report at most 6000 ms.
      EXPECT_LE(CheckRun::Millis(line), 5'000 + 1'000) << line;  // cut at the bound, not the library's own wait
      // One failed probe must neither stop the others nor change their results.
      std::vector<std::string> others;
      for (const auto& n : kNames)
        if (n != tc.name) others.push_back(n);
      ExpectOk(r, others);
      EXPECT_THAT(r.out, HasSubstr("check: 1 of 5 dependencies failed"));
    }
  }
}

TEST_F(Check, GatewayCredentialsFetchAToken) {
  TokenEndpoint tokens(gw_, 60);
  Document c = StackConfig(gw_.Address());
  c["Zeebe"]["ClientId"] = "worker";
  c["Zeebe"]["ClientSecret"] = "s3cr3t-value";
  c["Zeebe"]["AuthorizationServerUrl"] = tokens.Url();
  auto r = CheckWith(c);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.LineOf("Zeebe"), HasSubstr("token fetched"));
  // One run asks for exactly one token. This count is read before the endpoint is told to refuse.
  EXPECT_EQ(tokens.Issued(), 1);
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cr3t-value")));

  tokens.FailWith(401);  // a refused token: the gateway is named
  r = CheckWith(c);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.LineOf("Zeebe"), Not(HasSubstr("  ok, "))) << r.out;
  ExpectOk(r, {"Mongo", "Redis", "MQTT", "API"});
}

TEST_F(Check, RabbitMQBroker) {
  Document c = StackConfig(gw_.Address());
  // With this type the broker is reported as "RabbitMQ", a name kNames lacks, so that line is
  // checked by itself and the exit status covers the rest.
  c["MQ"]["MQType"] = "rabbit";
  c["RabbitMQ"] = {{"Host", RequireStackValue("RABBITMQ_HOST")},
                   {"Port", std::stoi(RequireStackValue("RABBITMQ_PORT"))},
                   {"Username", RequireStackValue("RABBITMQ_USER")},
                   {"Password", RequireStackValue("RABBITMQ_PASSWORD")},
                   {"VHost", "/"}};
  auto r = CheckWith(c);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ExpectOk(r, {"RabbitMQ"});
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(RequireStackValue("RABBITMQ_PASSWORD"))));

  // Only the password differs from the run that passed, so the failure comes from the login and
  // not from the address.
  c["RabbitMQ"]["Password"] = "wrong";
  r = CheckWith(c);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.LineOf("RabbitMQ"), HasSubstr("创建AMQP客户端错误")) << r.out;
}

}  // namespace
