'use strict';
// In-memory databases and the commands a MongoDB server answers, on top of mingo.
const { BSON, ObjectId, Long } = require('bson');
const mingo = require('mingo');

const MAX_BSON = 16777216;
const DEFAULT_BATCH = 101;
const CURSOR_IDLE_MS = 10 * 60 * 1000;
const UPDATE_OPERATORS = new Set([
  '$set', '$unset', '$inc', '$mul', '$rename', '$min', '$max', '$currentDate', '$addToSet', '$pop',
  '$pull', '$push', '$pullAll', '$bit', '$setOnInsert',
]);

const STAGES = new Set([
  '$addFields', '$bucket', '$bucketAuto', '$count', '$densify', '$facet', '$fill', '$graphLookup', '$group',
  '$limit', '$lookup', '$match', '$merge', '$out', '$project', '$redact', '$replaceRoot', '$replaceWith',
  '$sample', '$set', '$setWindowFields', '$skip', '$sort', '$sortByCount', '$unionWith', '$unset', '$unwind',
]);

class CommandError extends Error {
  constructor(code, codeName, errmsg) {
    super(errmsg);
    this.code = code;
    this.codeName = codeName;
  }
}
class WriteError extends Error {
  constructor(code, codeName, errmsg) {
    super(errmsg);
    this.code = code;
    this.codeName = codeName;
  }
}

const isPlain = (v) => v !== null && typeof v === 'object' &&
  (Object.getPrototypeOf(v) === Object.prototype || Object.getPrototypeOf(v) === null);

// An array or plain object with f applied to each of its elements or values (a new one); anything
// else as it is.
function mapValues(v, f) {
  if (Array.isArray(v)) return v.map((e) => f(e));
  if (isPlain(v)) {
    const o = {};
    for (const k of Object.keys(v)) o[k] = f(v[k]);
    return o;
  }
  return v;
}

// Values as they come from the wire: int64 arrives as bigint; keep it exact only when a JS number
// cannot hold it (mingo compares numbers, not bigints).
function normalizeIn(v) {
  if (typeof v === 'bigint') {
    return v >= BigInt(Number.MIN_SAFE_INTEGER) && v <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(v) : v;
  }
  return mapValues(v, normalizeIn);
}

// Values going out: integers outside the int32 range are written as Int64 rather than double.
function normalizeOut(v) {
  if (typeof v === 'number') {
    if (Number.isInteger(v) && (v > 2147483647 || v < -2147483648) && Number.isSafeInteger(v)) {
      return Long.fromNumber(v);
    }
    return v;
  }
  if (typeof v === 'bigint') return Long.fromBigInt(v);
  return mapValues(v, normalizeOut);
}

function cloneDeep(v) {
  if (v instanceof Date) return new Date(v.getTime());
  return mapValues(v, cloneDeep); // bson value objects are immutable
}

// A canonical key of an _id value (numerically equal numbers share a key, as on a server).
function idKey(v) {
  if (typeof v === 'string') return 's' + v;
  if (typeof v === 'number' || typeof v === 'bigint') return 'n' + v.toString();
  if (v instanceof ObjectId) return 'o' + v.toHexString();
  if (v instanceof Date) return 'd' + v.getTime();
  if (v === null || v === undefined) return 'z';
  if (typeof v === 'boolean') return 'b' + v;
  return 'x' + BSON.serialize({ v: normalizeOut(v) }).toString('hex');
}

function sameBson(a, b) {
  return BSON.serialize(normalizeOut(a)).equals(BSON.serialize(normalizeOut(b)));
}

function describeId(v) {
  if (typeof v === 'string') return JSON.stringify(v);
  if (v instanceof ObjectId) return `ObjectId('${v.toHexString()}')`;
  return String(v);
}

class Collection {
  constructor() {
    this.docs = [];
    this.byId = new Map();
  }
  insert(ns, doc) {
    const key = idKey(doc._id);
    if (this.byId.has(key)) {
      throw new WriteError(11000, 'DuplicateKey',
        `E11000 duplicate key error collection: ${ns} index: _id_ dup key: { _id: ${describeId(doc._id)} }`);
    }
    this.docs.push(doc);
    this.byId.set(key, doc);
  }
  replaceAt(oldDoc, newDoc) {
    const i = this.docs.indexOf(oldDoc);
    if (i >= 0) this.docs[i] = newDoc;
    this.byId.set(idKey(newDoc._id), newDoc);
  }
  remove(doc) {
    const i = this.docs.indexOf(doc);
    if (i >= 0) this.docs.splice(i, 1);
    this.byId.delete(idKey(doc._id));
  }
}

