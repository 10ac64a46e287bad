#include "internal/app/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>
#include <filesystem>
#include <fstream>

#include "tests/support/stack_env.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using tabfill::config::Config;
using tabfill::config::Load;
using ::testing::HasSubstr;

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tabfill::testing::FreshTestDir("tabfill-config"); }
  void TearDown() override {
    for (const auto& k : env_) ::unsetenv(k.c_str());
    fs::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  void SetEnv(const std::string& k, const std::string& v) {
    ::setenv(k.c_str(), v.c_str(), 1);
    env_.push_back(k);
  }
  // Loads `path` into a fresh record; the failure text when it fails.
  std::string LoadError(const std::string& path) {
    Config c;
    auto r = Load({path}, c);
    return r ? std::string() : r.error().Text();
  }
  fs::path dir_;
  std::vector<std::string> env_;
};

TEST_F(ConfigTest, ExampleFilesOfAllThreeFormatsGiveTheSameRecord) {
  std::string src = tabfill::testing::SourceDir() + "/configs/";
  std::vector<std::string> printed;
  // One folder per format: next to a same-named .json file the other two would not be read.
  for (const char* name : {"tabfill.json", "yaml/tabfill.yaml", "toml/tabfill.toml"}) {
    Config c;
    auto r = Load({src + name}, c);
    ASSERT_TRUE(r) << name << ": " << r.error().Text();
    EXPECT_EQ(c.Mongo.Addr, "mongodb://127.0.0.1:27017") << name;
    EXPECT_EQ(c.Mongo.DBName, "tabfill");
    EXPECT_EQ(c.Redis.Addrs, std::vector<std::string>{"127.0.0.1:6379"});
    EXPECT_EQ(c.Zeebe.GatewayAddress, "127.0.0.1:26500");
    EXPECT_TRUE(c.Zeebe.UsePlaintextConnection);
    EXPECT_EQ(c.MQTT.Port, 1883);
    EXPECT_EQ(c.API.Host, "127.0.0.1:9000");
    EXPECT_EQ(c.Log.Level, 4);
    // off in every shipped file: several workers may start from one file on a host
    EXPECT_EQ(c.Metrics.Address, "") << name;
    printed.push_back(tabfill::config::MarshalMasked(c));
  }
  EXPECT_EQ(printed[0], printed[1]);
  EXPECT_EQ(printed[0], printed[2]);
}

TEST_F(ConfigTest, SearchAndFormatRules) {
  // The .json file is found first and read in the format the path names (YAML).
  Write("svc.json", "RunMode: from-json-file\n");
  Write("svc.yaml", "RunMode: from-yaml-file\n");
  Config c;
  ASSERT_TRUE(Load({(dir_ / "svc.yaml").string()}, c));
  EXPECT_EQ(c.RunMode, "from-json-file");

  // The bare base name is the last candidate.
  Write("bare", "{\"RunMode\": \"bare\"}");
  Config b;
  ASSERT_TRUE(Load({(dir_ / "bare.json").string()}, b));
  EXPECT_EQ(b.RunMode, "bare");

  // A path without a directory registers none: nothing is found.
  EXPECT_EQ(LoadError("tabfill.json"), "Fatal error config file: Config File \"tabfill\" Not Found in \"[]\"");
  EXPECT_EQ(LoadError((dir_ / "missing.toml").string()),
            "Fatal error config file: Config File \"missing\" Not Found in \"[" + dir_.string() + "]\"");
  // Relative directories are made absolute.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(LoadError("./sub/../nowhere/x.json"),
            std::string("Fatal error config file: Config File \"x\" Not Found in \"[") + cwd + "/nowhere]\"");
  // Found under a known extension but the path's own format is unknown.
  EXPECT_EQ(LoadError((dir_ / "svc.conf").string()), "Fatal error config file: Unsupported Config Type \"conf\"");
  EXPECT_EQ(LoadError((dir_ / "svc.hcl").string()), "Fatal error config file: Unsupported Config Type \"hcl\"");
  // No extension at all.
  EXPECT_THAT(LoadError((dir_ / "bare").string()), HasSubstr("has no extension"));
}

