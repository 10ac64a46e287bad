#pragma once
// Section types of the configuration file, shared by the service library's clients.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace service::config {

// Names the destination of log hooks; no hooks are built.
struct LogHook {
  std::string value;
  bool IsGorm() const { return value == "gorm"; }
  bool IsMongo() const { return value == "mongo"; }
};

struct Log {
  int64_t Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  int64_t MaxAge = 0;        // minutes
  int64_t RotationTime = 0;  // minutes
  int64_t RotationSize = 0;  // bytes
  uint64_t RotationCount = 0;
  bool EnableHook = false;
  std::optional<std::vector<std::string>> HookLevels;
  LogHook Hook;
  int64_t HookMaxThread = 0;
  int64_t HookMaxBuffer = 0;
};

struct Mongo {
  std::string Addr;  // connection string
  std::string DBName;
  uint64_t PoolSize = 0;
  uint16_t HeartbeatInterval = 0;
  uint16_t MaxConnIdleTime = 0;
};

struct Redis {
  std::string Type;  // "cluster" (any case) for a cluster, else a single node
  std::optional<std::vector<std::string>> Addrs;
  std::string Password;
  int64_t PoolSize = 0;
};

struct MQ {
  std::string MQType;  // "rabbit" (any case) for RabbitMQ, else MQTT
  std::string TopicPrefix;
};

struct MQTT {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string DNS() const;  // "tcp://%s:%d"
};

struct RabbitMQ {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  std::string DNS() const;  // "amqp://%s:%s@%s:%d/%s"
};

struct Zeebe {
  std::string GatewayAddress;
  bool UsePlaintextConnection = false;
  // Additions; zero or empty keeps the worker's standard behaviour.
  int64_t RetryBackOff = 0;    // ms sent with every fail command
  int64_t MaxJobsActive = 0;   // jobs held; 0: 32
  int64_t HandlerThreads = 0;  // 0: 4
  int64_t RequestTimeout = 0;  // activation long-poll ms; 0: 10000
  int64_t KeepAlive = 0;       // HTTP/2 keep-alive ping interval ms; 0: 45000
  bool StreamEnabled = false;  // jobs pushed over a job stream, polling as the backup
  std::string ClientId;
  std::string ClientSecret;
  std::string AuthorizationServerUrl;
  std::string TokenAudience;
  std::string TokenScope;
};

// The operator's HTTP endpoint; an empty address keeps it off.
struct Metrics {
  std::string Address;  // "127.0.0.1:9464", "0.0.0.0:9464"
};

// The job journal in the key-value store (an addition): how long an entry of a job not yet completed
// is kept, in seconds (absent: 86400, a day; 0 turns the journal off), and the namespace of its keys,
// which keeps the jobs of engines sharing one store apart (empty: the gateway's address).
inline constexpr int64_t kJournalDefaultTTLSeconds = 86400;
struct Journal {
  std::optional<int64_t> TTL;
  std::string Namespace;
};

// Script limits; 0 keeps the default (the environment variables override both).
struct Script {
  int64_t TimeLimitMs = 0;
  int64_t HeapLimitMB = 0;
  bool InterpretOnly = false;  // true: no machine code for hot functions
};

struct Influx {
  std::string Protocol;
  std::string Addr;
  std::string Username;
  std::string Password;
  std::optional<int64_t> Timeout;
};

struct HTTP {
  std::string Host;
  int64_t Port = 0;
  std::string CertFile;
  std::string KeyFile;
  int64_t ShutdownTimeout = 0;
  int64_t MaxContentLength = 0;
  int64_t MaxLoggerLength = 0;
};

struct Root {
  std::string UserName;
};

struct CORS {
  bool Enable = false;
  std::optional<std::vector<std::string>> AllowOrigins;
  std::optional<std::vector<std::string>> AllowMethods;
  std::optional<std::vector<std::string>> AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;
};

struct GZIP {
  bool Enable = false;
  std::optional<std::vector<std::string>> ExcludedExtentions;
  std::optional<std::vector<std::string>> ExcludedPaths;
};

struct RateLimiter {
  bool Enable = false;
  int64_t Count = 0;
  int64_t RedisDB = 0;
};

struct JWTAuth {
  bool Enable = false;
  std::string SigningMethod;
  std::string SigningKey;
  int64_t Expired = 0;
  std::string Store;
  std::string FilePath;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
};

struct MySQL {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string Parameters;
  std::string DSN() const;
};

struct Postgres {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;
  std::string DSN() const;
};

struct Sqlite3 {
  std::string Path;
  std::string DSN() const { return Path; }
};

}  // namespace service::config
