/*
 * Reads documents through a Redis hash in front of MongoDB. GetByDB tries the hash, goes to the
 * collection on a miss, and stores what it found through Update before it returns the text; Get
 * takes the same path and parses that text. Nothing here sets an expiry, so a stored copy is
 * served until something overwrites or removes it.
 */
#include "service/init/cache/cache.h"

#include "service/util/formatx/sprintf.h"

namespace service::cache {

namespace {
std::string HashKey(const std::string& project, const std::string& table_name) {
  return formatx::Sprintf("%s/%s", project, table_name);
}
std::string LockKey(const std::string& project, const std::string& table_name) {
  return formatx::Sprintf("%s/%s/lock", project, table_name);
}
}  // namespace

errors::Result<std::string> GetByDB(const Context& ctx, redisdb::Client& redis, mongodb::Client& db,
                                    const std::string& project, const std::string& table_name, const std::string& id) {
  auto cached = redis.HGet(ctx, HashKey(project, table_name), id);
  if (cached) return *cached;
  // A nil reply alone counts as a miss; other Redis errors are returned and the database is not
  // asked.
  if (!cached.error().Is(errors::Kind::kRedisNil)) return std::unexpected(cached.error());

  Document document = Document::object();
  auto coll = db.Database(project).Collection(table_name);
  if (auto found = mongodb::FindByID(ctx, coll, document, id); !found) {
    // A missing document is no failure: the empty object is stored below, so the next lookup of
    // this id ends at the hash.
    if (!found.error().Is(errors::Kind::kNoDocuments)) return std::unexpected(found.error());
  }
  auto text = json::Marshal(document);
  if (!text) return std::unexpected(text.error());
  if (auto st = Update(ctx, redis, project, table_name, id, document); !st) {
    return errors::Fail(errors::Wrap(st.error(), "更新缓存数据错误, "));
  }
  return *text;
}

errors::Status Get(const Context& ctx, redisdb::Client& redis, mongodb::Client& db, const std::string& project,
                   const std::string& table_name, const std::string& id, Document& result) {
  auto text = GetByDB(ctx, redis, db, project, table_name, id);
  if (!text) return std::unexpected(text.error());
  auto decoded = json::Unmarshal(*text);
  if (!decoded) return std::unexpected(decoded.error());
  result = std::move(*decoded);
  return {};
}

errors::Status Update(const Context& ctx, redisdb::Client& redis, const std::string& project,
                      const std::string& table_name, const std::string& id, const Document& document) {
  auto text = json::Marshal(document);
  if (!text) return errors::Fail(errors::Wrap(text.error(), "序列化数据错误, "));
  auto pipe = redis.TxPipeline();
  // HSetNX sets a field only when it is absent, so a lock value already stored for this id
  // survives the update.
  auto lock = pipe->HSetNX(LockKey(project, table_name), id, redisdb::Value(int64_t{0}));
  // Checked before Exec, so a return here leaves the transaction unsent.
  if (lock->Args().empty() && lock->Err()) {
    return errors::Fail(errors::Wrap(*lock->Err(), "增加缓存数据锁错误, "));
  }
  auto copy = pipe->HMSet(HashKey(project, table_name), {redisdb::Value(redisdb::StringMap{{id, *text}})});
  if (copy->Args().empty() && copy->Err()) {
    return errors::Fail(errors::Wrap(*copy->Err(), "更新缓存数据错误, "));
  }
  auto exec = pipe->Exec(ctx);
  if (!exec.err) return errors::Fail(errors::Wrap(exec.err.error(), "提交更新缓存数据事务错误, "));
  return {};
}

}  // namespace service::cache