// Rewrites stages mingo gets wrong: $count over no input (mingo yields {count: 0}).
function rewritePipeline(pipeline) {
  if (!Array.isArray(pipeline)) throw new CommandError(14, 'TypeMismatch', "'pipeline' option must be specified as an array");
  const out = [];
  for (const stage of pipeline) {
    if (!isPlain(stage) || Object.keys(stage).length !== 1) {
      throw new CommandError(40323, 'Location40323', 'A pipeline stage specification object must contain exactly one field.');
    }
    const [name] = Object.keys(stage);
    const stageArg = stage[name];
    if (!STAGES.has(name)) {
      throw new CommandError(40324, 'Location40324', `Unrecognized pipeline stage name: '${name}'`);
    }
    if (name === '$count') {
      if (typeof stageArg !== 'string' || stageArg === '' || stageArg.startsWith('$') || stageArg.includes('.')) {
        throw new CommandError(40156, 'Location40156', 'the count field must be a non-empty string, not start with $ and not contain .');
      }
      out.push({ $group: { _id: null, [stageArg]: { $sum: 1 } } }, { $project: { _id: 0 } });
    } else if (name === '$lookup' && isPlain(stageArg) && Array.isArray(stageArg.pipeline)) {
      out.push({ $lookup: { ...stageArg, pipeline: rewritePipeline(stageArg.pipeline) } });
    } else if (name === '$facet' && isPlain(stageArg)) {
      const f = {};
      for (const k of Object.keys(stageArg)) f[k] = rewritePipeline(stageArg[k]);
      out.push({ $facet: f });
    } else if (name === '$merge') {
      throw new CommandError(115, 'CommandNotSupported', '$merge is not supported by this server');
    } else {
      out.push(stage);
    }
  }
  return out;
}

// Fields of an upsert's new document taken from the query's equality conditions.
function equalityFields(q, target) {
  if (!isPlain(q)) return;
  for (const k of Object.keys(q)) {
    const v = q[k];
    if (k === '$and' && Array.isArray(v)) {
      for (const c of v) equalityFields(c, target);
      continue;
    }
    if (k.startsWith('$')) continue;
    let value = v;
    if (isPlain(v) && Object.keys(v).some((x) => x.startsWith('$'))) {
      if (!('$eq' in v)) continue;
      value = v.$eq;
    }
    setPath(target, k, cloneDeep(value));
  }
}

function setPath(obj, path, value) {
  const parts = path.split('.');
  let o = obj;
  for (let i = 0; i < parts.length - 1; i++) {
    if (!isPlain(o[parts[i]])) o[parts[i]] = {};
    o = o[parts[i]];
  }
  o[parts[parts.length - 1]] = value;
}

function withIdFirst(doc) {
  if (!('_id' in doc)) return { _id: new ObjectId(), ...doc };
  const { _id, ...rest } = doc;
  return { _id, ...rest };
}

function checkUpdateDoc(u) {
  const keys = Object.keys(u);
  const ops = keys.filter((k) => k.startsWith('$'));
  if (ops.length === 0) return 'replacement';
  if (ops.length !== keys.length) {
    const bad = keys.find((k) => !k.startsWith('$'));
    throw new WriteError(9, 'FailedToParse', `Unknown modifier: ${bad}. Expected a valid update modifier or pipeline-style update specified as an array`);
  }
  for (const k of ops) {
    if (!UPDATE_OPERATORS.has(k)) {
      throw new WriteError(9, 'FailedToParse', `Unknown modifier: ${k}. Expected a valid update modifier or pipeline-style update specified as an array`);
    }
    if (!isPlain(u[k])) {
      throw new WriteError(9, 'FailedToParse', `Modifiers operate on fields but we found type ${typeof u[k]} instead.`);
    }
  }
  return 'operators';
}

class Engine {
  constructor() {
    this.dbs = new Map();
    this.cursors = new Map();
    this.nextCursor = 1000n;
    this.failPoint = null;
    this.connections = 0;
  }

