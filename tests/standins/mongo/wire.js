'use strict';
// MongoDB wire framing: OP_QUERY / OP_REPLY for the legacy handshake, OP_MSG for everything else.
const { BSON } = require('bson');

const OP_REPLY = 1;
const OP_QUERY = 2004;
const OP_COMPRESSED = 2012;
const OP_MSG = 2013;
const HEADER = 16;
const MAX_MESSAGE = 48000000;

const DESERIALIZE = { useBigInt64: true, promoteBuffers: false, validation: { utf8: false } };

// Splits complete messages off a growing buffer. Returns [messages, rest].
function splitMessages(buf) {
  const out = [];
  let off = 0;
  while (buf.length - off >= 4) {
    const len = buf.readInt32LE(off);
    if (len < HEADER || len > MAX_MESSAGE) throw new Error(`bad message length ${len}`);
    if (buf.length - off < len) break;
    out.push(buf.subarray(off, off + len));
    off += len;
  }
  return [out, buf.subarray(off)];
}

function readCString(buf, off) {
  const end = buf.indexOf(0, off);
  if (end < 0) throw new Error('unterminated cstring');
  return [buf.toString('utf8', off, end), end + 1];
}

function readDoc(buf, off) {
  const size = buf.readInt32LE(off);
  if (size < 5 || off + size > buf.length) throw new Error('bad BSON document size');
  return [BSON.deserialize(buf.subarray(off, off + size), DESERIALIZE), off + size];
}

// Parses one message into {requestID, opCode, ...}.
function parseMessage(msg) {
  const requestID = msg.readInt32LE(4);
  const opCode = msg.readInt32LE(12);
  if (opCode === OP_MSG) {
    const flags = msg.readUInt32LE(HEADER);
    let end = msg.length;
    if (flags & 1) end -= 4; // checksum present
    let off = HEADER + 4;
    let body = null;
    const sequences = {};
    while (off < end) {
      const kind = msg.readUInt8(off);
      off += 1;
      if (kind === 0) {
        [body, off] = readDoc(msg, off);
      } else if (kind === 1) {
        const size = msg.readInt32LE(off);
        const stop = off + size;
        let id;
        [id, off] = readCString(msg, off + 4);
        const docs = [];
        while (off < stop) {
          let d;
          [d, off] = readDoc(msg, off);
          docs.push(d);
        }
        sequences[id] = docs;
      } else {
        throw new Error(`unknown OP_MSG section kind ${kind}`);
      }
    }
    if (!body) throw new Error('OP_MSG without a body section');
    for (const [id, docs] of Object.entries(sequences)) body[id] = docs;
    return { requestID, opCode, flags, body, moreToCome: (flags & 2) !== 0 };
  }
  if (opCode === OP_QUERY) {
    let off = HEADER + 4;
    let ns;
    [ns, off] = readCString(msg, off);
    off += 8; // numberToSkip, numberToReturn
    const [query] = readDoc(msg, off);
    return { requestID, opCode, ns, body: query };
  }
  if (opCode === OP_COMPRESSED) throw new Error('compression was not negotiated');
  return { requestID, opCode };
}

function header(length, requestID, responseTo, opCode) {
  const h = Buffer.alloc(HEADER);
  h.writeInt32LE(length, 0);
  h.writeInt32LE(requestID, 4);
  h.writeInt32LE(responseTo, 8);
  h.writeInt32LE(opCode, 12);
  return h;
}

function encodeMsg(requestID, responseTo, doc) {
  const body = BSON.serialize(doc);
  const prefix = Buffer.alloc(5); // flagBits 0, section kind 0
  return Buffer.concat([header(HEADER + 5 + body.length, requestID, responseTo, OP_MSG), prefix, body]);
}

function encodeReply(requestID, responseTo, doc) {
  const body = BSON.serialize(doc);
  const fields = Buffer.alloc(20); // responseFlags, cursorID, startingFrom, numberReturned
  fields.writeInt32LE(1, 16);
  return Buffer.concat([header(HEADER + 20 + body.length, requestID, responseTo, OP_REPLY), fields, body]);
}

module.exports = { splitMessages, parseMessage, encodeMsg, encodeReply, OP_MSG, OP_QUERY };
