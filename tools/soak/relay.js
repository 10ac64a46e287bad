// A TCP relay on 127.0.0.1 whose link can be broken on purpose:
//   refuse()   stop listening and drop every connection (connections are refused) until restore()
//   cut()      drop every connection now; new ones are taken as before
//   stall()    stop passing bytes without closing anything (a half-open link): the connections open
//              now stay dead for good; connections made meanwhile are held and start passing bytes
//              at restore(), as a link that heals
//   restore()  back to passing bytes
'use strict';
const net = require('net');

class Relay {
  constructor(upstreamPort, name) {
    this.upstreamPort = upstreamPort;
    this.name = name;
    this.port = 0;
    this.mode = 'pass';
    this.conns = new Set();
    this.server = null;
  }

  async start(port = 0) {
    this.server = net.createServer((client) => this.accept(client));
    this.server.on('error', () => {});
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', () => resolve());
    });
    this.port = this.server.address().port;
    return this.port;
  }

  accept(client) {
    const c = { client, upstream: null, dead: false, held: this.mode === 'stall', pending: [] };
    this.conns.add(c);
    client.setNoDelay(true);
    const drop = () => {
      this.conns.delete(c);
      client.destroy();
      if (c.upstream) c.upstream.destroy();
    };
    client.on('error', drop);
    client.on('close', drop);
    client.on('data', (d) => {
      if (c.dead) return;
      if (c.held || !c.upstream || c.upstream.connecting) c.pending.push(d);
      else c.upstream.write(d);
    });
    c.open = () => {
      c.held = false;
      c.upstream = net.connect(this.upstreamPort, '127.0.0.1');
      c.upstream.setNoDelay(true);
      c.upstream.on('connect', () => {
        for (const d of c.pending) c.upstream.write(d);
        c.pending = [];
      });
      c.upstream.on('data', (d) => {
        if (!c.dead) client.write(d);
      });
      c.upstream.on('error', drop);
      c.upstream.on('close', drop);
    };
    if (!c.held) c.open();
  }

  cut() {
    for (const c of [...this.conns]) {
      c.client.destroy();
      if (c.upstream) c.upstream.destroy();
    }
    this.conns.clear();
  }

  refuse() {
    this.mode = 'refuse';
    if (this.server) this.server.close();
    this.server = null;
    this.cut();
  }

  stall() {
    this.mode = 'stall';
    for (const c of this.conns) c.dead = true;
  }

  async restore() {
    const was = this.mode;
    this.mode = 'pass';
    if (was === 'refuse') {
      // The same port again; another process may take it meanwhile only in theory (loopback, just freed).
      for (let i = 0; i < 50; i++) {
        try {
          await this.start(this.port);
          break;
        } catch (e) {
          await new Promise((r) => setTimeout(r, 100));
        }
      }
    }
    if (was === 'stall') {
      for (const c of this.conns) if (c.held) c.open();
    }
  }

  close() {
    if (this.server) this.server.close();
    this.server = null;
    this.cut();
  }
}

module.exports = { Relay };