TEST_F(ConfigTest, ParseErrorsOfEachFormat) {
  Write("bad.json", "{\"RunMode\": ");
  Write("bad2.yaml", "Log: [unclosed\n");
  Write("bad3.toml", "[Log\nLevel = 1\n");
  for (const char* name : {"bad.json", "bad2.yaml", "bad3.toml"}) {
    std::string err = LoadError((dir_ / name).string());
    EXPECT_THAT(err, ::testing::StartsWith("Fatal error config file: While parsing config: ")) << name;
  }
}

TEST_F(ConfigTest, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  Write("c.json", R"({"runmode": "debug", "LOG": {"LEVEL": 5, "outputFILE": "x.log"},
                      "Unknown": {"a": 1}, "mongo": {"dbname": "db", "Nope": true}})");
  Config c;
  ASSERT_TRUE(Load({(dir_ / "c.json").string()}, c));
  EXPECT_EQ(c.RunMode, "debug");
  EXPECT_EQ(c.Log.Level, 5);
  EXPECT_EQ(c.Log.OutputFile, "x.log");
  EXPECT_EQ(c.Mongo.DBName, "db");
  // Unset fields keep their zero values; unset lists stay absent.
  EXPECT_EQ(c.Redis.PoolSize, 0);
  EXPECT_FALSE(c.Redis.Addrs.has_value());
}

TEST_F(ConfigTest, LooseConversion) {
  Write("c.yaml",
        "MQTT:\n  Port: \"1883\"\n  Host: 10\n"
        "Redis:\n  Addrs: \"a:1,b:2\"\n  PoolSize: 7.9\n"
        "Zeebe:\n  UsePlaintextConnection: \"true\"\n"
        "PrintConfig: 1\n"
        "Mongo:\n  PoolSize: \"0x10\"\n  HeartbeatInterval: \"15\"\n"
        "CORS:\n  AllowOrigins: [1, true, x]\n"
        "GZIP:\n  ExcludedPaths: \"\"\n"
        "Influx:\n  Timeout: \"30\"\n");
  Config c;
  auto r = Load({(dir_ / "c.yaml").string()}, c);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(c.MQTT.Port, 1883);
  EXPECT_EQ(c.MQTT.Host, "10");
  EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(c.Redis.PoolSize, 7);
  EXPECT_TRUE(c.Zeebe.UsePlaintextConnection);
  EXPECT_TRUE(c.PrintConfig);
  EXPECT_EQ(c.Mongo.PoolSize, 16u);
  EXPECT_EQ(c.Mongo.HeartbeatInterval, 15);
  EXPECT_EQ(c.CORS.AllowOrigins, (std::vector<std::string>{"1", "1", "x"}));
  ASSERT_TRUE(c.GZIP.ExcludedPaths.has_value());
  EXPECT_TRUE(c.GZIP.ExcludedPaths->empty());
  EXPECT_EQ(c.Influx.Timeout, std::optional<int64_t>(30));
}

TEST_F(ConfigTest, DecodingErrors) {
  struct Case {
    std::string yaml, want;
  } cases[] = {
      {"MQTT:\n  Port: abc\n", "cannot parse 'MQTT.Port' as int: \"abc\" is not a whole number"},
      {"Mongo:\n  PoolSize: -1\n", "cannot parse 'Mongo.PoolSize', -1 overflows uint"},
      {"Mongo:\n  HeartbeatInterval: 70000\n", "cannot parse 'Mongo.HeartbeatInterval', 70000 overflows uint16"},
      {"PrintConfig: maybe\n", "cannot parse 'PrintConfig' as bool: \"maybe\" is not a boolean"},
      {"RunMode: {a: 1}\n", "'RunMode' expected type 'string', got unconvertible type 'map'"},
      {"Log: text\n", "'Log' expected a map, got 'string'"},
  };
  for (const auto& c : cases) {
    std::string path = Write("d.yaml", c.yaml);
    std::string err = LoadError(path);
    EXPECT_THAT(err, ::testing::StartsWith("unable to decode into struct: 1 error(s) decoding: ")) << c.yaml;
    EXPECT_THAT(err, HasSubstr(c.want)) << c.yaml;
  }
}

