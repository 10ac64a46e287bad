// Query request -> aggregation pipeline, and the two runners over it.
#include "service/init/mongodb/filter/filter.h"

#include <utility>

#include "service/util/formatx/deepcopy.h"
#include "service/util/formatx/sprintf.h"

namespace service::mongodb {

using errors::Fail;
using errors::Result;

namespace {

constexpr const char* kFilterBad = "filter格式不正确";
constexpr const char* kLookupsBad = "$lookups的值数据格式不正确";
constexpr const char* kWithoutBodyBad = "withoutBody格式不正确";
constexpr const char* kWithCountBad = "withCount格式不正确";
constexpr const char* kTooDeep = "filter: exceeded max depth";

// Whether objects and lists nest deeper than the JSON codec accepts. Iterative, so that the check
// itself survives a hostile depth; the translation (which recurses and copies) runs only below it.
bool TooDeep(const Document& root) {
  // Each entry pairs a value with its depth, the root being 1. The pointers stay good because root
  // is not changed during the walk.
  std::vector<std::pair<const Document*, size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    // A value nested exactly to the limit passes, and one level more fails. Only objects and lists
    // add a level, so a scalar at the bottom doesn't count.
    if (depth > json::kMaxNestingDepth) return true;
    for (const auto& child : *v) {
      if (child.is_structured()) stack.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

std::string ProjectBad() { return formatx::Sprintf("%s的关联查询时内部project格式错误，不是bson.M", "$lookups"); }

// Case matters: "userId" qualifies, while "id", "grid" and "userID" do not. Plain "id" has its own
// rule wherever this is used.
bool EndsWithId(const std::string& k) { return k.size() >= 2 && k.compare(k.size() - 2, 2, "Id") == 0; }
// Cuts the two letters and points into the joined object: "userId" becomes "user._id", and
// "a.userId" becomes "a.user._id".
std::string IdPath(const std::string& k) { return k.substr(0, k.size() - 2) + "._id"; }
bool IsEmptyList(const Document& v) { return v.is_array() && v.empty(); }

// Rewrites v in place; false when v selects nothing (a null or empty "$in"). The drop is carried as
// a flag rather than by comparing texts, so a caller's own value equal to the marker is kept.
bool Rewrite(Document& v) {
  if (v.is_object()) {
    Document out = Document::object();
    // Renamed keys wait here until the loop ends, so that they win whatever the order of the
    // entries.
    std::vector<std::pair<std::string, Document>> moved;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      Document& val = it.value();
      // The list under "$in" is kept as it is, without rewriting its members. A null or empty one
      // rejects the object around it, so {"userId": {"$in": []}, "age": 3} loses "userId" and
      // becomes {"age": 3}. By then earlier values may have been moved out of v, so after a false
      // the caller must drop or overwrite v.
      if (k == "$in") {
        if (val.is_null() || IsEmptyList(val)) return false;
        out[k] = std::move(val);
        continue;
      }
      if (!Rewrite(val)) continue;
      // An operator with an empty list, such as "$and": [], goes away, but an ordinary field
      // compared with [] is a real condition and stays.
      if (IsEmptyList(val) && !k.empty() && k[0] == '$') continue;
      if (k == "id") {
        moved.emplace_back("_id", std::move(val));
      } else if (EndsWithId(k)) {
        moved.emplace_back(IdPath(k), std::move(val));
      } else {
        out[k] = std::move(val);
      }
    }
    for (auto& [k, val] : moved) out[k] = std::move(val);  // a moved key wins over one already there
    v = std::move(out);
    return true;
  }
  if (v.is_array()) {
    Document out = Document::array();
    for (auto& e : v) {
      // A rejected member leaves the marker in its place: [{"$in": []}] becomes a list holding
      // just the marker. One level deeper the result differs: in [{"a": {"$in": []}}] only "a" is
      // dropped, the member becomes {} and the next check removes it.
      if (!Rewrite(e)) {
        out.push_back(kDropBadValueEmptyArray);
        continue;
      }
      if (e.is_object() && e.empty()) continue;
      out.push_back(std::move(e));
    }
    v = std::move(out);
  }
  return true;
}

// What a member of "$lookups" stands for. Anything that is neither a group nor a projection counts
// as the body of a "$lookup" stage.
enum class Element { kJoin, kGroup, kProject };

Result<Element> Classify(const Document& e) {
  if (!e.is_object()) return Fail(kLookupsBad);
  // Tested first, so a member with both "$group" and "$project" is a group.
  if (e.contains("$group")) return Element::kGroup;
  if (e.contains("$project")) return Element::kProject;
  return Element::kJoin;
}

// What a builder gathers as it goes: the stages in execution order, the projection that Project
// turns into a stage near the end, and whether a group was found, which changes how
// TranslateEntries treats "modelId".
struct State {
  Document stages = Document::array();
  Document projection = Document::object();
  bool grouping = false;

  void Add(const char* name, Document value) {
    Document stage = Document::object();
    stage[name] = std::move(value);
    stages.push_back(std::move(stage));
  }
};

// The pointer leads into doc itself, so writes through it change the query. Treat it as stale once
// keys are added to or erased from doc.
Document* FindKey(Document& doc, const char* key) {
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

// Folds "groupFields" and "groupBy" into one "$group" element inside the filter's "$lookups", the
// place where the builders look for groups. groupBy {"t": "$type"} with groupFields {"n": {"$sum":
// 1}} gives {"$group": {"n": {"$sum": 1}, "_id": {"t": "$type"}}} and the projection {"n": 1}.
// Without an object under "filter" it does nothing.
void PrepareGroup(Document& query, State& s) {
  Document* filter = FindKey(query, "filter");
  if (filter == nullptr || !filter->is_object()) return;
  Document group = Document::object();
  bool fields = false;
  if (Document* gf = FindKey(query, "groupFields"); gf != nullptr && gf->is_object()) {
    // The names have to be noted before gf is moved from; they make the computed fields show up in
    // the output.
    for (auto it = gf->begin(); it != gf->end(); ++it) s.projection[it.key()] = 1;
    group = std::move(*gf);
    query.erase("groupFields");
    fields = true;
  }
  if (Document* gb = FindKey(query, "groupBy"); gb != nullptr && gb->is_object()) {
    group["_id"] = std::move(*gb);
    query["group"] = std::move(group);
    query.erase("groupBy");
  } else if (fields) {
    // Fields without a grouping key: a null "_id" puts all documents into one group, giving totals
    // over the whole match.
    group["_id"] = nullptr;
    query["group"] = std::move(group);
    query.erase("groupBy");
  }
  Document* g = FindKey(query, "group");
  if (g == nullptr || !g->is_object()) return;
  g->erase("id");
  Document element = Document::object();
  element["$group"] = std::move(*g);
  query.erase("group");
  // Looked up again because query has lost keys since the first lookup.
  filter = FindKey(query, "filter");
  Document* lookups = FindKey(*filter, "$lookups");
  if (lookups != nullptr && lookups->is_array() && !lookups->empty()) {
    Document& first = (*lookups)[0];
    if (first.is_object()) {
      // The builders take their projection from the "$project" element, replacing what was
      // gathered here, so the group fields have to be added to it.
      if (Document* p = FindKey(first, "$project"); p != nullptr && p->is_object()) {
        for (auto it = s.projection.begin(); it != s.projection.end(); ++it) (*p)[it.key()] = 1;
      }
    }
    // The first element stays in front whatever it holds; the group element follows it.
    lookups->insert(lookups->begin() + 1, std::move(element));
  } else if (lookups != nullptr && lookups->is_array()) {
    lookups->push_back(std::move(element));
  } else {
    // With no usable list, a projection and a group are supplied together, the projection first so
    // that the walk up to the first group meets it.
    Document project = Document::object();
    project["$project"] = s.projection;
    (*filter)["$lookups"] = Document::array({std::move(project), std::move(element)});
  }
}

// One stage per filter entry at most, in the filter's order.
void TranslateEntries(Document& filter, State& s, bool model_rule) {
  // Keys to erase are collected and removed after the loop, which is still iterating over the
  // filter.
  std::vector<std::string> empties;
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& key = it.key();
    Document& val = it.value();
    if (key == "$lookup") {
      s.Add("$lookup", val);
      continue;
    }
    // Handled by the builders, which place these elements at different points of the pipeline.
    if (key == "$lookups") continue;
    // A condition of {} restricts nothing, so it adds no stage and is also removed from the
    // caller's filter.
    if (val.is_object() && val.empty()) {
      empties.push_back(key);
      continue;
    }
    std::string k = key;
    if (k == "id") {
      k = "_id";
    } else if (model_rule && s.grouping && k == "modelId") {
      k = "model";
    } else if (EndsWithId(k) && k != "requestId" && k != "value.bpmnProcessId") {
      k = IdPath(k);
    }
    // The condition is kept with the marker as its value. Leaving the entry out would lift the
    // restriction and widen the result.
    if (!Rewrite(val)) val = kDropBadValueEmptyArray;
    // The server refuses these operators with an empty list, and Rewrite may just have emptied it.
    if ((k == "$or" || k == "$and" || k == "$nor") && IsEmptyList(val)) continue;
    Document match = Document::object();
    match[k] = val;
    s.Add("$match", std::move(match));
  }
  for (const auto& k : empties) filter.erase(k);
}

// After the first group element: its $group stage, then every later element as a join.
errors::Status WalkGroup(const Document& lookups, State& s) {
  // The order of the two tests matters: met is still false at the first group, so that element
  // isn't also added as a join. For [A, group, B] the result is the "$group" stage and then a
  // "$lookup" of B; A is left to the caller.
  bool met = false;
  for (const auto& e : lookups) {
    auto kind = Classify(e);
    if (!kind) return Fail(kind.error());
    if (met) s.Add("$lookup", e);
    if (*kind == Element::kGroup) {
      s.Add("$group", e.at("$group"));
      met = true;
    }
  }
  return {};
}

// Members that are not objects are passed over here; Classify reports them when the list is
// walked.
bool HasGroup(const Document& lookups) {
  for (const auto& e : lookups) {
    if (e.is_object() && e.contains("$group")) return true;
  }
  return false;
}

// A flag of the query ("withoutBody", "withCount"): absent is false, anything but a boolean `bad`.
Result<bool> CountFlag(const Document& query, const char* key, const char* bad) {
  auto it = query.find(key);
  if (it == query.end()) return false;
  // An explicit null fails too, since only a missing key counts as false.
  if (!it->is_boolean()) return Fail(bad);
  return it->get<bool>();
}

// "withoutBody": only the count is wanted; the count stages so far go into `out`.
Result<bool> WantsCountOnly(const Document& query, const State& s, FilterPipeline& out) {
  auto without_body = CountFlag(query, "withoutBody", kWithoutBodyBad);
  if (!without_body) return Fail(without_body.error());
  if (*without_body) {
    // Taken before "$sort", "$skip" and "$limit" are added, so the count covers the full match and
    // not one page. The caller then stops, leaving Pipeline unset.
    out.CountPipeline = formatx::DeepCopy(s.stages);
    out.CountOnly = true;
  }
  return *without_body;
}

// "withCount": the count stages so far go into `out` beside the pipeline.
errors::Status CountBeside(const Document& query, const State& s, FilterPipeline& out) {
  auto with_count = CountFlag(query, "withCount", kWithCountBad);
  if (!with_count) return Fail(with_count.error());
  // Needs its own copy because s.stages goes on growing into the main pipeline.
  if (*with_count) out.CountPipeline = formatx::DeepCopy(s.stages);
  return {};
}

void SortSkipLimit(Document& query, State& s) {
  if (Document* sort = FindKey(query, "sort"); sort != nullptr) {
    // An empty or non-object "sort" switches sorting off, while a missing one falls back to
    // ascending "_id", which keeps pages in a stable order.
    if (sort->is_object() && !sort->empty()) {
      if (Document* id = FindKey(*sort, "id"); id != nullptr) {
        Document v = std::move(*id);
        sort->erase("id");
        (*sort)["_id"] = std::move(v);
      }
      s.Add("$sort", *sort);
    }
  } else {
    s.Add("$sort", Document{{"_id", 1}});
  }
  // Skip has to come before limit: skip 20 with limit 10 gives rows 21 to 30, whereas the reverse
  // order would give none. The values are passed on unchecked, so the server judges them.
  if (Document* skip = FindKey(query, "skip"); skip != nullptr) s.Add("$skip", *skip);
  if (Document* limit = FindKey(query, "limit"); limit != nullptr) s.Add("$limit", *limit);
}

// Called after the other stages, as a projection removes fields that sorts and joins may still
// need. On a shared key the gathered projection wins over the caller's, and with neither present
// no stage is added.
void Project(Document& query, State& s) {
  if (Document* p = FindKey(query, "project"); p != nullptr) {
    if (p->is_object()) {
      for (auto it = s.projection.begin(); it != s.projection.end(); ++it) (*p)[it.key()] = it.value();
    }
    s.Add("$project", *p);
  } else if (!s.projection.empty()) {
    s.Add("$project", s.projection);
  }
}

Result<int64_t> Run(const Context& ctx, const Collection& coll, std::vector<Document>& result,
                    Result<FilterPipeline> plan) {
  if (!plan) return Fail(plan.error());
  // Stays 0 when no count was requested, so a 0 doesn't mean that result is empty.
  int64_t n = 0;
  if (plan->CountPipeline) {
    auto c = FindCount(ctx, coll, *plan->CountPipeline);
    if (!c) return Fail(c.error());
    n = *c;
    // Returns before the main query, leaving result as it was.
    if (plan->CountOnly) return n;
  }
  if (auto st = FindPipeline(ctx, coll, result, plan->Pipeline); !st) return Fail(st.error());
  return n;
}

}  // namespace

Document RemoveEmptyOrNilArray(Document& value) {
  // Here value itself is left unchanged and only the return value is the marker; in the other
  // cases value is rewritten in place and a copy of it returned.
  if (TooDeep(value)) return kDropBadValueEmptyArray;
  if (!Rewrite(value)) value = kDropBadValueEmptyArray;
  return value;
}

// Stage order: joins before the first group, matches, the group and the joins after it, then sort,
// skip, limit and projection. As the joins run first, filter entries can test joined fields, as
// "userId" does through "user._id". The counts are copied just before the sort.
Result<FilterPipeline> BuildFilterOldPipeline(Document& query) {
  if (!query.is_object()) return Fail(kFilterBad);
  // Has to come before PrepareGroup and the rest, which copy and recurse without a depth check of
  // their own.
  if (TooDeep(query)) return Fail(kTooDeep);
  State s;
  FilterPipeline out;
  PrepareGroup(query, s);
  if (Document* filter = FindKey(query, "filter"); filter != nullptr) {
    if (!filter->is_object()) return Fail(kFilterBad);
    if (Document* lookups = FindKey(*filter, "$lookups"); lookups != nullptr) {
      if (!lookups->is_array()) return Fail(kLookupsBad);
      for (const auto& e : *lookups) {
        auto kind = Classify(e);
        if (!kind) return Fail(kind.error());
        // The walk ends at the first group; WalkGroup takes over from there once the matches are
        // in.
        if (*kind == Element::kGroup) {
          s.grouping = true;
          break;
        }
        if (*kind == Element::kProject) {
          if (!e.at("$project").is_object()) return Fail(ProjectBad());
          // Replaces the earlier projection, so the last "$project" before the group decides.
          s.projection = e.at("$project");
        } else {
          s.Add("$lookup", e);
        }
      }
    }
    // Runs after the loop above because the "modelId" rule depends on s.grouping.
    TranslateEntries(*filter, s, true);
    if (s.grouping) {
      // at() finds the key, as grouping is set only from this list and TranslateEntries doesn't
      // erase "$lookups".
      if (auto st = WalkGroup(filter->at("$lookups"), s); !st) return Fail(st.error());
    }
  }
  auto count_only = WantsCountOnly(query, s, out);
  if (!count_only) return Fail(count_only.error());
  if (*count_only) return out;
  if (auto st = CountBeside(query, s, out); !st) return Fail(st.error());
  SortSkipLimit(query, s);
  Project(query, s);
  out.Pipeline = std::move(s.stages);
  return out;
}

// Differs from BuildFilterOldPipeline in where joins go: those from "$lookups" come after the
// limit, so a page of 10 out of 1000 matches needs only 10 lookups. Joins that must take part in
// matching or sorting belong in "queryLookupList", which is read only when "hasForeignKey" is
// true.
Result<FilterPipeline> BuildFilterLimitOldPipeline(Document& query) {
  if (!query.is_object()) return Fail(kFilterBad);
  if (TooDeep(query)) return Fail(kTooDeep);
  State s;
  FilterPipeline out;
  PrepareGroup(query, s);
  Document* filter = FindKey(query, "filter");
  if (filter != nullptr && !filter->is_object()) return Fail(kFilterBad);
  auto entries = [&] {
    if (filter != nullptr) TranslateEntries(*filter, s, false);
  };
  Document* fk = FindKey(query, "hasForeignKey");
  if (fk != nullptr && fk->is_boolean() && fk->get<bool>()) {
    Document joins = Document::array();
    if (Document* l = FindKey(query, "queryLookupList"); l != nullptr && l->is_array()) joins = *l;
    Document* sf = FindKey(query, "sortFirst");
    bool sort_first = sf != nullptr && sf->is_boolean() && sf->get<bool>();
    // Matching first leaves fewer documents to join, but then the conditions can't see joined
    // fields; without the flag the joins come first.
    if (sort_first) entries();
    for (auto& j : joins) s.Add("$lookup", std::move(j));
    if (!sort_first) entries();
  } else {
    entries();
  }
  auto count_only = WantsCountOnly(query, s, out);
  if (!count_only) return Fail(count_only.error());
  if (*count_only) return out;
  // Read after the count-only exit, so a "$lookups" of the wrong kind isn't reported for such a
  // query.
  Document* lookups = filter != nullptr ? FindKey(*filter, "$lookups") : nullptr;
  if (lookups != nullptr) {
    if (!lookups->is_array()) return Fail(kLookupsBad);
    if (HasGroup(*lookups)) {
      s.grouping = true;
      if (auto st = WalkGroup(*lookups, s); !st) return Fail(st.error());
    }
  }
  if (auto st = CountBeside(query, s, out); !st) return Fail(st.error());
  SortSkipLimit(query, s);
  if (lookups != nullptr) {
    // Runs after SortSkipLimit, which is what puts these joins behind the limit; the projections
    // found here are in time for Project below.
    for (const auto& e : *lookups) {
      auto kind = Classify(e);
      if (!kind) return Fail(kind.error());
      if (*kind == Element::kProject) {
        if (!e.at("$project").is_object()) return Fail(ProjectBad());
        s.projection = e.at("$project");
      } else if (*kind == Element::kJoin) {
        s.Add("$lookup", e);
      }
    }
  }
  Project(query, s);
  out.Pipeline = std::move(s.stages);
  return out;
}

// The query comes back changed: conditions are rewritten, and "groupBy" and "groupFields" have
// moved into the filter. Pass a copy if the original is needed again.
Result<int64_t> FindFilterOld(const Context& ctx, const Collection& coll, std::vector<Document>& result,
                              Document& query) {
  return Run(ctx, coll, result, BuildFilterOldPipeline(query));
}

Result<int64_t> FindFilterLimitOld(const Context& ctx, const Collection& coll, std::vector<Document>& result,
                                   Document& query) {
  return Run(ctx, coll, result, BuildFilterLimitOldPipeline(query));
}

// QueryOption

namespace {

// Zero and false are values and not empty.
bool Empty(const Document& v) { return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty()); }

std::string BadField(const char* key) { return formatx::Sprintf("查询参数%s格式不正确", key); }

Result<std::optional<int64_t>> ReadInt(const Document& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<int64_t>{};
  // An unsigned value above INT64_MAX would turn negative in the conversion, so it is refused. So
  // is 5.0, which is a floating-point number here.
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
    return std::optional<int64_t>(it->get<int64_t>());
  }
  return Fail(BadField(key));
}

Result<std::optional<bool>> ReadBool(const Document& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<bool>{};
  if (!it->is_boolean()) return Fail(BadField(key));
  return std::optional<bool>(it->get<bool>());
}

// A missing or null key gives a null Document, not {}, so the caller can still tell whether an
// object was sent.
Result<Document> ReadObject(const Document& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Document{};
  if (!it->is_object()) return Fail(BadField(key));
  return *it;
}

}  // namespace