  db(name) {
    let d = this.dbs.get(name);
    if (!d) {
      d = new Map();
      this.dbs.set(name, d);
    }
    return d;
  }
  coll(dbName, name, create) {
    if (typeof name !== 'string' || name === '') {
      throw new CommandError(73, 'InvalidNamespace', `Invalid namespace specified '${dbName}.${name}'`);
    }
    const d = create ? this.db(dbName) : this.dbs.get(dbName);
    if (!d) return null;
    let c = d.get(name);
    if (!c && create) {
      c = new Collection();
      d.set(name, c);
    }
    return c || null;
  }
  mingoOptions(dbName) {
    return {
      collectionResolver: (name) => {
        const c = this.coll(dbName, name, false);
        return c ? c.docs : [];
      },
    };
  }

  hello(cmd, connectionId) {
    const reply = {
      helloOk: true,
      ismaster: true,
      maxBsonObjectSize: MAX_BSON,
      maxMessageSizeBytes: 48000000,
      maxWriteBatchSize: 100000,
      localTime: new Date(),
      logicalSessionTimeoutMinutes: 30,
      connectionId,
      minWireVersion: 0,
      maxWireVersion: 17,
      readOnly: false,
      ok: 1,
    };
    if ('hello' in cmd) {
      delete reply.ismaster;
      reply.isWritablePrimary = true;
    }
    return reply;
  }

  // Returns {delayMs, error, close} when the failCommand fail point applies to this command.
  takeFailPoint(name) {
    const fp = this.failPoint;
    if (!fp || !Array.isArray(fp.data.failCommands) || !fp.data.failCommands.includes(name)) return null;
    if (fp.times !== undefined) {
      fp.times -= 1;
      if (fp.times <= 0) this.failPoint = null;
    }
    return fp.data;
  }

  configureFailPoint(cmd) {
    if (cmd.configureFailPoint !== 'failCommand') {
      throw new CommandError(2, 'BadValue', `Unknown fail point: ${cmd.configureFailPoint}`);
    }
    const mode = cmd.mode;
    if (mode === 'off') {
      this.failPoint = null;
    } else if (mode === 'alwaysOn') {
      this.failPoint = { data: cmd.data || {} };
    } else if (isPlain(mode) && typeof mode.times === 'number') {
      this.failPoint = { data: cmd.data || {}, times: mode.times };
    } else {
      throw new CommandError(2, 'BadValue', 'unsupported fail point mode');
    }
    return { ok: 1 };
  }

  // Runs one command; returns the reply document. Throws CommandError for command failures.
  run(cmd, connectionId) {
    const name = Object.keys(cmd)[0];
    const dbName = cmd.$db;
    switch (name) {
      case 'hello': case 'isMaster': case 'ismaster': return this.hello(cmd, connectionId);
      case 'ping': return { ok: 1 };
      case 'buildInfo': case 'buildinfo':
        return { version: '6.0.0', versionArray: [6, 0, 0, 0], maxBsonObjectSize: MAX_BSON, ok: 1 };
      case 'endSessions': case 'killAllSessions': return { ok: 1 };
      case 'connectionStatus':
        return { authInfo: { authenticatedUsers: [], authenticatedUserRoles: [] }, ok: 1 };
      case 'configureFailPoint': return this.configureFailPoint(cmd);
      case 'insert': return this.insert(dbName, cmd);
      case 'update': return this.update(dbName, cmd);
      case 'delete': return this.delete(dbName, cmd);
      case 'find': return this.find(dbName, cmd);
      case 'getMore': return this.getMore(dbName, cmd);
      case 'killCursors': return this.killCursors(cmd);
      case 'aggregate': return this.aggregate(dbName, cmd);
      case 'count': return this.count(dbName, cmd);
      case 'distinct': return this.distinct(dbName, cmd);
      case 'findAndModify': case 'findandmodify': return this.findAndModify(dbName, cmd);
      case 'listCollections': return this.listCollections(dbName, cmd);
      case 'listDatabases': return this.listDatabases(cmd);
      case 'create': return this.create(dbName, cmd);
      case 'drop': return this.drop(dbName, cmd);
      case 'dropDatabase': this.dbs.delete(dbName); return { ok: 1 };
      case 'createIndexes': return this.createIndexes(dbName, cmd);
      case 'listIndexes': return this.listIndexes(dbName, cmd);
      default:
        throw new CommandError(59, 'CommandNotFound', `no such command: '${name}'`);
    }
  }

