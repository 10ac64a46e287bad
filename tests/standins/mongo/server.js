'use strict';
// A MongoDB-wire-compatible test server keeping its databases in memory.
//   node server.js [--host 127.0.0.1] [--port 0] [--port-file FILE]
// Prints "listening HOST:PORT" once ready; with --port-file also writes the port there.
const net = require('net');
const fs = require('fs');
const wire = require('./wire');
const { Engine, CommandError, normalizeIn, normalizeOut } = require('./engine');

function errorReply(e) {
  if (e instanceof CommandError) return { ok: 0, errmsg: e.message, code: e.code, codeName: e.codeName };
  return { ok: 0, errmsg: String(e && e.message ? e.message : e), code: 1, codeName: 'InternalError' };
}

function createServer() {
  const engine = new Engine();
  let nextConnection = 1;
  let nextRequest = 1;
  const sockets = new Set();

  const server = net.createServer((socket) => {
    const connectionId = nextConnection++;
    sockets.add(socket);
    socket.setNoDelay(true);
    let pending = Buffer.alloc(0);
    let queue = Promise.resolve();

    const send = (buf) => {
      if (!socket.destroyed) socket.write(buf);
    };

    const handle = async (msg) => {
      let parsed;
      try {
        parsed = wire.parseMessage(msg);
      } catch (e) {
        socket.destroy();
        return;
      }
      if (parsed.opCode !== wire.OP_MSG && parsed.opCode !== wire.OP_QUERY) {
        socket.destroy();
        return;
      }
      const cmd = normalizeIn(parsed.body);
      if (parsed.opCode === wire.OP_QUERY && cmd.$db === undefined) {
        cmd.$db = String(parsed.ns).split('.')[0];
      }
      const name = Object.keys(cmd)[0];
      let reply;
      const fp = engine.takeFailPoint(name);
      if (fp) {
        if (fp.closeConnection) {
          socket.destroy();
          return;
        }
        if (fp.blockConnection && fp.blockTimeMS > 0) {
          const limit = typeof cmd.maxTimeMS === 'number' && cmd.maxTimeMS > 0 ? cmd.maxTimeMS : Infinity;
          await new Promise((r) => setTimeout(r, Math.min(fp.blockTimeMS, limit)));
          if (limit < fp.blockTimeMS) {
            reply = { ok: 0, errmsg: 'operation exceeded time limit', code: 50, codeName: 'MaxTimeMSExpired' };
          }
        }
        if (!reply && typeof fp.errorCode === 'number') {
          reply = { ok: 0, errmsg: "Failing command via 'failCommand' failpoint", code: fp.errorCode, codeName: 'FailPoint' };
        }
      }
      if (!reply) {
        try {
          reply = engine.run(cmd, connectionId);
        } catch (e) {
          reply = errorReply(e);
        }
      }
      if (parsed.moreToCome) return;
      let out;
      try {
        const doc = normalizeOut(reply);
        out = parsed.opCode === wire.OP_QUERY
          ? wire.encodeReply(nextRequest++, parsed.requestID, doc)
          : wire.encodeMsg(nextRequest++, parsed.requestID, doc);
      } catch (e) {
        const doc = errorReply(e);
        out = parsed.opCode === wire.OP_QUERY
          ? wire.encodeReply(nextRequest++, parsed.requestID, doc)
          : wire.encodeMsg(nextRequest++, parsed.requestID, doc);
      }
      send(out);
    };

    socket.on('data', (chunk) => {
      pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
      let msgs;
      try {
        [msgs, pending] = wire.splitMessages(pending);
      } catch (e) {
        socket.destroy();
        return;
      }
      for (const m of msgs) {
        const copy = Buffer.from(m);
        queue = queue.then(() => handle(copy));
      }
    });
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
  });

  const sweeper = setInterval(() => engine.sweepCursors(), 60000);
  sweeper.unref();
  server.on('close', () => clearInterval(sweeper));
  server.closeAll = () => {
    for (const s of sockets) s.destroy();
    server.close();
  };
  server.engine = engine;
  return server;
}

function main(argv) {
  const args = { host: '127.0.0.1', port: 0, portFile: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--host') args.host = argv[++i];
    else if (a === '--port') args.port = Number(argv[++i]);
    else if (a === '--port-file') args.portFile = argv[++i];
    else {
      console.error(`unknown argument ${a}`);
      process.exit(2);
    }
  }
  const server = createServer();
  server.on('error', (e) => {
    console.error(`mongo stand-in: ${e.message}`);
    process.exit(1);
  });
  server.listen(args.port, args.host, () => {
    const { port } = server.address();
    if (args.portFile) {
      fs.writeFileSync(args.portFile + '.tmp', String(port));
      fs.renameSync(args.portFile + '.tmp', args.portFile);
    }
    console.log(`listening ${args.host}:${port}`);
  });
  const stop = () => {
    server.closeAll();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

if (require.main === module) main(process.argv.slice(2));

module.exports = { createServer };
