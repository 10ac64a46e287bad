/*
 * Ties each setting's name to its member through a set of Visit overloads, one per record type.
 * The Like constraint picks the overload and lets S be deduced as const or not, so the same code
 * hands a visitor writable or read-only members. The walk starts at the overload for Config, which
 * passes plain settings to Field and nested records to Section; a visitor's Section is expected to
 * call Visit again on the nested record, as Decoder's does. The order of the calls is the order in
 * which a visitor meets the settings, and so the order of the decoder's messages. A member without
 * a call here is neither read from the file nor shown to any visitor.
 */
#pragma once
// The record's schema: every field of every section, named and visited in record order. One walk
// serves decoding (on a record being filled) and printing (on a const record).
#include <concepts>
#include <type_traits>

#include "internal/app/config/config.h"

namespace tabfill::config::detail {

// S is T, const or not.
template <class S, class T>
concept Like = std::same_as<std::remove_const_t<S>, T>;

// A visitor has Field, Secret, UrlWithPassword (leaves) and Section (a nested record).
template <class V, Like<service::config::Log> S>
void Visit(V& v, S& s) {
  v.Field("Level", s.Level);
  v.Field("Format", s.Format);
  v.Field("Output", s.Output);
  v.Field("OutputFile", s.OutputFile);
  v.Field("MaxAge", s.MaxAge);
  v.Field("RotationTime", s.RotationTime);
  v.Field("RotationSize", s.RotationSize);
  v.Field("RotationCount", s.RotationCount);
  v.Field("EnableHook", s.EnableHook);
  v.Field("HookLevels", s.HookLevels);
  // The visitor gets the wrapped value, so in the file the setting is simply Log.Hook, with no
  // level below it.
  v.Field("Hook", s.Hook.value);
  v.Field("HookMaxThread", s.HookMaxThread);
  v.Field("HookMaxBuffer", s.HookMaxBuffer);
}
template <class V, Like<service::config::Mongo> S>
void Visit(V& v, S& s) {
  // This kind of leaf marks an address that can hold a password inside it, so a printing visitor
  // can treat it differently from a text that is secret as a whole.
  v.UrlWithPassword("Addr", s.Addr);
  v.Field("DBName", s.DBName);
  v.Field("PoolSize", s.PoolSize);
  v.Field("HeartbeatInterval", s.HeartbeatInterval);
  v.Field("MaxConnIdleTime", s.MaxConnIdleTime);
}
template <class V, Like<service::config::Influx> S>
void Visit(V& v, S& s) {
  v.Field("Protocol", s.Protocol);
  v.Field("Addr", s.Addr);
  v.Field("Username", s.Username);
  // Passing a secret through Field would still decode it the same way, but a printing visitor
  // could no longer tell that it needs masking.
  v.Secret("Password", s.Password);
  v.Field("Timeout", s.Timeout);
}
template <class V, Like<service::config::Redis> S>
void Visit(V& v, S& s) {
  v.Field("Type", s.Type);
  // A list can come as an array or as one text with commas, which is what an environment variable
  // supplies: REDIS.ADDRS set to "a:1,b:2" gives two items.
  v.Field("Addrs", s.Addrs);
  v.Secret("Password", s.Password);
  v.Field("PoolSize", s.PoolSize);
}
template <class V, Like<service::config::HTTP> S>
void Visit(V& v, S& s) {
  v.Field("Host", s.Host);
  v.Field("Port", s.Port);
  v.Field("CertFile", s.CertFile);
  v.Field("KeyFile", s.KeyFile);
  v.Field("ShutdownTimeout", s.ShutdownTimeout);
  v.Field("MaxContentLength", s.MaxContentLength);
  v.Field("MaxLoggerLength", s.MaxLoggerLength);
}
template <class V, Like<service::config::Root> S>
void Visit(V& v, S& s) {
  v.Field("UserName", s.UserName);
}
template <class V, Like<service::config::CORS> S>
void Visit(V& v, S& s) {
  v.Field("Enable", s.Enable);
  v.Field("AllowOrigins", s.AllowOrigins);
  v.Field("AllowMethods", s.AllowMethods);
  v.Field("AllowHeaders", s.AllowHeaders);
  v.Field("AllowCredentials", s.AllowCredentials);
  v.Field("MaxAge", s.MaxAge);
}
template <class V, Like<service::config::GZIP> S>
void Visit(V& v, S& s) {
  v.Field("Enable", s.Enable);
  // The spelling is part of the file format, because Decoder ignores case but nothing else. Under
  // another name the setting in existing files would be skipped without a message.
  v.Field("ExcludedExtentions", s.ExcludedExtentions);
  v.Field("ExcludedPaths", s.ExcludedPaths);
}
template <class V, Like<service::config::RateLimiter> S>
void Visit(V& v, S& s) {
  v.Field("Enable", s.Enable);
  v.Field("Count", s.Count);
  v.Field("RedisDB", s.RedisDB);
}
template <class V, Like<service::config::MQ> S>
void Visit(V& v, S& s) {
  v.Field("MQType", s.MQType);
  v.Field("TopicPrefix", s.TopicPrefix);
}
template <class V, Like<service::config::MQTT> S>
void Visit(V& v, S& s) {
  v.Field("Host", s.Host);
  v.Field("Port", s.Port);
  v.Field("Username", s.Username);
  v.Secret("Password", s.Password);
}
template <class V, Like<service::config::RabbitMQ> S>
void Visit(V& v, S& s) {
  v.Field("Host", s.Host);
  v.Field("Port", s.Port);
  v.Field("Username", s.Username);
  v.Secret("Password", s.Password);
  v.Field("VHost", s.VHost);
  v.Field("Exchange", s.Exchange);
  v.Field("Queue", s.Queue);
}
template <class V, Like<service::config::JWTAuth> S>
void Visit(V& v, S& s) {
  v.Field("Enable", s.Enable);
  v.Field("SigningMethod", s.SigningMethod);
  // The key itself is a secret leaf, while the settings around it, such as the method and the file
  // path, are plain ones.
  v.Secret("SigningKey", s.SigningKey);
  v.Field("Expired", s.Expired);
  v.Field("Store", s.Store);
  v.Field("FilePath", s.FilePath);
  v.Field("RedisDB", s.RedisDB);
  v.Field("RedisPrefix", s.RedisPrefix);
}
template <class V, Like<service::api::Config> S>
void Visit(V& v, S& s) {
  v.Field("Schema", s.Schema);
  v.Field("Host", s.Host);
  v.Field("Timeout", s.Timeout);
  v.Field("KeepAlive", s.KeepAlive);
}
template <class V, Like<service::config::Zeebe> S>
void Visit(V& v, S& s) {
  v.Field("GatewayAddress", s.GatewayAddress);
  v.Field("UsePlaintextConnection", s.UsePlaintextConnection);
  v.Field("RetryBackOff", s.RetryBackOff);
  v.Field("MaxJobsActive", s.MaxJobsActive);
  v.Field("HandlerThreads", s.HandlerThreads);
  v.Field("RequestTimeout", s.RequestTimeout);
  v.Field("KeepAlive", s.KeepAlive);
  v.Field("StreamEnabled", s.StreamEnabled);
  v.Field("ClientId", s.ClientId);
  v.Secret("ClientSecret", s.ClientSecret);
  // The address can hold a password of its own, so it is marked apart from the client secret
  // above.
  v.UrlWithPassword("AuthorizationServerUrl", s.AuthorizationServerUrl);
  v.Field("TokenAudience", s.TokenAudience);
  v.Field("TokenScope", s.TokenScope);
}
template <class V, Like<service::config::Metrics> S>
void Visit(V& v, S& s) {
  v.Field("Address", s.Address);
}
template <class V, Like<service::config::Journal> S>
void Visit(V& v, S& s) {
  // This member is optional, so a visitor can tell a missing setting from 0; CheckRanges clears a
  // negative value and caps one above a year.
  v.Field("TTL", s.TTL);
  v.Field("Namespace", s.Namespace);
}
template <class V, Like<service::config::Script> S>
void Visit(V& v, S& s) {
  // For this limit and the next, 0 means unset, and CheckRanges puts values outside their range
  // back to 0.
  v.Field("TimeLimitMs", s.TimeLimitMs);
  v.Field("HeapLimitMB", s.HeapLimitMB);
  v.Field("InterpretOnly", s.InterpretOnly);
}
template <class V, Like<Config> S>
void Visit(V& v, S& c) {
  // These settings sit at the top of the file, so their names carry no section prefix in messages:
  // "RunMode", but "Log.Level".
  v.Field("RunMode", c.RunMode);
  v.Field("PrintConfig", c.PrintConfig);
  v.Field("Swagger", c.Swagger);
  v.Field("FileServer", c.FileServer);
  v.Field("SVG", c.SVG);
  // Nested records go through Section rather than straight to Visit, so that the visitor can first
  // step into the matching object. Decoder skips a section the file does not name, and its members
  // keep their values.
  v.Section("Log", c.Log);
  v.Section("Mongo", c.Mongo);
  v.Section("Influx", c.Influx);
  v.Section("Redis", c.Redis);
  v.Section("HTTP", c.HTTP);
  v.Section("Root", c.Root);
  v.Section("CORS", c.CORS);
  v.Section("GZIP", c.GZIP);
  v.Section("RateLimiter", c.RateLimiter);
  v.Section("MQ", c.MQ);
  v.Section("MQTT", c.MQTT);
  v.Section("RabbitMQ", c.RabbitMQ);
  v.Section("JWTAuth", c.JWTAuth);
  v.Section("API", c.API);
  v.Section("Zeebe", c.Zeebe);
  v.Section("Metrics", c.Metrics);
  v.Section("Script", c.Script);
  v.Section("Journal", c.Journal);
}

}  // namespace tabfill::config::detail