  insert(dbName, cmd) {
    const docs = cmd.documents;
    if (!Array.isArray(docs)) throw new CommandError(9, 'FailedToParse', "BSON field 'insert.documents' is missing but a required field");
    const c = this.coll(dbName, cmd.insert, true);
    const ns = `${dbName}.${cmd.insert}`;
    const ordered = cmd.ordered !== false;
    const writeErrors = [];
    let n = 0;
    for (let i = 0; i < docs.length; i++) {
      try {
        c.insert(ns, withIdFirst(docs[i]));
        n++;
      } catch (e) {
        if (!(e instanceof WriteError)) throw e;
        writeErrors.push({ index: i, code: e.code, codeName: e.codeName, errmsg: e.message });
        if (ordered) break;
      }
    }
    const reply = { n, ok: 1 };
    if (writeErrors.length) reply.writeErrors = writeErrors;
    return reply;
  }

  matching(c, filter, dbName) {
    if (isPlain(filter) && Object.keys(filter).length === 1 && '_id' in filter && !isPlain(filter._id) &&
        !(filter._id instanceof RegExp) && !Array.isArray(filter._id)) {
      const d = c ? c.byId.get(idKey(filter._id)) : undefined;
      return d ? [d] : [];
    }
    const q = this.query(filter || {}, dbName);
    if (!c) return [];
    return c.docs.filter((d) => q.test(d));
  }

  query(filter, dbName) {
    if (!isPlain(filter)) throw new CommandError(14, 'TypeMismatch', 'filter must be an object');
    try {
      return new mingo.Query(filter, this.mingoOptions(dbName));
    } catch (e) {
      throw new CommandError(2, 'BadValue', e.message);
    }
  }

  // Applies one update statement's modification to a document; returns the new document.
  applyUpdate(ns, doc, u, q, arrayFilters, inserting) {
    let next;
    if (Array.isArray(u)) {
      next = mingo.aggregate([cloneDeep(doc)], u)[0];
    } else if (checkUpdateDoc(u) === 'replacement') {
      if ('_id' in u && !inserting && idKey(u._id) !== idKey(doc._id)) {
        throw new WriteError(66, 'ImmutableField', `After applying the update, the (immutable) field '_id' was found to have been altered to _id: ${describeId(u._id)}`);
      }
      next = { _id: doc._id, ...cloneDeep(u) };
      if (inserting && '_id' in u) next._id = u._id;
    } else {
      const mods = {};
      for (const k of Object.keys(u)) {
        if (k !== '$setOnInsert') mods[k] = u[k];
      }
      if (inserting && u.$setOnInsert) mods.$set = { ...(mods.$set || {}), ...u.$setOnInsert };
      next = cloneDeep(doc);
      if (Object.keys(mods).length) {
        try {
          mingo.update(next, mods, arrayFilters, inserting ? undefined : q, { cloneMode: 'deep' });
        } catch (e) {
          if (/immutable field '_id'/.test(e.message)) {
            throw new WriteError(66, 'ImmutableField', "Performing an update on the path '_id' would modify the immutable field '_id'");
          }
          throw new WriteError(2, 'BadValue', e.message);
        }
      }
    }
    if (!inserting && idKey(next._id) !== idKey(doc._id)) {
      throw new WriteError(66, 'ImmutableField', "Performing an update on the path '_id' would modify the immutable field '_id'");
    }
    return withIdFirst(next);
  }

  // One update statement; returns {n, nModified, upserted?}.
  updateOne(dbName, collName, st) {
    const ns = `${dbName}.${collName}`;
    const c = this.coll(dbName, collName, true);
    const u = st.u;
    if (!isPlain(u) && !Array.isArray(u)) throw new WriteError(14, 'TypeMismatch', 'update must be an object or an array');
    let found = this.matching(c, st.q, dbName);
    if (isPlain(st.sort) && found.length > 1) found = mingo.find(found, {}).sort(st.sort).all();
    if (!st.multi) found = found.slice(0, 1);
    if (!isPlain(u) || checkUpdateDoc(u) === 'replacement') {
      if (st.multi && isPlain(u)) throw new WriteError(9, 'FailedToParse', 'multi update is not supported for replacement-style update');
    }
    if (found.length === 0) {
      if (!st.upsert) return { n: 0, nModified: 0 };
      const base = {};
      equalityFields(st.q, base);
      const doc = this.applyUpdate(ns, base, u, st.q, st.arrayFilters, true);
      c.insert(ns, doc);
      return { n: 1, nModified: 0, upserted: doc._id };
    }
    const changes = [];
    for (const doc of found) {
      const next = this.applyUpdate(ns, doc, u, st.q, st.arrayFilters, false);
      changes.push([doc, next]);
    }
    let nModified = 0;
    for (const [doc, next] of changes) {
      if (!sameBson(doc, next)) {
        c.replaceAt(doc, next);
        nModified++;
      }
    }
    return { n: found.length, nModified };
  }

