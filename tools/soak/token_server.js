// An OAuth client-credentials token endpoint on 127.0.0.1 for the soak: POST a form with
// grant_type=client_credentials, client_id and client_secret; the answer is
// {"access_token", "token_type": "Bearer", "expires_in"}. Every token granted and not yet expired is
// handed to `onTokens` (the gateway stand-in's accepted list), again whenever one expires.
//   down()  stop listening and drop every connection (requests are refused) until up()
//   up()    listen again on the same port
//   freeze() take requests without answering them until thaw()
'use strict';
const http = require('http');
const crypto = require('crypto');

class TokenServer {
  constructor({ clientId, clientSecret, lifeS, onTokens }) {
    this.clientId = clientId;
    this.clientSecret = clientSecret;
    this.lifeS = lifeS;
    this.onTokens = onTokens;
    this.port = 0;
    this.granted = new Map(); // token -> expiry (ms since the epoch)
    this.served = 0;
    this.refused = 0; // requests with wrong credentials or a wrong grant
    this.server = null;
    this.timer = null;
    this.lastSent = '';
    this.gaps = []; // [from, to] (ms since the epoch): no valid token at all
  }

  async start() {
    await this.listen(0);
    this.port = this.server.address().port;
    // Expired tokens leave the accepted list within a quarter of a second.
    this.timer = setInterval(() => this.publish().catch(() => {}), 250);
    return this.port;
  }

  url() { return `http://127.0.0.1:${this.port}/oauth/token`; }

  listen(port) {
    this.server = http.createServer((req, res) => this.handle(req, res));
    this.server.on('error', () => {});
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', () => resolve());
    });
  }

  // freeze(): requests are taken but not answered until thaw(), as from a stopped process
  freeze() { this.frozen = []; }
  thaw() {
    const held = this.frozen || [];
    this.frozen = null;
    for (const h of held) h();
  }

  handle(req, res) {
    if (this.frozen) {
      this.frozen.push(() => this.handle(req, res));
      return;
    }
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const form = new URLSearchParams(Buffer.concat(chunks).toString('utf8'));
      const answer = (status, body) => {
        res.writeHead(status, { 'content-type': 'application/json', connection: 'close' });
        res.end(JSON.stringify(body));
      };
      if (req.method !== 'POST' || form.get('grant_type') !== 'client_credentials' ||
          form.get('client_id') !== this.clientId || form.get('client_secret') !== this.clientSecret) {
        this.refused += 1;
        return answer(401, { error: 'invalid_client' });
      }
      const token = `soak-${crypto.randomBytes(12).toString('hex')}`;
      this.granted.set(token, Date.now() + this.lifeS * 1000);
      this.served += 1;
      // The gateway accepts the token before the client has it.
      this.publish().catch(() => {}).finally(() =>
        answer(200, { access_token: token, token_type: 'Bearer', expires_in: this.lifeS }));
    });
  }

  // The tokens still valid; never empty, as an empty list turns the stand-in's check off.
  valid() {
    const t = Date.now();
    for (const [token, until] of this.granted) if (until <= t) this.granted.delete(token);
    const open = this.gaps.length && this.gaps[this.gaps.length - 1][1] === null;
    if (this.granted.size === 0 && !open && this.served > 0) this.gaps.push([t, null]);
    if (this.granted.size > 0 && open) this.gaps[this.gaps.length - 1][1] = t;
    return ['soak-no-token', ...this.granted.keys()];
  }

  // Sends the valid tokens to the gateway when they changed (or always, with force).
  async publish(force = false) {
    const tokens = this.valid();
    const key = tokens.join(',');
    if (!force && key === this.lastSent) return;
    await this.onTokens(tokens);
    this.lastSent = key;
  }

  down() {
    const s = this.server;
    this.server = null;
    if (s) {
      s.close();
      s.closeAllConnections();
    }
  }

  async up() { await this.listen(this.port); }

  close() {
    clearInterval(this.timer);
    this.down();
  }
}

module.exports = { TokenServer };