// Writes the keys that FromJson reads. Optional numbers and flags are tested for being set and not
// for their value, so a Limit of 0 or a WithCount of false is written, while an empty filter or
// list is left out.
Document QueryOption::ToJson() const {
  Document d = Document::object();
  if (Limit) d["limit"] = *Limit;
  if (Skip) d["skip"] = *Skip;
  if (!Sort.empty()) d["sort"] = Sort;
  if (!Empty(Filter)) d["filter"] = Filter;
  if (WithCount) d["withCount"] = *WithCount;
  if (WithoutBody) d["withoutBody"] = *WithoutBody;
  if (!Empty(Project)) d["project"] = Project;
  if (!Empty(GroupFields)) d["groupFields"] = GroupFields;
  if (!Empty(GroupBy)) d["groupBy"] = GroupBy;
  if (HasForeignKey) d["hasForeignKey"] = *HasForeignKey;
  if (!QueryLookupList.empty()) d["queryLookupList"] = QueryLookupList;
  if (SortFirst) d["sortFirst"] = *SortFirst;
  if (Pipeline && !Pipeline->empty()) d["pipeline"] = *Pipeline;
  return d;
}

Result<QueryOption> QueryOption::FromJson(const Document& doc) {
  if (!doc.is_object()) return Fail(BadField("query"));
  QueryOption q;
// The return leaves FromJson itself, so the first bad field ends the read. The braces give each
// use its own r.
#define TABFILL_READ(field, reader, key) \
  {                                      \
    auto r = reader(doc, key);           \
    if (!r) return Fail(r.error());      \
    q.field = std::move(*r);             \
  }
  TABFILL_READ(Limit, ReadInt, "limit")
  TABFILL_READ(Skip, ReadInt, "skip")
  TABFILL_READ(Filter, ReadObject, "filter")
  TABFILL_READ(WithCount, ReadBool, "withCount")
  TABFILL_READ(WithoutBody, ReadBool, "withoutBody")
  TABFILL_READ(Project, ReadObject, "project")
  TABFILL_READ(GroupFields, ReadObject, "groupFields")
  TABFILL_READ(GroupBy, ReadObject, "groupBy")
  TABFILL_READ(HasForeignKey, ReadBool, "hasForeignKey")
  TABFILL_READ(SortFirst, ReadBool, "sortFirst")
#undef TABFILL_READ
  auto sort = ReadObject(doc, "sort");
  if (!sort) return Fail(sort.error());
  // Null when the key was missing, in which case Sort stays empty.
  if (sort->is_object()) {
    for (auto it = sort->begin(); it != sort->end(); ++it) {
      // Directions must be integers: 1 and -1 pass, while 1.0 and "asc" are refused.
      if (!it->is_number_integer()) return Fail(BadField("sort"));
      q.Sort[it.key()] = it->get<int>();
    }
  }
  // Only the outer list is checked; its members are copied as they are, whatever their kind.
  for (const char* key : {"queryLookupList", "pipeline"}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_array()) return Fail(BadField(key));
    std::vector<Document> items(it->begin(), it->end());
    if (std::string(key) == "pipeline") {
      q.Pipeline = std::move(items);
    } else {
      q.QueryLookupList = std::move(items);
    }
  }
  return q;
}

}  // namespace service::mongodb
