'use strict';
// The stand-in checked with the official Node.js driver. With MONGO_URI set, the same checks run
// against that server instead (a real MongoDB), which keeps the stand-in honest.
const test = require('node:test');
const assert = require('node:assert/strict');
const { MongoClient, ObjectId, Long, Decimal128 } = require('mongodb');
const { createServer } = require('../server');

let server;
let client;
const dbName = `standin_driver_${process.pid}`;

test.before(async () => {
  let uri = process.env.MONGO_URI;
  if (!uri) {
    server = createServer();
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    uri = `mongodb://127.0.0.1:${server.address().port}/?serverSelectionTimeoutMS=5000`;
  }
  client = new MongoClient(uri);
  await client.connect();
});

test.after(async () => {
  if (client) {
    await client.db(dbName).dropDatabase().catch(() => {});
    await client.close();
  }
  if (server) server.closeAll();
});

const coll = (name) => client.db(dbName).collection(name);

test('ping and handshake', async () => {
  const r = await client.db('admin').command({ ping: 1 });
  assert.equal(r.ok, 1);
  const hello = await client.db('admin').command({ hello: 1 });
  assert.equal(hello.isWritablePrimary, true);
  assert.ok(hello.maxWireVersion >= 6);
});

test('insert, find by _id of each kind, duplicate key', async () => {
  const c = coll('ins');
  const oid = new ObjectId();
  await c.insertMany([{ _id: 'a', v: 1 }, { _id: oid, v: 2 }, { v: 3 }]);
  assert.deepEqual(await c.findOne({ _id: 'a' }), { _id: 'a', v: 1 });
  assert.equal((await c.findOne({ _id: oid })).v, 2);
  // a string id does not find an ObjectId
  assert.equal(await c.findOne({ _id: oid.toHexString() }), null);
  const generated = await c.findOne({ v: 3 });
  assert.ok(generated._id instanceof ObjectId);

  await assert.rejects(c.insertOne({ _id: 'a' }), (e) => {
    assert.equal(e.code, 11000);
    assert.match(e.message, /^E11000 duplicate key error/);
    return true;
  });
  // ordered insert stops at the first error, unordered goes on
  await assert.rejects(c.insertMany([{ _id: 'b' }, { _id: 'a' }, { _id: 'c' }]));
  assert.equal(await c.countDocuments({ _id: { $in: ['b', 'c'] } }), 1);
  await assert.rejects(c.insertMany([{ _id: 'd' }, { _id: 'a' }, { _id: 'e' }], { ordered: false }));
  assert.equal(await c.countDocuments({ _id: { $in: ['d', 'e'] } }), 2);
});

test('value types survive a round trip', async () => {
  const c = coll('types');
  const big = Long.fromString('9007199254740993');
  const doc = {
    _id: 't', i: 7, neg: -2147483649, d: 2.5, s: 'text', b: true, n: null, date: new Date('2024-01-02T03:04:05.678Z'),
    dec: Decimal128.fromString('1.10'), arr: [1, 'x', { y: 2 }], sub: { z: [true] }, big,
  };
  await c.insertOne(doc);
  const got = await c.findOne({ _id: 't' }, { promoteLongs: false });
  assert.equal(got.s, 'text');
  assert.equal(got.d, 2.5);
  assert.equal(got.neg.toString(), '-2147483649');
  assert.equal(got.big.toString(), '9007199254740993');
  assert.equal(got.date.toISOString(), '2024-01-02T03:04:05.678Z');
  assert.equal(got.dec.toString(), '1.10');
  assert.deepEqual(got.arr[2], { y: 2 });
  assert.deepEqual(got.sub, { z: [true] });
});