  update(dbName, cmd) {
    const ups = cmd.updates;
    if (!Array.isArray(ups)) throw new CommandError(9, 'FailedToParse', "BSON field 'update.updates' is missing but a required field");
    const ordered = cmd.ordered !== false;
    const writeErrors = [];
    const upserted = [];
    let n = 0;
    let nModified = 0;
    for (let i = 0; i < ups.length; i++) {
      try {
        const r = this.updateOne(dbName, cmd.update, ups[i]);
        n += r.n;
        nModified += r.nModified;
        if (r.upserted !== undefined) upserted.push({ index: i, _id: r.upserted });
      } catch (e) {
        if (!(e instanceof WriteError)) throw e;
        writeErrors.push({ index: i, code: e.code, codeName: e.codeName, errmsg: e.message });
        if (ordered) break;
      }
    }
    const reply = { n, nModified, ok: 1 };
    if (upserted.length) reply.upserted = upserted;
    if (writeErrors.length) reply.writeErrors = writeErrors;
    return reply;
  }

  delete(dbName, cmd) {
    const dels = cmd.deletes;
    if (!Array.isArray(dels)) throw new CommandError(9, 'FailedToParse', "BSON field 'delete.deletes' is missing but a required field");
    const c = this.coll(dbName, cmd.delete, false);
    let n = 0;
    for (const st of dels) {
      let found = this.matching(c, st.q, dbName);
      if (st.limit === 1) found = found.slice(0, 1);
      for (const d of found) c.remove(d);
      n += found.length;
    }
    return { n, ok: 1 };
  }

  cursorReply(ns, docs, batchSize, single, firstKey) {
    const size = batchSize === undefined || batchSize === null ? DEFAULT_BATCH : Number(batchSize);
    const first = docs.slice(0, size);
    let id = 0n;
    if (!single && first.length < docs.length) {
      id = this.nextCursor++;
      this.cursors.set(id, { ns, docs: docs.slice(size), used: Date.now() });
    }
    return { cursor: { [firstKey]: first, id: Long.fromBigInt(id), ns }, ok: 1 };
  }

  find(dbName, cmd) {
    const c = this.coll(dbName, cmd.find, false);
    const ns = `${dbName}.${cmd.find}`;
    let docs = this.matching(c, cmd.filter, dbName);
    let cur = mingo.find(docs, {}, isPlain(cmd.projection) && Object.keys(cmd.projection).length ? cmd.projection : undefined);
    if (isPlain(cmd.sort) && Object.keys(cmd.sort).length) cur = cur.sort(cmd.sort);
    let limit = Number(cmd.limit || 0);
    let single = cmd.singleBatch === true;
    if (limit < 0) {
      limit = -limit;
      single = true;
    }
    if (cmd.skip) cur = cur.skip(Number(cmd.skip));
    if (limit) cur = cur.limit(limit);
    try {
      docs = cur.all();
    } catch (e) {
      throw new CommandError(2, 'BadValue', e.message);
    }
    let batch = cmd.batchSize;
    if (limit && (batch === undefined || Number(batch) > limit)) batch = limit;
    return this.cursorReply(ns, docs, batch, single, 'firstBatch');
  }

  getMore(dbName, cmd) {
    const id = BigInt(cmd.getMore);
    const cur = this.cursors.get(id);
    const ns = `${dbName}.${cmd.collection}`;
    if (!cur || cur.ns !== ns) throw new CommandError(43, 'CursorNotFound', `cursor id ${id} not found`);
    const size = cmd.batchSize ? Number(cmd.batchSize) : cur.docs.length;
    const batch = cur.docs.splice(0, size);
    cur.used = Date.now();
    let outId = id;
    if (cur.docs.length === 0) {
      this.cursors.delete(id);
      outId = 0n;
    }
    return { cursor: { nextBatch: batch, id: Long.fromBigInt(outId), ns }, ok: 1 };
  }