TEST_F(ConfigTest, EnvironmentOverridesOnlyKeysTheFileSets) {
  Write("e.toml", "RunMode = \"release\"\n[Log]\nLevel = 2\n[Redis]\nPassword = \"p\"\nPoolSize = 3\n");
  SetEnv("LOG.LEVEL", "5");
  SetEnv("RUNMODE", "debug");
  SetEnv("LOG.FORMAT", "json");  // not in the file: not consulted
  SetEnv("REDIS.POOLSIZE", "");  // empty: does not override
  Config c;
  ASSERT_TRUE(Load({(dir_ / "e.toml").string()}, c));
  EXPECT_EQ(c.Log.Level, 5);
  EXPECT_EQ(c.RunMode, "debug");
  EXPECT_EQ(c.Log.Format, "");
  EXPECT_EQ(c.Redis.PoolSize, 3);

  // A variable named after a section hides the section.
  SetEnv("REDIS", "x");
  Config h;
  ASSERT_TRUE(Load({(dir_ / "e.toml").string()}, h));
  EXPECT_EQ(h.Redis.PoolSize, 0);
  EXPECT_EQ(h.Redis.Password, "");
  EXPECT_EQ(h.Log.Level, 5);

  // An override that cannot be converted is a decoding error.
  SetEnv("LOG.LEVEL", "high");
  EXPECT_THAT(LoadError((dir_ / "e.toml").string()), HasSubstr("cannot parse 'Log.Level' as int"));
}

TEST_F(ConfigTest, LevelOverrideWithoutFileKeyIsNotConsulted) {
  Write("n.json", R"({"Log": {"Format": "json"}})");
  SetEnv("LOG.LEVEL", "5");
  Config c;
  ASSERT_TRUE(Load({(dir_ / "n.json").string()}, c));
  EXPECT_EQ(c.Log.Level, 0);
  EXPECT_EQ(c.Log.Format, "json");
}

// A section written as an empty map, with a variable of the same name: the variable hides it, in
// every format, and nothing fails.
TEST_F(ConfigTest, EmptySectionWithSameNamedVariableLoads) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"s.json", R"({"RunMode": "r", "Log": {}, "Redis": {"PoolSize": 3}})"},
      {"s.yaml", "RunMode: r\nLog: {}\nRedis:\n  PoolSize: 3\n"},
      {"s.toml", "RunMode = \"r\"\nLog = {}\n[Redis]\nPoolSize = 3\n"},
  };
  SetEnv("LOG", "off");
  SetEnv("REDIS", "x");
  for (const auto& k : cases) {
    std::string dir = (dir_ / k.name).string() + ".d";
    fs::create_directories(dir);
    std::ofstream(dir + "/" + k.name) << k.text;
    Config c;
    auto r = Load({dir + "/" + k.name}, c);
    ASSERT_TRUE(r) << k.name << ": " << r.error().Text();
    EXPECT_EQ(c.RunMode, "r") << k.name;
    EXPECT_EQ(c.Log.Level, 0) << k.name;
    EXPECT_EQ(c.Redis.PoolSize, 0) << k.name;  // hidden as before
  }
}

