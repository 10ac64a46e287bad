/*
 * Implements the data-access object's calls and the JSON form of event handlers. The short forms
 * pass the "report" collection to their "Any" forms, which build a Collection from the shared DB
 * client through Coll and call the free functions of this namespace. Reads pack the returned
 * documents and count into one value, and errors from below go up unchanged. CheckID and CheckName
 * run a query for the wanted value and leave the verdict to CheckFound.
 */
#include "internal/app/model/model/model.h"
#include "service/util/formatx/sprintf.h"

namespace tabfill::model {

namespace mongodb = service::mongodb;
using service::errors::Error;
using service::errors::Fail;
using service::errors::Ok;
using service::errors::WithStack;

void to_json(Document& j, const EventHandlerMongo& h) {
  j = Document{
      {"id", h.ID}, {"handlerName", h.HandlerName}, {"event", h.Event}, {"settings", h.Settings}, {"type", h.Type}};
}

// Fields whose key is missing keep the value they had, so decode into a fresh struct unless old
// values should stay. For example {"id": "7", "event": null} sets ID to "7" and leaves Event
// alone.
void from_json(const Document& j, EventHandlerMongo& h) {
  auto text = [&j](const char* key, std::string& out) {
    auto it = j.find(key);
    // Null is skipped because reading it as a string would throw; a number or an object under a
    // text key still throws.
    if (it != j.end() && !it->is_null()) out = it->get<std::string>();
  };
  text("id", h.ID);
  text("handlerName", h.HandlerName);
  text("event", h.Event);
  text("type", h.Type);
  // Unlike the text fields, settings may be of any JSON kind, and a stored null replaces the old
  // value.
  if (auto it = j.find("settings"); it != j.end()) h.Settings = *it;
}

namespace {

// The text a message shows for a document value: a text as it is, anything else as JSON.
std::string ValueText(const Document& v) {
  if (v.is_string()) return v.get<std::string>();
  // A number 42 shows as 42. If the value can't be turned into JSON the text is empty, and the
  // caller's message is still produced without it.
  auto text = service::json::Marshal(v);
  return text ? *text : std::string();
}

}  // namespace

// The handle is made anew for each call, so replacing DB takes effect from the next call on.
Collection Tabfill::Coll(const std::string& db_name, const std::string& table_name) const {
  return Collection(DB, db_name, table_name);
}

Result<Documents> Tabfill::Query(const Context& ctx, const std::string& db_name, Document query) const {
  return QueryAny(ctx, db_name, kReportCollection, std::move(query));
}

Result<Documents> Tabfill::QueryAny(const Context& ctx, const std::string& db_name, const std::string& table_name,
                                    Document query) const {
  Documents out;
  auto n = model::Query(ctx, Coll(db_name, table_name), out.Items, std::move(query));
  // model::Query has already added the stack, so the error is passed on without a second
  // WithStack.
  if (!n) return Fail(n.error());
  // Count is the figure model::Query reports, which need not equal Items.size(); use Items to
  // learn how many documents came back.
  out.Count = *n;
  return out;
}

Result<Documents> Tabfill::QueryLimit(const Context& ctx, const std::string& db_name, Document query) const {
  return QueryLimitAny(ctx, db_name, kReportCollection, std::move(query));
}

Result<Documents> Tabfill::QueryLimitAny(const Context& ctx, const std::string& db_name, const std::string& table_name,
                                         Document query) const {
  Documents out;
  auto n = model::QueryLimit(ctx, Coll(db_name, table_name), out.Items, std::move(query));
  if (!n) return Fail(n.error());
  out.Count = *n;
  return out;
}

Result<Document> Tabfill::Get(const Context& ctx, const std::string& db_name, const std::string& id) const {
  return GetAny(ctx, db_name, kReportCollection, id);
}

Result<Document> Tabfill::GetAny(const Context& ctx, const std::string& db_name, const std::string& table_name,
                                 const std::string& id) const {
  // Starts as an empty object, not null, so the store call is handed a document that already takes
  // keys.
  Document doc = Document::object();
  if (auto st = model::Get(ctx, Coll(db_name, table_name), id, doc); !st) return Fail(st.error());
  return doc;
}

Status Tabfill::Create(const Context& ctx, const std::string& db_name, Document doc) const {
  return CreateAny(ctx, db_name, kReportCollection, std::move(doc));
}

Status Tabfill::CreateAny(const Context& ctx, const std::string& db_name, const std::string& table_name,
                          Document doc) const {
  // Only a Status comes back, so an "_id" generated on the way is not handed to the caller.
  return model::Create(ctx, Coll(db_name, table_name), std::move(doc));
}

Status Tabfill::Update(const Context& ctx, const std::string& db_name, const std::string& id,
                       const Document& doc) const {
  return UpdateAny(ctx, db_name, kReportCollection, id, doc);
}

Status Tabfill::UpdateAny(const Context& ctx, const std::string& db_name, const std::string& table_name,
                          const std::string& id, const Document& doc) const {
  return model::Update(ctx, Coll(db_name, table_name), id, doc);
}

// Takes no condition; use UpdateMany when only some documents of the collection are meant.
Status Tabfill::UpdateAllAny(const Context& ctx, const std::string& db_name, const std::string& table_name,
                             const Document& doc) const {
  return model::UpdateAll(ctx, Coll(db_name, table_name), doc);
}

Result<Documents> Tabfill::FindPipeline(const Context& ctx, const std::string& db_name,
                                        const Document& pipeline) const {
  return FindPipelineAny(ctx, db_name, kReportCollection, pipeline);
}

Result<Documents> Tabfill::FindPipelineAny(const Context& ctx, const std::string& db_name,
                                           const std::string& table_name, const Document& pipeline) const {
  Documents out;
  auto n = model::FindPipeline(ctx, Coll(db_name, table_name), out.Items, pipeline);
  if (!n) return Fail(n.error());
  out.Count = *n;
  return out;
}

// Loops and emptiness tests on the result should go by Items, because Count does not follow the
// number of handlers.
Result<Handlers> Tabfill::FindPipelineHandler(const Context& ctx, const std::string& db_name,
                                              const std::string& table_name, const Document& pipeline) const {
  Handlers out;
  auto n = model::FindPipelineStruct(ctx, Coll(db_name, table_name), out.Items, pipeline);
  if (!n) return Fail(n.error());
  out.Count = *n;
  return out;
}

Status Tabfill::Replace(const Context& ctx, const std::string& db_name, const std::string& id,
                        const Document& doc) const {
  return ReplaceAny(ctx, db_name, kReportCollection, id, doc);
}

Status Tabfill::ReplaceAny(const Context& ctx, const std::string& db_name, const std::string& table_name,
                           const std::string& id, const Document& doc) const {
  return model::Replace(ctx, Coll(db_name, table_name), id, doc);
}

Status Tabfill::Delete(const Context& ctx, const std::string& db_name, const std::string& id) const {
  return DeleteAny(ctx, db_name, kReportCollection, id);
}

Status Tabfill::DeleteAny(const Context& ctx, const std::string& db_name, const std::string& table_name,
                          const std::string& id) const {
  return model::Delete(ctx, Coll(db_name, table_name), id);
}

// Works on "report" alone although it has no "Any" twin; deleting by condition in another
// collection goes through model::DeleteMany.
Status Tabfill::DeleteMany(const Context& ctx, const std::string& db_name, const Document& condition) const {
  return model::DeleteMany(ctx, Coll(db_name, kReportCollection), condition);
}

Status Tabfill::UpdateMany(const Context& ctx, const std::string& db_name, const std::string& table_name,
                           const Document& condition, const Document& update) const {
  return model::UpdateMany(ctx, Coll(db_name, table_name), condition, update);
}

Status Tabfill::UpdateManyWithOption(const Context& ctx, const std::string& db_name, const std::string& table_name,
                                     const Document& condition, const Document& update,
                                     const mongodb::UpdateOptions& opts) const {
  return model::UpdateManyWithOption(ctx, Coll(db_name, table_name), condition, update, opts);
}

Result<mongodb::InsertManyResult> Tabfill::SaveManyWithoutConvert(const Context& ctx, const std::string& db_name,
                                                                  const std::string& table_name,
                                                                  std::vector<Document> docs) const {
  // Goes straight to the store, so the object check, the "_id" fill-in and the WithStack wrapping
  // of model::Create do not apply to these documents.
  return mongodb::InsertMany(ctx, Coll(db_name, table_name), std::move(docs));
}

// Uses the collection it is given and not DB, so the caller decides which client and database are
// counted.
Result<int64_t> Tabfill::FindCount(const Context& ctx, const Collection& coll, const Document& pipeline) const {
  return model::FindCount(ctx, coll, pipeline);
}

Status CheckFound(const std::vector<Document>& found, const Document& value, const std::string& id,
                  const char* taken_new, const char* taken_other) {
  // No record carries the value, so it is free for a new record and an edited one alike.
  if (found.empty()) return Ok();
  const std::string text = ValueText(value);
  // An empty id means a new record, for which a single hit is a conflict. This comes before the
  // look at the found id, which a new record has nothing to compare with.
  if (id.empty()) return Fail(WithStack(Error(service::formatx::Sprintf(taken_new, text))));
  // A record without a text "id" can't be compared, so it ends in a format error and counts
  // neither as the edited record nor as a conflict.
  auto found_id = found.front().find("id");
  if (found_id == found.front().end() || !found_id->is_string()) {
    return Fail(WithStack(Error("查询到相关新增工作表记录.id格式类型不正确")));
  }
  // An edited record may keep its own value: with id "a1", a first hit of "a1" passes, while "b2"
  // fails with taken_other.
  if (found_id->get<std::string>() != id) return Fail(WithStack(Error(service::formatx::Sprintf(taken_other, text))));
  return Ok();
}

namespace {

// The common part of CheckID and CheckName: looks up records whose `key` equals the document's.
Status CheckFree(const Context& ctx, const Collection& coll, const Document& doc, const std::string& key,
                 const std::string& id, const char* taken_new, const char* taken_other) {
  // A document that lacks the key passes without a query, so a partial update that leaves the
  // field out is not held up.
  if (!doc.is_object()) return Ok();
  auto value = doc.find(key);
  if (value == doc.end()) return Ok();
  std::vector<Document> found;
  // For key "name" and value "x" this gives {"filter": {"name": "x"}}. The value goes in with its
  // JSON type, so 5 and "5" make different filters.
  Document query = {{"filter", {{key, *value}}}};
  auto n = model::Query(ctx, coll, found, std::move(query));
  if (!n) return Fail(n.error());
  // The verdict rests on the documents found; the count n serves only to tell success from
  // failure.
  return CheckFound(found, *value, id, taken_new, taken_other);
}

}  // namespace

// The "id" inside doc is the number wanted, while the parameter id names the record as it is now.
// Changing A1 to A2 looks up A2; a hit whose id is A2 differs from A1 and is refused. Keeping A1
// finds the record itself and passes.
Status Tabfill::CheckID(const Context& ctx, const std::string& db_name, const Document& doc,
                        const std::string& id) const {
  return CheckFree(ctx, Coll(db_name, kReportCollection), doc, "id", id, "编号%s已被占用", "编号%s已被占用");
}

// A new record with a taken name gets the first text and an edited one the second, so the message
// tells the two cases apart.
Status Tabfill::CheckName(const Context& ctx, const std::string& db_name, const Document& doc,
                          const std::string& id) const {
  return CheckFree(ctx, Coll(db_name, kReportCollection), doc, "name", id, "名称%s已被占用",
                   "新增工作表记录名称%s已被占用");
}

}  // namespace tabfill::model