  killCursors(cmd) {
    const killed = [];
    const notFound = [];
    for (const raw of cmd.cursors || []) {
      const id = BigInt(raw);
      (this.cursors.delete(id) ? killed : notFound).push(Long.fromBigInt(id));
    }
    return { cursorsKilled: killed, cursorsNotFound: notFound, cursorsAlive: [], cursorsUnknown: [], ok: 1 };
  }

  sweepCursors() {
    const now = Date.now();
    for (const [id, cur] of this.cursors) {
      if (now - cur.used > CURSOR_IDLE_MS) this.cursors.delete(id);
    }
  }

  aggregate(dbName, cmd) {
    if (typeof cmd.aggregate !== 'string') {
      throw new CommandError(115, 'CommandNotSupported', 'database-level aggregation is not supported by this server');
    }
    if (!isPlain(cmd.cursor) && !cmd.explain) {
      throw new CommandError(9, 'FailedToParse', "The 'cursor' option is required, except for aggregate with the explain argument");
    }
    const ns = `${dbName}.${cmd.aggregate}`;
    const c = this.coll(dbName, cmd.aggregate, false);
    let pipeline = rewritePipeline(cmd.pipeline);
    let out = null;
    if (pipeline.length && isPlain(pipeline[pipeline.length - 1]) && '$out' in pipeline[pipeline.length - 1]) {
      out = pipeline[pipeline.length - 1].$out;
      pipeline = pipeline.slice(0, -1);
      if (typeof out !== 'string') throw new CommandError(115, 'CommandNotSupported', '$out to another database is not supported by this server');
    }
    let docs;
    try {
      docs = mingo.aggregate(c ? c.docs : [], pipeline, {
        ...this.mingoOptions(dbName),
        processingMode: mingo.ProcessingMode.CLONE_INPUT,
      });
    } catch (e) {
      throw new CommandError(2, 'BadValue', e.message);
    }
    if (out !== null) {
      const target = new Collection();
      for (const d of docs) target.insert(`${dbName}.${out}`, withIdFirst(d));
      this.db(dbName).set(out, target);
      docs = [];
    }
    return this.cursorReply(ns, docs, isPlain(cmd.cursor) ? cmd.cursor.batchSize : undefined, false, 'firstBatch');
  }

  count(dbName, cmd) {
    const c = this.coll(dbName, cmd.count, false);
    let docs = this.matching(c, cmd.query, dbName);
    if (cmd.skip) docs = docs.slice(Number(cmd.skip));
    if (cmd.limit) docs = docs.slice(0, Math.abs(Number(cmd.limit)));
    return { n: docs.length, ok: 1 };
  }

  distinct(dbName, cmd) {
    const c = this.coll(dbName, cmd.distinct, false);
    if (typeof cmd.key !== 'string') throw new CommandError(14, 'TypeMismatch', "BSON field 'distinct.key' is the wrong type");
    const seen = new Map();
    for (const d of this.matching(c, cmd.query, dbName)) {
      const values = mingo.aggregate([d], [{ $project: { _id: 0, v: '$' + cmd.key } }])[0].v;
      for (const v of Array.isArray(values) ? values : [values]) {
        if (v !== undefined && !seen.has(idKey(v))) seen.set(idKey(v), v);
      }
    }
    return { values: [...seen.values()], ok: 1 };
  }