// Files nested very deep, or YAML aliases expanding to a huge tree, fail like any parse error
// instead of exhausting the stack or the memory.
TEST_F(ConfigTest, DeepOrExplodingFilesAreParseErrors) {
  const size_t n = 100000;
  auto rep = [](std::string_view s, size_t times) {
    std::string out;
    out.reserve(s.size() * times);
    for (size_t i = 0; i < times; ++i) out += s;
    return out;
  };
  std::string bomb = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char k = 'b'; k <= 'j'; ++k) {
    bomb += fmt::format("{}: &{} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n", k, k,
                        fmt::arg("p", static_cast<char>(k - 1)));
  }
  struct Case {
    std::string name, text, cause;
  } cases[] = {
      {"objects.json", rep("{\"a\":", n) + "1" + rep("}", n), "json: nested deeper than 1000 levels"},
      {"arrays.json", "{\"x\": " + rep("[", n) + rep("]", n) + "}", "json: nested deeper than 1000 levels"},
      {"flow.yaml", "x: " + rep("[", n) + rep("]", n) + "\n", "yaml: "},
      {"dashes.yaml", "x:\n  " + rep("- ", n) + "1\n", "yaml: "},
      {"nested.yaml", "x: " + rep("{a: ", 1500) + "1" + rep("}", 1500) + "\n", "yaml: "},
      {"bomb.yaml", bomb, "yaml: the document expands to more than 1000000 values (aliases)"},
      {"dotted.toml", rep("a.", n) + "a = 1\n", "toml: "},
      {"header.toml", "[" + rep("a.", n) + "a]\nx = 1\n", "toml: "},
      {"keys.env", rep("A.", n) + "A=1\n", "env: line 1: key nested deeper than 1000 levels"},
      {"sections.ini", "[" + rep("a.", n) + "a]\nx=1\n", "ini: line 2: key nested deeper than 1000 levels"},
  };
  for (const auto& k : cases) {
    std::string dir = (dir_ / k.name).string() + ".d";
    fs::create_directories(dir);
    std::ofstream(dir + "/" + k.name) << k.text;
    std::string err = LoadError(dir + "/" + k.name);
    EXPECT_THAT(err, ::testing::StartsWith("Fatal error config file: While parsing config: " + k.cause)) << k.name;
  }
  // Depth up to the bound is fine.
  Write("ok.json", "{\"RunMode\": \"deep-ok\", \"x\": " + rep("[", 999) + rep("]", 999) + "}");
  Config c;
  ASSERT_TRUE(Load({(dir_ / "ok.json").string()}, c));
  EXPECT_EQ(c.RunMode, "deep-ok");
}

// A configuration path to an endless or huge file fails at 16 MiB instead of reading on.
TEST_F(ConfigTest, AFileLargerThan16MiBIsRefused) {
  fs::create_symlink("/dev/zero", dir_ / "zero.json");
  std::string zero = (dir_ / "zero.json").string();
  EXPECT_EQ(LoadError(zero), "Fatal error config file: " + zero + " is larger than 16 MiB");
  std::string big = Write("big.json", std::string(size_t{16} << 20, ' ') + " {}");
  EXPECT_EQ(LoadError(big), "Fatal error config file: " + big + " is larger than 16 MiB");
  // Up to the bound the file is read whole.
  std::string padded = Write("padded.json", "{\"RunMode\": \"padded\"}" + std::string((size_t{16} << 20) - 21, ' '));
  ASSERT_EQ(fs::file_size(padded), size_t{16} << 20);
  Config c;
  ASSERT_TRUE(Load({padded}, c));
  EXPECT_EQ(c.RunMode, "padded");
}