test('cursors: batches, getMore, kill', async () => {
  const c = coll('cur');
  await c.insertMany(Array.from({ length: 250 }, (_, i) => ({ _id: i, k: i % 3 })));
  const all = await c.find({}).sort({ _id: -1 }).toArray();
  assert.equal(all.length, 250);
  assert.equal(all[0]._id, 249);
  const page = await c.find({ k: 1 }).sort({ _id: 1 }).skip(2).limit(3).project({ _id: 1 }).toArray();
  assert.deepEqual(page, [{ _id: 7 }, { _id: 10 }, { _id: 13 }]);
  const cur = c.find({}).batchSize(10);
  assert.ok(await cur.next());
  await cur.close();
  const agg = await c.aggregate([{ $match: { k: 0 } }], { batchSize: 5 }).toArray();
  assert.equal(agg.length, 84);
});

test('aggregate: group, count on no input, lookup across collections, facet', async () => {
  const orders = coll('orders');
  const items = coll('items');
  await items.insertMany([{ _id: 'i1', name: 'bolt' }, { _id: 'i2', name: 'nut' }]);
  await orders.insertMany([
    { _id: 1, item: 'i1', qty: 2 }, { _id: 2, item: 'i2', qty: 5 }, { _id: 3, item: 'i1', qty: 1 },
  ]);
  const g = await orders.aggregate([{ $group: { _id: '$item', total: { $sum: '$qty' } } }, { $sort: { _id: 1 } }]).toArray();
  assert.deepEqual(g, [{ _id: 'i1', total: 3 }, { _id: 'i2', total: 5 }]);
  assert.deepEqual(await orders.aggregate([{ $match: { qty: 100 } }, { $count: 'count' }]).toArray(), []);
  assert.deepEqual(await orders.aggregate([{ $count: 'count' }]).toArray(), [{ count: 3 }]);
  const joined = await orders.aggregate([
    { $match: { _id: 2 } },
    { $lookup: { from: 'items', localField: 'item', foreignField: '_id', as: 'it' } },
    { $project: { _id: 0, name: { $first: '$it.name' } } },
  ]).toArray();
  assert.deepEqual(joined, [{ name: 'nut' }]);
  const facet = await orders.aggregate([{ $facet: { none: [{ $match: { qty: 0 } }, { $count: 'n' }], all: [{ $count: 'n' }] } }]).toArray();
  assert.deepEqual(facet, [{ none: [], all: [{ n: 3 }] }]);
  assert.equal(await orders.countDocuments({ qty: { $gt: 1 } }), 2);
  assert.equal(await orders.countDocuments({ qty: { $gt: 100 } }), 0);
});

test('updates: operators, upsert with $setOnInsert, replace, positional, errors', async () => {
  const c = coll('upd');
  await c.insertMany([{ _id: 'a', n: 1, tags: [{ k: 'x', v: 1 }, { k: 'y', v: 2 }] }, { _id: 'b', n: 2 }]);
  let r = await c.updateOne({ _id: 'a' }, { $set: { s: 'v' }, $inc: { n: 10 } });
  assert.equal(r.matchedCount, 1);
  assert.equal(r.modifiedCount, 1);
  r = await c.updateOne({ _id: 'a' }, { $set: { s: 'v' } });
  assert.equal(r.modifiedCount, 0);
  r = await c.updateMany({}, { $set: { all: true } });
  assert.equal(r.matchedCount, 2);
  await c.updateOne({ _id: 'a', 'tags.k': 'y' }, { $set: { 'tags.$.v': 20 } });
  assert.equal((await c.findOne({ _id: 'a' })).tags[1].v, 20);

  r = await c.updateOne({ _id: 'c', kind: 'k' }, { $set: { s: 1 }, $setOnInsert: { created: true } }, { upsert: true });
  assert.equal(r.upsertedId, 'c');
  assert.deepEqual(await c.findOne({ _id: 'c' }), { _id: 'c', kind: 'k', s: 1, created: true });
  await c.updateOne({ _id: 'c' }, { $set: { s: 2 }, $setOnInsert: { created: false } }, { upsert: true });
  assert.equal((await c.findOne({ _id: 'c' })).created, true);

  r = await c.replaceOne({ _id: 'b' }, { only: 1 });
  assert.equal(r.modifiedCount, 1);
  assert.deepEqual(await c.findOne({ _id: 'b' }), { _id: 'b', only: 1 });

  await assert.rejects(c.updateOne({ _id: 'b' }, { $set: { _id: 'zz' } }), (e) => e.code === 66);
  await assert.rejects(c.updateOne({ _id: 'b' }, { $bogus: { a: 1 } }), (e) => e.code === 9);
  await assert.rejects(c.updateOne({ _id: 'b' }, { a: 1 }), /atomic operators/);

  const fm = await c.findOneAndUpdate({ _id: 'b' }, { $set: { only: 2 } }, { returnDocument: 'after' });
  assert.equal(fm.only, 2);
  assert.equal(await c.findOneAndUpdate({ _id: 'none' }, { $set: { a: 1 } }), null);
});