  findAndModify(dbName, cmd) {
    const collName = cmd.findAndModify || cmd.findandmodify;
    const ns = `${dbName}.${collName}`;
    const c = this.coll(dbName, collName, true);
    let found = this.matching(c, cmd.query, dbName);
    if (isPlain(cmd.sort) && Object.keys(cmd.sort).length && found.length > 1) found = mingo.find(found, {}).sort(cmd.sort).all();
    const doc = found[0];
    const project = (d) => {
      if (!d || !isPlain(cmd.fields) || !Object.keys(cmd.fields).length) return d || null;
      return mingo.find([d], {}, cmd.fields).all()[0];
    };
    try {
      if (cmd.remove) {
        if (doc) c.remove(doc);
        return { lastErrorObject: { n: doc ? 1 : 0 }, value: project(doc), ok: 1 };
      }
      if (cmd.update === undefined) throw new CommandError(9, 'FailedToParse', 'Either an update or remove=true must be specified');
      if (!doc) {
        if (!cmd.upsert) return { lastErrorObject: { n: 0, updatedExisting: false }, value: null, ok: 1 };
        const base = {};
        equalityFields(cmd.query, base);
        const created = this.applyUpdate(ns, base, cmd.update, cmd.query, cmd.arrayFilters, true);
        c.insert(ns, created);
        return {
          lastErrorObject: { n: 1, updatedExisting: false, upserted: created._id },
          value: cmd.new ? project(created) : null,
          ok: 1,
        };
      }
      const next = this.applyUpdate(ns, doc, cmd.update, cmd.query, cmd.arrayFilters, false);
      if (!sameBson(doc, next)) c.replaceAt(doc, next);
      return { lastErrorObject: { n: 1, updatedExisting: true }, value: project(cmd.new ? next : doc), ok: 1 };
    } catch (e) {
      if (e instanceof WriteError) throw new CommandError(e.code, e.codeName, e.message);
      throw e;
    }
  }

  listCollections(dbName, cmd) {
    const d = this.dbs.get(dbName);
    let infos = d ? [...d.keys()].map((name) => ({
      name, type: 'collection', options: {}, info: { readOnly: false }, idIndex: { v: 2, key: { _id: 1 }, name: '_id_' },
    })) : [];
    if (isPlain(cmd.filter) && Object.keys(cmd.filter).length) infos = this.query(cmd.filter, dbName).find(infos).all();
    if (cmd.nameOnly) infos = infos.map((i) => ({ name: i.name, type: i.type }));
    return this.cursorReply(`${dbName}.$cmd.listCollections`, infos, isPlain(cmd.cursor) ? cmd.cursor.batchSize : undefined, false, 'firstBatch');
  }

  listDatabases(cmd) {
    let dbs = [...this.dbs.entries()].map(([name, d]) => ({ name, sizeOnDisk: 0, empty: d.size === 0 }));
    if (isPlain(cmd.filter) && Object.keys(cmd.filter).length) dbs = this.query(cmd.filter, 'admin').find(dbs).all();
    if (cmd.nameOnly) dbs = dbs.map((d) => ({ name: d.name }));
    return { databases: dbs, totalSize: 0, ok: 1 };
  }

  create(dbName, cmd) {
    if (this.coll(dbName, cmd.create, false)) {
      throw new CommandError(48, 'NamespaceExists', `Collection ${dbName}.${cmd.create} already exists.`);
    }
    this.coll(dbName, cmd.create, true);
    return { ok: 1 };
  }

  drop(dbName, cmd) {
    const d = this.dbs.get(dbName);
    if (d) d.delete(cmd.drop);
    return { ns: `${dbName}.${cmd.drop}`, ok: 1 };
  }

  createIndexes(dbName, cmd) {
    const c = this.coll(dbName, cmd.createIndexes, true);
    c.indexes = c.indexes || [];
    const before = c.indexes.length + 1;
    for (const index of cmd.indexes || []) {
      if (index.unique && !(Object.keys(index.key || {}).length === 1 && '_id' in index.key)) {
        throw new CommandError(115, 'CommandNotSupported', 'unique secondary indexes are not supported by this server');
      }
      if (!c.indexes.some((i) => i.name === index.name)) c.indexes.push({ v: 2, key: index.key, name: index.name });
    }
    return { numIndexesBefore: before, numIndexesAfter: c.indexes.length + 1, createdCollectionAutomatically: false, ok: 1 };
  }

  listIndexes(dbName, cmd) {
    const c = this.coll(dbName, cmd.listIndexes, false);
    if (!c) throw new CommandError(26, 'NamespaceNotFound', `ns does not exist: ${dbName}.${cmd.listIndexes}`);
    const list = [{ v: 2, key: { _id: 1 }, name: '_id_' }, ...(c.indexes || [])];
    return this.cursorReply(`${dbName}.${cmd.listIndexes}`, list, undefined, false, 'firstBatch');
  }
}

module.exports = { Engine, CommandError, normalizeIn, normalizeOut };