TEST_F(ConfigTest, PrintedRecordMasksEverySecret) {
  Write("p.json", R"({"PrintConfig": true, "RunMode": "a<b>&c",
    "Mongo": {"Addr": "mongodb://admin:mongo-secret@127.0.0.1:27017/db?authSource=admin"},
    "Redis": {"Addrs": ["r1"], "Password": "redis-secret"},
    "Influx": {"Password": "influx-secret"},
    "MQTT": {"Password": "mqtt-secret"},
    "RabbitMQ": {"Password": "rabbit-secret"},
    "JWTAuth": {"SigningKey": "jwt-secret"},
    "Zeebe": {"ClientId": "worker", "ClientSecret": "zeebe-secret", "RetryBackOff": "5000"},
    "Script": {"TimeLimitMs": 500, "InterpretOnly": true}, "journal": {"ttl": 0}})");
  Config c;
  ASSERT_TRUE(Load({(dir_ / "p.json").string()}, c));
  EXPECT_EQ(c.Journal.TTL, 0);
  EXPECT_EQ(c.Zeebe.RetryBackOff, 5000);
  EXPECT_EQ(c.Script.TimeLimitMs, 500);
  EXPECT_TRUE(c.Script.InterpretOnly);
  std::string out = tabfill::config::MarshalMasked(c);
  for (const char* secret : {"mongo-secret", "redis-secret", "influx-secret", "mqtt-secret", "rabbit-secret",
                             "jwt-secret", "zeebe-secret"}) {
    EXPECT_THAT(out, ::testing::Not(HasSubstr(secret)));
  }
  EXPECT_THAT(out, ::testing::StartsWith("{\n \"RunMode\": \"a\\u003cb\\u003e\\u0026c\",\n \"PrintConfig\": true,\n"));
  EXPECT_THAT(out, HasSubstr("\"Addr\": \"mongodb://admin:******@127.0.0.1:27017/db?authSource=admin\""));
  EXPECT_THAT(out, HasSubstr("  \"Addrs\": [\n   \"r1\"\n  ],\n  \"Password\": \"******\",\n"));
  EXPECT_THAT(out, HasSubstr("\"SigningKey\": \"******\""));
  EXPECT_THAT(out, HasSubstr("  \"HookLevels\": null,\n"));
  EXPECT_THAT(out, HasSubstr("  \"Timeout\": null\n },\n"));  // Influx's optional timeout
  EXPECT_THAT(out, HasSubstr(" \"Root\": {\n  \"UserName\": \"\"\n },\n"));
  EXPECT_THAT(out, HasSubstr("\"ClientId\": \"worker\",\n  \"ClientSecret\": \"******\",\n"));
  EXPECT_THAT(out,
              ::testing::EndsWith(
                  "\"Metrics\": {\n  \"Address\": \"\"\n },\n \"Script\": {\n  "
                  "\"TimeLimitMs\": 500,\n  \"HeapLimitMB\": 0,\n  \"InterpretOnly\": true\n },\n \"Journal\": {\n  "
                  "\"TTL\": 0,\n  \"Namespace\": \"\"\n }\n}"));
  // Field order follows the record.
  EXPECT_LT(out.find("\"Log\""), out.find("\"Mongo\""));
  EXPECT_LT(out.find("\"API\""), out.find("\"Zeebe\""));
}

TEST(ConfigMethods, IsDebugMode) {
  for (auto [mode, want] : std::vector<std::pair<std::string, bool>>{
           {"debug", true}, {"Debug", false}, {"debug ", false}, {"", false}, {"release", false}}) {
    Config c;
    c.RunMode = mode;
    EXPECT_EQ(c.IsDebugMode(), want) << mode;
  }
}

TEST(ConfigMustLoad, FailureWritesOneDatedLineAndExitsWithOne) {
  EXPECT_EXIT(tabfill::config::MustLoad({"no-such-file.json"}), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Fatal error config file: "
              "Config File \"no-such-file\" Not Found in \"\\[\\]\"\n$");
}