test('deletes and drop', async () => {
  const c = coll('del');
  await c.insertMany([{ _id: 1, g: 'a' }, { _id: 2, g: 'a' }, { _id: 3, g: 'b' }]);
  assert.equal((await c.deleteOne({ g: 'a' })).deletedCount, 1);
  assert.equal((await c.deleteMany({ g: 'a' })).deletedCount, 1);
  assert.equal((await c.deleteOne({ _id: 99 })).deletedCount, 0);
  assert.equal(await c.countDocuments({}), 1);
  await c.drop();
  assert.equal(await c.countDocuments({}), 0);
});

test('command errors come in the server shape', async () => {
  await assert.rejects(client.db(dbName).command({ noSuchCommand: 1 }), (e) => {
    assert.equal(e.code, 59);
    assert.equal(e.codeName, 'CommandNotFound');
    return true;
  });
  await assert.rejects(coll('x').aggregate([{ $noSuchStage: {} }]).toArray(), (e) => typeof e.code === 'number');
  await assert.rejects(coll('x').find({ a: { $noSuchOp: 1 } }).toArray(), (e) => typeof e.code === 'number');
});

test('failCommand fail point: error, block with maxTimeMS, off', { skip: !!process.env.MONGO_URI }, async () => {
  const admin = client.db('admin');
  const c = coll('fp');
  await admin.command({ configureFailPoint: 'failCommand', mode: { times: 1 }, data: { failCommands: ['find'], errorCode: 2 } });
  await assert.rejects(c.findOne({}), (e) => e.code === 2);
  assert.equal(await c.findOne({}), null); // used up
  await admin.command({ configureFailPoint: 'failCommand', mode: 'alwaysOn', data: { failCommands: ['find'], blockConnection: true, blockTimeMS: 2000 } });
  const t0 = Date.now();
  await assert.rejects(c.findOne({}, { maxTimeMS: 100 }), (e) => e.code === 50);
  assert.ok(Date.now() - t0 < 1500);
  await admin.command({ configureFailPoint: 'failCommand', mode: 'off' });
  assert.equal(await c.findOne({}), null);
});

test('distinct, $out, pipeline updates, findAndModify upsert and remove', async () => {
  const c = coll('misc');
  await c.insertMany([{ _id: 1, g: 'a', v: 1 }, { _id: 2, g: 'b', v: 2 }, { _id: 3, g: 'a', v: 3 }]);
  assert.deepEqual((await c.distinct('g')).sort(), ['a', 'b']);
  await c.aggregate([{ $match: { g: 'a' } }, { $out: 'misc_out' }]).toArray();
  assert.deepEqual(await coll('misc_out').find({}).sort({ _id: 1 }).toArray(), [{ _id: 1, g: 'a', v: 1 }, { _id: 3, g: 'a', v: 3 }]);
  await c.updateMany({ g: 'a' }, [{ $set: { w: { $multiply: ['$v', 10] } } }]);
  assert.equal((await c.findOne({ _id: 3 })).w, 30);
  const up = await c.findOneAndUpdate({ _id: 9 }, { $set: { g: 'z' } }, { upsert: true, returnDocument: 'after' });
  assert.deepEqual(up, { _id: 9, g: 'z' });
  const removed = await c.findOneAndDelete({ g: 'b' });
  assert.equal(removed._id, 2);
  assert.equal(await c.countDocuments({ g: 'b' }), 0);
});
