#pragma once
// The built service run by a test against the local stack: its configuration, its start and its stop.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "service/util/json/json.h"
#include "tests/support/process.h"
#include "tests/support/stack_env.h"

namespace tabfill::testing {

// A configuration for the stack's stores, broker and API, with the gateway at `gateway` (plaintext).
inline service::Document StackConfig(const std::string& gateway) {
  std::string mqtt = RequireStackValue("MQTT_ADDR");
  return {
      {"Log", {{"Level", 4}, {"Output", "stderr"}}},
      {"Mongo", {{"Addr", RequireStackValue("MONGO_URI")}}},
      {"Redis", {{"Addrs", {RequireStackValue("REDIS_ADDR")}}}},
      {"MQ", {{"MQType", "mqtt"}}},
      {"MQTT", {{"Host", "127.0.0.1"}, {"Port", std::stoi(mqtt.substr(mqtt.find(':') + 1))}}},
      {"API", {{"Host", RequireStackValue("API_ADDR")}, {"Timeout", 60}}},
      {"Zeebe", {{"GatewayAddress", gateway}, {"UsePlaintextConnection", true}}},
  };
}

// Writes `config` to dir/tabfill.json, starts the built binary on it and waits for its start line.
inline std::unique_ptr<Process> StartTabfill(const std::string& dir, const service::Document& config) {
  const std::string path = dir + "/tabfill.json";
  std::ofstream(path) << config.dump(1);
  auto p = std::make_unique<Process>(std::vector<std::string>{BinaryDir() + "/cmd/tabfill/tabfill", "-c", path});
  EXPECT_TRUE(p->WaitForStderr("服务启动")) << p->err();
  return p;
}

// SIGTERM, then the exit within 30 s with status 0.
inline void StopTabfill(Process& service) {
  service.Signal(SIGTERM);
  auto status = service.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << service.err();
  EXPECT_EQ(*status, 0);
}

}  // namespace tabfill::testing