TEST(ConfigMustLoad, DeepFileEndsWithTheDatedLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: MustLoad runs once per process
  auto dir = fs::temp_directory_path() / ("tabfill-config-deep-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string text = "x: ";
  for (int i = 0; i < 100000; ++i) text += '[';
  std::ofstream(dir / "deep.yaml") << text << "\n";
  std::string path = (dir / "deep.yaml").string();
  EXPECT_EXIT(tabfill::config::MustLoad({path}), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Fatal error config file: "
              "While parsing config: yaml: [^\n]*\n$");
  fs::remove_all(dir);
}

TEST(ConfigMustLoad, LoadsOnceAndPrintsWhenAsked) {
  std::string src = tabfill::testing::SourceDir() + "/configs/tabfill.json";
  tabfill::config::MustLoad({src});
  EXPECT_EQ(tabfill::config::C.Mongo.DBName, "tabfill");
  tabfill::config::MustLoad({"no-such-file.json"});  // second call does nothing
  EXPECT_EQ(tabfill::config::C.Mongo.DBName, "tabfill");
  ::testing::internal::CaptureStdout();
  tabfill::config::PrintWithJSON();  // PrintConfig false: nothing
  tabfill::config::C.PrintConfig = true;
  tabfill::config::PrintWithJSON();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, tabfill::config::MarshalMasked(tabfill::config::C) + "\n");
}

}  // namespace

TEST_F(ConfigTest, ValuesOutOfRangeArePutBackToTheirDefaultWithAMessage) {
  struct Case {
    const char* fields;
    std::vector<std::string> put_back;
    int64_t time_limit, heap_limit;
    std::optional<int64_t> ttl;
    int64_t request_timeout = 0;
  } cases[] = {
      {R"("Script": {"TimeLimitMs": 500, "HeapLimitMB": 16}, "Journal": {"TTL": 0})", {}, 500, 16, 0},
      {R"("Script": {"TimeLimitMs": 3600000, "HeapLimitMB": 65536}, "Journal": {"TTL": 31536000})",
       {},
       3600000,
       65536,
       31536000},
      {R"("Script": {"TimeLimitMs": -1, "HeapLimitMB": 15})",
       {"Script.TimeLimitMs: -1 is not a whole number from 1 to 3600000 (the default is kept)",
        "Script.HeapLimitMB: 15 is not a whole number from 16 to 65536 (the default is kept)"},
       0,
       0,
       std::nullopt},
      {R"("Script": {"TimeLimitMs": 3600001, "HeapLimitMB": 65537}, "Journal": {"TTL": -5})",
       {"Script.TimeLimitMs: 3600001 is not a whole number from 1 to 3600000 (the default is kept)",
        "Script.HeapLimitMB: 65537 is not a whole number from 16 to 65536 (the default is kept)",
        "Journal.TTL: -5 is negative (the default 86400 s is kept)"},
       0,
       0,
       std::nullopt},
      {R"("Journal": {"TTL": 99999999999})", {}, 0, 0, 31536000},
      {R"("Zeebe": {"RequestTimeout": 3600000})", {}, 0, 0, std::nullopt, 3600000},
      {R"("Zeebe": {"RequestTimeout": 9223372036854775807})",
       {"Zeebe.RequestTimeout: 9223372036854775807 is not a whole number from 1 to 3600000 (the default is kept)"},
       0,
       0,
       std::nullopt},
      {R"("Zeebe": {"RequestTimeout": -1})",
       {"Zeebe.RequestTimeout: -1 is not a whole number from 1 to 3600000 (the default is kept)"},
       0,
       0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    Write("r.json", std::string("{") + c.fields + "}");
    Config got;
    std::vector<std::string> put_back;
    ASSERT_TRUE(Load({(dir_ / "r.json").string()}, got, &put_back));
    EXPECT_EQ(put_back, c.put_back);
    EXPECT_EQ(got.Script.TimeLimitMs, c.time_limit);
    EXPECT_EQ(got.Script.HeapLimitMB, c.heap_limit);
    EXPECT_EQ(got.Journal.TTL, c.ttl);
    EXPECT_EQ(got.Zeebe.RequestTimeout, c.request_timeout);
  }
}
