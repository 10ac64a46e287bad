// The soak: N jobs through two tabfill processes while each dependency is broken in turn and
// restored; checks that nothing is lost or stored twice, that jobs flow again soon after each
// return, and that the processes' memory and threads stay bounded. Run by scripts/soak.sh.
//   node tools/soak/soak.js --n N --state DIR --build BUILD_DIR --out OUT_DIR [--redis single|cluster]
// The stack (scripts/stack/up.sh) must already be up in DIR without a gateway; this program starts
// the gateway stand-in itself (with a state file, so that it can be restarted), the gateway's token
// endpoint, relays in front of the gateway and the platform API, and the two tabfill processes under
// a small supervisor. With --redis cluster, tabfill uses a Redis cluster of its own (3 masters with a
// replica each) and the one fault is a master killed; its report files are named soak-cluster.*.
'use strict';
const fs = require('fs');
const path = require('path');
const net = require('net');
const { spawn, execFile, execFileSync } = require('child_process');
const { MongoClient } = require('mongodb');
const { Relay } = require('./relay');
const { TokenServer } = require('./token_server');

// ---- arguments and settings ------------------------------------------------------------------
const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const N = Number(args.n || 10000);
const state = path.resolve(args.state);
const build = path.resolve(args.build);
const out = path.resolve(args.out);
const CLUSTER = args.redis === 'cluster';
const SEED = process.env.SOAK_SEED ? Number(process.env.SOAK_SEED) : null;
if (SEED !== null && !(Number.isInteger(SEED) && SEED >= 0 && SEED < 2 ** 32)) {
  console.error('soak: SOAK_SEED is a whole number from 0 to 4294967295');
  process.exit(2);
}
const NAME = CLUSTER ? 'soak-cluster' : SEED !== null ? `soak-seed-${SEED}` : 'soak';
const repo = path.resolve(__dirname, '../..');
const work = path.join(state, 'soak');
fs.mkdirSync(work, { recursive: true });
fs.mkdirSync(out, { recursive: true });

const JOB_TYPE = 'tabfillTableRecord';
const PROJECT = 'soak';
const LOCK_MS = Number(process.env.SOAK_LOCK_MS || 5000);
const RETRY_BACKOFF_MS = Number(process.env.SOAK_RETRY_BACKOFF_MS || 4000);
const RECOVERY_BOUND_MS = 5000;
// The pause after a fault's return: GAP_MS when this fault and the next both fail jobs (a job failed in
// the one has its retry backoff and its run before the other), else SHORT_GAP_MS; at least the fault's
// own minGapMs.
const GAP_MS = Number(process.env.SOAK_GAP_MS || 6000);
const SHORT_GAP_MS = Number(process.env.SOAK_SHORT_GAP_MS || 3000);
const DRAIN_MS = Number(process.env.SOAK_DRAIN_MS || 60000);
const RSS_BOUND_MB = Number(process.env.SOAK_RSS_BOUND_MB || 400);
const THREAD_BOUND = Number(process.env.SOAK_THREAD_BOUND || 64);
const BURST = Number(process.env.SOAK_BURST || 100); // extra jobs queued at once before a process is killed
const TOKEN_LIFE_S = Number(process.env.SOAK_TOKEN_LIFE_S || 15); // expires_in of the gateway's tokens
const TOKEN_OUTAGE_MS = Number(process.env.SOAK_TOKEN_OUTAGE_MS || 30000);
const TRAIL_MS = Number(process.env.SOAK_TRAIL_MS || 10000); // load after the last return (instead of a gap)
const CLUSTER_NODE_TIMEOUT_MS = Number(process.env.SOAK_CLUSTER_NODE_TIMEOUT_MS || 1500);

const env = Object.fromEntries(fs.readFileSync(path.join(state, 'stack.env'), 'utf8').split('\n')
  .filter((l) => l.includes('=')).map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
const redisPort = (env.REDIS_ADDR || ':0').split(':')[1]; // none in the cluster pass
const apiPort = Number(env.API_ADDR.split(':')[1]);
const apiControl = `http://${env.API_ADDR}/__control`;
const mongoPort = Number(env.MONGO_URI.split(':').pop());
const mqttPort = Number(env.MQTT_ADDR.split(':')[1]);

const t0 = Date.now();
const now = () => Date.now() - t0;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const log = (...a) => console.log(`[${(now() / 1000).toFixed(1).padStart(6)}s]`, ...a);
const children = new Set(); // processes this program started and must stop

// One request per connection ("Connection: close"): the stand-ins' HTTP servers serve a kept-alive
// connection with one of their few threads until it idles out, which would starve other callers.
const http = require('http');
function call(method, url, body, timeoutMs = 5000) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const req = http.request(url, { method, agent: false, timeout: timeoutMs,
      headers: { 'content-type': 'application/json', connection: 'close',
        ...(data !== undefined ? { 'content-length': Buffer.byteLength(data) } : {}) } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        if (res.statusCode < 200 || res.statusCode >= 300) {
          return reject(new Error(`${method} ${url}: ${res.statusCode} ${text.slice(0, 200)}`));
        }
        try { resolve(text ? JSON.parse(text) : null); } catch (e) { reject(e); }
      });
      res.on('error', reject);
    });
    req.on('timeout', () => { const e = new Error(`${method} ${url}: timed out`); e.inDoubt = true; req.destroy(e); });
    req.on('error', reject);
    if (data !== undefined) req.write(data);
    req.end();
  });
}

function redisAt(port, ...a) {
  return execFileSync('redis-cli', ['-p', String(port), ...a], { encoding: 'utf8', timeout: 5000 }).trim();
}
// A command to the Redis tabfill uses: the single node, or the cluster through a live node.
function redis(...a) {
  if (!CLUSTER) return redisAt(redisPort, ...a);
  const seed = cluster.nodes.find((n) => alive(pidOf(n.pidFile)));
  return redisAt(seed.port, '-c', ...a);
}

// Deletes the worksheet cache without waiting: Redis may be stopped by a fault running at the same time.
function dropTableCache() {
  if (CLUSTER) return;
  execFile('redis-cli', ['-p', String(redisPort), 'DEL', `${PROJECT}/table`, `${PROJECT}/table/lock`],
    { timeout: 10000 }, () => {});
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}
function portFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}
// A cluster node also listens on its port + 10000 (the cluster bus): both must be free.
async function freeClusterPort(taken) {
  for (;;) {
    const port = await freePort();
    if (port + 10000 < 65535 && !taken.includes(port) && !taken.includes(port + 10000) &&
        await portFree(port + 10000)) return port;
  }
}

async function waitFor(what, fn, ms = 15000) {
  const until = Date.now() + ms;
  for (;;) {
    try { if (await fn()) return; } catch (e) { /* not yet */ }
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function pidOf(file) {
  try { return Number(fs.readFileSync(file, 'utf8').trim()) || 0; } catch (e) { return 0; }
}
function alive(pid) {
  try { process.kill(pid, 0); return true; } catch (e) { return false; }
}
function signal(pid, sig) {
  try { process.kill(pid, sig); } catch (e) { /* gone */ }
}

// Starts a program detached, with its output in LOG, its pid in PIDFILE (which the stack's down.sh
// also finds); returns the child.
function launch(bin, argv, logFile, pidFile, extraEnv) {
  const fd = fs.openSync(logFile, 'a');
  const child = spawn(bin, argv, { stdio: ['ignore', fd, fd], env: { ...process.env, ...(extraEnv || {}) } });
  fs.closeSync(fd);
  if (pidFile) fs.writeFileSync(pidFile, String(child.pid));
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}

// ---- the gateway stand-in (with a state file) ------------------------------------------------
const gateway = { grpcPort: 0, httpPort: 0, child: null, stateFile: path.join(work, 'gateway-state.json'),
  pidFile: path.join(work, 'gateway.pid') };
async function startGateway() {
  const bin = process.env.TABFILL_GATEWAY_STANDIN || path.join(build, 'tests/standins/gateway/gateway_standin');
  const portsFile = path.join(work, 'gateway.ports');
  fs.rmSync(portsFile, { force: true });
  const a = ['--ports-file', portsFile, '--state-file', gateway.stateFile];
  if (gateway.grpcPort) a.push('--grpc-port', String(gateway.grpcPort), '--http-port', String(gateway.httpPort));
  gateway.child = launch(bin, a, path.join(work, 'gateway.log'), gateway.pidFile);
  await waitFor('the gateway stand-in', () => fs.existsSync(portsFile) && fs.statSync(portsFile).size > 0);
  const ports = fs.readFileSync(portsFile, 'utf8');
  gateway.grpcPort = Number(/GRPC_PORT=(\d+)/.exec(ports)[1]);
  gateway.httpPort = Number(/HTTP_PORT=(\d+)/.exec(ports)[1]);
  gateway.control = `http://127.0.0.1:${gateway.httpPort}`;
  await waitFor('the gateway control', () => call("GET", `${gateway.control}/stats?type=${JOB_TYPE}`).then(() => true));
  // a restarted stand-in has forgotten the tokens it accepts
  if (tokens) await tokens.publish(true);
}
async function stopGateway() {
  const c = gateway.child;
  if (!c || c.exitCode !== null) return;
  const done = new Promise((r) => c.once('exit', r));
  c.kill('SIGTERM');
  await Promise.race([done, sleep(10000)]);
}

// ---- tabfill processes under a supervisor ----------------------------------------------------
const procs = [];
function writeConfig(i, relays) {
  const c = {
    RunMode: 'soak',
    Log: i === 0 && logDisk.mounted ? { Level: 5, Format: 'text', Output: 'file', OutputFile: logDisk.file() }
      : { Level: 3, Format: 'text', Output: 'stderr' },
    Mongo: { Addr: env.MONGO_URI, DBName: 'tabfill' },
    Redis: CLUSTER ? { Type: 'cluster', Addrs: cluster.nodes.map((n) => `127.0.0.1:${n.port}`) }
      : { Addrs: [env.REDIS_ADDR] },
    MQ: { MQType: 'mqtt' },
    MQTT: { Host: '127.0.0.1', Port: mqttPort },
    API: { Host: `127.0.0.1:${relays.api.port}`, Timeout: 10 },
    Zeebe: { GatewayAddress: `127.0.0.1:${relays.gateway.port}`, UsePlaintextConnection: true,
      RetryBackOff: RETRY_BACKOFF_MS, ClientId: 'soak', ClientSecret: 'soak-secret',
      AuthorizationServerUrl: tokens.url() },
    Metrics: { Address: `127.0.0.1:${procs[i].metricsPort}` },
  };
  const file = path.join(work, `tabfill-${i + 1}.json`);
  fs.writeFileSync(file, JSON.stringify(c, null, 1));
  return file;
}
function superviseStart(p) {
  p.starts += 1;
  p.startedAt = now();
  p.child = launch(path.join(build, 'cmd/tabfill/tabfill'), ['-c', p.config], p.logFile, p.pidFile,
    process.env.SOAK_ZEEBE_KEEP_ALIVE ? { ZEEBE_KEEP_ALIVE: process.env.SOAK_ZEEBE_KEEP_ALIVE } : {});
  p.pid = p.child.pid;
  p.child.once('exit', (code, sig) => {
    p.exits.push({ t: now(), code, signal: sig });
    if (p.stopping) return;
    log(`supervisor: tabfill-${p.index + 1} (pid ${p.pid}) exited (${sig || code}); restarting in 0.5 s`);
    setTimeout(() => { if (!p.stopping) superviseStart(p); }, 500);
  });
}
async function stopProcs() {
  for (const p of procs) p.stopping = true;
  await Promise.all(procs.map(async (p) => {
    if (!p.child || p.child.exitCode !== null || p.child.signalCode) return;
    const done = new Promise((r) => p.child.once('exit', r));
    p.child.kill('SIGTERM');
    await Promise.race([done, sleep(15000)]);
    if (p.child.exitCode === null && !p.child.signalCode) p.child.kill('SIGKILL');
  }));
}

// ---- sampling: completions, per-process flow, memory and threads ------------------------------
const samples = []; // {t, completed, incident, activated, backoff}
const procSamples = []; // {t, proc, pid, rssKB, threads}
const peakThreads = new Map(); // pid -> {threads, names}: the thread names at the process's most threads
function threadNames(pid) {
  const counts = new Map();
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const name = fs.readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim();
      counts.set(name, (counts.get(name) || 0) + 1);
    } catch (e) { /* ended */ }
  }
  return [...counts].sort((a, b) => b[1] - a[1]).map(([n, c]) => `${c} ${n}`).join(', ');
}
const procFlow = [[], []]; // per process: {t, completed (metric), pid}
async function metricCompleted(p) {
  const text = await (await fetch(`http://127.0.0.1:${p.metricsPort}/metrics`,
    { signal: AbortSignal.timeout(1000) })).text();
  const m = /^tabfill_jobs_completed_total\s+(\S+)/m.exec(text);
  return m ? Number(m[1]) : 0;
}
let sampling = true;
async function sampler() {
  let tick = 0;
  while (sampling) {
    const t = now();
    try {
      const s = await call('GET', `${gateway.control}/stats?type=${JOB_TYPE}`, undefined, 1000);
      samples.push({ t, completed: s.completed, incident: s.incident, activated: s.activated, backoff: s.backoff,
        activatable: s.activatable });
    } catch (e) { /* gateway away */ }
    await Promise.all(procs.map(async (p, i) => {
      if (!p.child || p.child.exitCode !== null || p.child.signalCode) return;
      let completed = null;
      try {
        completed = await metricCompleted(p);
        procFlow[i].push({ t: now(), completed, pid: p.pid });
      } catch (e) { /* */ }
      if (tick % 4 === 0) {
        try {
          const st = fs.readFileSync(`/proc/${p.pid}/status`, 'utf8');
          const threads = Number(/Threads:\s+(\d+)/.exec(st)[1]);
          procSamples.push({ t, proc: i + 1, pid: p.pid, rssKB: Number(/VmRSS:\s+(\d+)/.exec(st)[1]),
            threads, fds: fs.readdirSync(`/proc/${p.pid}/fd`).length, completed });
          if (threads > (peakThreads.get(p.pid)?.threads || 0)) peakThreads.set(p.pid, { threads, names: threadNames(p.pid) });
        } catch (e) { /* gone */ }
      }
    }));
    tick += 1;
    await sleep(Math.max(0, 250 - (now() - t)));
  }
}

// ---- jobs ------------------------------------------------------------------------------------
const kinds = ['plain', 'plain', 'plain', 'plain', 'template', 'template', 'template', 'reference', 'script', 'script'];
const queued = []; // {key, marker, kind, t}
let queueOpen = true; // closed around the gateway's restart: no create request is in doubt
function jobBody(seq, kind) {
  const marker = `soak-${seq}`;
  const data = { marker, n: seq, note: 'soak' };
  if (kind === 'template') Object.assign(data, { marker: '${soakMarker}', qty: '${order.qty}', label: 'order {{order.no}} for ${order.customer}' });
  if (kind === 'reference') Object.assign(data, { limit: '${#$systemVariable.limit}' });
  if (kind === 'script') Object.assign(data, { total: '{#${order.qty} * ${order.price}#}',
    day: "<js>moment(${order.when}).add(1, 'days').format('YYYY-MM-DD')</js>" });
  const settings = { name: 'soak', table: { id: 'w1', name: 'soak' }, data };
  return { marker, body: { type: JOB_TYPE, bpmnProcessId: 'soak', elementId: 'addRecord', retries: 3,
    customHeaders: JSON.stringify({ config: JSON.stringify(settings) }),
    variables: JSON.stringify({ '#project': PROJECT, soakMarker: marker,
      order: { no: `A-${seq}`, qty: 1 + (seq % 5), price: 2.5, when: '2021-03-04T08:09:10', customer: 'ACME' } }) } };
}
let nextSeq = 0;
const inDoubt = []; // create requests whose outcome is unknown (not sent again)
async function inBatches(count, width, fn) {
  let left = count;
  await Promise.all(Array.from({ length: width }, async () => { while (left > 0) { left -= 1; await fn(); } }));
}
async function createJob(kind) {
  const seq = nextSeq++;
  const { marker, body } = jobBody(seq, kind);
  for (let attempt = 0; ; attempt++) {
    while (!queueOpen) await sleep(50);
    try {
      const r = await call('POST', `${gateway.control}/jobs`, body, 30000);
      queued.push({ key: String(r.keys[0]), marker, kind, t: now() });
      return;
    } catch (e) {
      // Only a request that never reached the stand-in is sent again: a job is never created twice.
      if (attempt > 200 || e.code !== 'ECONNREFUSED') {
        inDoubt.push({ marker, kind, error: String(e.message) });
        return;
      }
      await sleep(100);
    }
  }
}

// ---- setup of the project --------------------------------------------------------------------
async function seedDocumentStore() {
  const client = new MongoClient(env.MONGO_URI, { serverSelectionTimeoutMS: 5000 });
  await client.connect();
  await client.db(PROJECT).collection('table').insertOne({ _id: 'w1', name: 'soak', title: 'Soak',
    schema: { properties: { p1: { type: 'string', key: 'day', format: 'date' },
      p2: { type: 'number', key: 'qty', dbType: 'int' } } } });
  await client.close();
}
async function setup() {
  const token = env.API_TOKEN.replace(/^Bearer /, '');
  redis('HSET', 'authToken', PROJECT, JSON.stringify({ tokenType: 'Bearer', accessToken: token, expiresAt: 4102444800 }));
  if (!CLUSTER) {
    // snapshots every second: a Redis killed with SIGKILL comes back from its dump
    redis('CONFIG', 'SET', 'save', '1 1');
    redis('SAVE');
  }
  await seedDocumentStore();
  await call('PUT', `${apiControl}/records`, { project: PROJECT, collection: 'core/systemVariable',
    record: { uid: 'limit', type: 'number', value: 5 } });
}

// ---- faults ----------------------------------------------------------------------------------
const redisPidFile = path.join(state, 'redis/single.pid');
function restartRedis() {
  execFileSync('redis-server', ['--port', redisPort, '--bind', '127.0.0.1', '--dir', path.join(state, 'redis'),
    '--dbfilename', 'dump.rdb', '--save', '1 1', '--appendonly', 'no', '--daemonize', 'yes',
    '--pidfile', redisPidFile, '--logfile', path.join(state, 'redis/single.log')], { timeout: 10000 });
}
async function restartMongo() {
  const p = launch('node', [path.join(repo, 'tests/standins/mongo/server.js'), '--port', String(mongoPort)],
    path.join(state, 'mongo/server.log'), path.join(state, 'mongo/server.pid'));
  p.unref();
  await waitFor('the document store', () => new Promise((resolve) => {
    const s = net.connect(mongoPort, '127.0.0.1', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  }));
  await seedDocumentStore();
}
const mqttPidFile = path.join(state, 'mosquitto/anon.pid');
async function restartMqtt() {
  launch('mosquitto', ['-c', path.join(state, 'mosquitto/anon.conf')], path.join(state, 'mosquitto/anon.log'),
    mqttPidFile).unref();
  await waitFor('the MQTT broker', () => {
    execFileSync('mosquitto_pub', ['-h', '127.0.0.1', '-p', String(mqttPort), '-t', 'soak/ping', '-m', 'x'],
      { timeout: 2000, stdio: 'ignore' });
    return true;
  });
}
async function killPid(pid, ms = 5000) {
  signal(pid, 'SIGKILL');
  const until = Date.now() + ms;
  while (alive(pid) && Date.now() < until) await sleep(20);
}

const relays = {};
const apiPath = '/ext/ext/soak';
// Each fault: break() at its start, restore() after `down` ms; the window ends when restore() returns.
const faults = [
  { name: 'tabfill SIGKILL', target: 'tabfill', down: 0, async break() {
      // mid-burst: a burst of jobs on top of the steady load, then one process is killed
      await inBatches(BURST, 8, () => createJob('plain'));
      await sleep(200);
      const p = procs[0];
      this.pid = p.pid;
      await killPid(p.pid);
    }, async restore() {
      // the supervisor restarts it after 0.5 s: the dependency is back when it runs again
      await waitFor('the restart', () => procs[0].pid !== this.pid && alive(procs[0].pid));
    } },
  { name: 'Redis SIGSTOP', target: 'redis', failsJobs: true, down: 5000, bounds: [1000, 8000], async break() { signal(pidOf(redisPidFile), 'SIGSTOP'); },
    async restore() { signal(pidOf(redisPidFile), 'SIGCONT'); } },
  { name: 'Redis SIGKILL', target: 'redis', failsJobs: true, down: 3000, bounds: [500, 6000], async break() { await killPid(pidOf(redisPidFile)); },
    async restore() { restartRedis(); await waitFor('Redis', () => redis('PING') === 'PONG'); } },
  { name: 'API 503 burst', target: 'api', failsJobs: true, down: 4000, bounds: [1000, 8000], async break() {
      await call('POST', `${apiControl}/scripts`, { method: 'POST', path: apiPath, status: 503,
        body: { code: 503, message: 'unavailable' } });
    }, async restore() { await call('DELETE', `${apiControl}/scripts`); } },
  { name: 'API refusing', target: 'api-link', failsJobs: true, down: 5000, bounds: [1000, 8000], async break() { relays.api.refuse(); },
    async restore() { await relays.api.restore(); } },
  { name: 'API too slow', target: 'api', failsJobs: true, down: 0, async break() {
      // The next 8 stores (every handler thread of both processes) are carried out at once and
      // answered after the job's lock has run out, as a server that stored the record but answered
      // too late; the dependency is back when the last of those answers has gone out.
      this.at = Date.now();
      await call('POST', `${apiControl}/scripts`, { method: 'POST', path: apiPath, lateAnswer: true,
        delayMs: LOCK_MS + 1500, times: 8 }, 15000);
    }, async restore() {
      await sleep(Math.max(0, this.at + 4000 - Date.now()));
      await call('DELETE', `${apiControl}/scripts`, undefined, 15000);
      await sleep(Math.max(0, this.at + LOCK_MS + 1500 + 500 - Date.now()));
    } },
  { name: 'gateway cut', target: 'gateway-link', down: 3000, bounds: [1000, 6000], async break() {
      relays.gateway.cut();
      this.timer = setInterval(() => relays.gateway.cut(), 1000);
    }, async restore() { clearInterval(this.timer); } },
  // A half-open link is told from an idle one by the long poll outliving its request timeout (10 s)
  // by its margin (4 s): jobs flow again within 14 s of the link dying, so it is down at least 10 s
  // (12 s in the fixed schedule, which leaves a slower machine room within the recovery bound).
  // That can be 4 s after it heals: the next fault waits past the recovery bound, so that it does
  // not stand in the way of this one's recovery.
  { name: 'gateway half-open', target: 'gateway-link', down: 12000, bounds: [10000, 14000],
    minGapMs: RECOVERY_BOUND_MS + 1000, async break() { relays.gateway.stall(); },
    async restore() { await relays.gateway.restore(); } },
  { name: 'gateway restart', target: 'gateway', down: 3000, bounds: [1000, 6000], async break() {
      queueOpen = false;
      await sleep(300);
      await stopGateway();
    }, async restore() { await startGateway(); queueOpen = true; } },
  { name: 'document store kill', target: 'mongo', failsJobs: true, down: 4000, bounds: [1000, 8000], async break() {
      await killPid(pidOf(path.join(state, 'mongo/server.pid')));
      dropTableCache();
    }, async restore() { await restartMongo(); } },
  { name: 'MQTT restart', target: 'mqtt', down: 2000, bounds: [500, 5000], async break() {
      const pid = pidOf(mqttPidFile);
      signal(pid, 'SIGTERM');
      const until = Date.now() + 5000;
      while (alive(pid) && Date.now() < until) await sleep(20);
      await killPid(pid);
    }, async restore() { await restartMqtt(); } },
  { name: 'gateway token server', target: 'tokens', failsJobs: true, down: TOKEN_OUTAGE_MS,
    bounds: [5000, TOKEN_OUTAGE_MS], async break() {
      // Refused for longer than a token lives: every process's token expires meanwhile.
      tokens.down();
    }, async restore() { await tokens.up(); } },
  // Drawn by the seeded schedule; the fixed one runs them only when SOAK_FAULTS names them (13 on).
  { name: 'gateway frozen', target: 'gateway', extra: true, down: 4000, bounds: [1000, 8000],
    async break() { this.pid = gateway.child.pid; signal(this.pid, 'SIGSTOP'); },
    async restore() { signal(this.pid, 'SIGCONT'); } },
  { name: 'API frozen', target: 'api', extra: true, failsJobs: true, down: 4000, bounds: [1000, 8000],
    async break() { this.pid = pidOf(path.join(state, 'api/standin.pid')); signal(this.pid, 'SIGSTOP'); },
    async restore() { signal(this.pid, 'SIGCONT'); } },
  { name: 'document store frozen', target: 'mongo', extra: true, failsJobs: true, down: 4000, bounds: [1000, 8000],
    async break() {
      this.pid = pidOf(path.join(state, 'mongo/server.pid'));
      signal(this.pid, 'SIGSTOP');
      dropTableCache(); // so that jobs read it meanwhile
    }, async restore() { signal(this.pid, 'SIGCONT'); } },
  { name: 'token server frozen', target: 'tokens', extra: true, failsJobs: true, down: TOKEN_OUTAGE_MS,
    bounds: [5000, TOKEN_OUTAGE_MS], async break() { tokens.freeze(); }, async restore() { tokens.thaw(); } },
  { name: 'rolling restart', target: 'tabfill', extra: true, down: 0, async break() {
      // each process in turn: SIGTERM under load, its stop timed, the supervisor's restart awaited
      for (const p of procs) {
        const pid = p.pid;
        const at = Date.now();
        const exited = new Promise((r) => p.child.once('exit', (code, sig) => r({ code, sig })));
        signal(pid, 'SIGTERM');
        const end = await Promise.race([exited, sleep(STOP_BOUND_MS).then(() => null)]);
        const ms = Date.now() - at;
        rollingStops.push({ proc: p.index + 1, ms, code: end ? end.code : null, signal: end ? end.sig : null });
        log(`rolling restart: tabfill-${p.index + 1} stopped in ${ms} ms (${end ? end.sig || `status ${end.code}` : 'not within the bound'})`);
        if (!end) signal(pid, 'SIGKILL');
        await waitFor(`tabfill-${p.index + 1} restarted`, () => p.pid !== pid && alive(p.pid), 15000);
        await waitFor(`tabfill-${p.index + 1} metrics`, () => metricCompleted(p).then(() => true), 15000);
      }
    }, async restore() {} },
  // The first process logs to a file on a small file system of its own (when one can be mounted),
  // which this fills: jobs keep flowing, the loss is said once and counted, logging resumes.
  { name: 'log disk full', target: 'tabfill', extra: true, overlay: true, down: 4000, bounds: [2000, 8000],
    async break() { logDisk.fill(); }, async restore() { logDisk.free(); } },
];
const STOP_BOUND_MS = Number(process.env.SOAK_STOP_BOUND_MS || 90000); // the unit's TimeoutStopSec
const SLOPE_WARMUP = Number(process.env.SOAK_SLOPE_WARMUP || 5000); // jobs of a start before its growth is fitted
const SLOPE_MIN_JOBS = Number(process.env.SOAK_SLOPE_MIN_JOBS || 10000); // jobs fitted at least
const SLOPE_RSS_BOUND_MIB = Number(process.env.SOAK_SLOPE_RSS_BOUND_MIB || 1); // MiB per 10,000 jobs
const rollingStops = []; // {proc, ms, code, signal}
const clusterFaults = [
  { name: 'Redis cluster failover', failsJobs: true, down: 0, async break() {
      // a replica takes over its master's slots (CLUSTER FAILOVER) while jobs claim their journal entries
      const masters = clusterNodes().filter((n) => n.flags.includes('master') && !n.flags.includes('fail') && n.slots.length);
      const master = cluster.nodes.find((n) => n.port === masters[Math.floor(masters.length / 2)].port);
      this.replica = clusterReplicaOf(master);
      log(`failover: the replica on port ${this.replica.port} takes over from the master on port ${master.port}`);
      redisAt(this.replica.port, 'CLUSTER', 'FAILOVER');
    }, async restore() {
      await waitFor('the failover', () => /^master/.test(redisAt(this.replica.port, 'ROLE')) &&
        cluster.nodes.every((n) => /cluster_state:ok/.test(redisAt(n.port, 'CLUSTER', 'INFO'))), 30000);
    } },
  { name: 'Redis master SIGKILL', failsJobs: true, down: 0, async break() {
      // the master of the slot of "authToken", read by every job
      const slot = Number(redisAt(cluster.nodes[0].port, 'CLUSTER', 'KEYSLOT', 'authToken'));
      const victim = clusterMasterOf(slot);
      this.replica = clusterReplicaOf(victim);
      this.victim = victim;
      log(`killing the master on port ${victim.port} (slots with ${slot}); its replica is on port ${this.replica.port}`);
      await killPid(pidOf(victim.pidFile));
    }, async restore() {
      // back when the replica has been promoted and the cluster is whole again
      await waitFor('the replica promoted', () => {
        if (!/^master/.test(redisAt(this.replica.port, 'ROLE'))) return false;
        return cluster.nodes.filter((n) => n !== this.victim)
          .every((n) => /cluster_state:ok/.test(redisAt(n.port, 'CLUSTER', 'INFO')));
      }, 60000);
    }, async after() {
      // the killed master comes back as its successor's replica, ready for the next round
      startClusterNode(this.victim);
      await waitFor('the old master back as a replica', () =>
        /master_link_status:up/.test(redisAt(this.victim.port, 'INFO', 'replication')), 30000);
    } },
];
const only = process.env.SOAK_FAULTS ? process.env.SOAK_FAULTS.split(',') : null;
const schedule = CLUSTER ? clusterFaults
  : only ? faults.filter((f, i) => only.includes(String(i + 1))) : faults.filter((f) => !f.extra);

// ---- the first process's log disk -------------------------------------------------------------
const logDisk = {
  dir: path.join(work, 'logdisk'), mounted: false, fills: 0, windows: [], note: '',
  mount() {
    fs.mkdirSync(this.dir, { recursive: true });
    try {
      execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=16m', 'tmpfs', this.dir], { stdio: 'pipe', timeout: 10000 });
      this.mounted = true;
    } catch (e) {
      this.note = `no small file system for the log (mount: ${String(e.stderr || e.message).trim().split('\n')[0]})`;
      log(`log disk: ${this.note}; the fault does nothing`);
    }
  },
  file() { return path.join(this.dir, 'tabfill-1.log'); },
  fill() {
    if (!this.mounted) return;
    const fd = fs.openSync(path.join(this.dir, 'filler'), 'w');
    const chunk = Buffer.alloc(1 << 20);
    try { for (;;) fs.writeSync(fd, chunk); } catch (e) { if (e.code !== 'ENOSPC') throw e; }
    // the last bytes, below a whole chunk
    try { for (;;) fs.writeSync(fd, chunk, 0, 512); } catch (e) { if (e.code !== 'ENOSPC') throw e; }
    fs.closeSync(fd);
    this.fills += 1;
    this.windows.push({ from: now(), to: null });
  },
  free() {
    if (!this.mounted) return;
    fs.rmSync(path.join(this.dir, 'filler'), { force: true });
    const w = this.windows[this.windows.length - 1];
    if (w && w.to === null) w.to = now();
  },
  // Fills during which the first process completed jobs (and so logged lines it could not write).
  fillsWithJobs() {
    return this.windows.filter((w) => {
      const inside = procFlow[0].filter((x) => x.t >= w.from && x.t <= (w.to ?? Infinity));
      return inside.length > 1 && inside[0].pid === inside[inside.length - 1].pid &&
        inside[inside.length - 1].completed > inside[0].completed;
    }).length;
  },
  unmount() {
    if (!this.mounted) return;
    try { execFileSync('umount', ['-l', this.dir], { stdio: 'ignore', timeout: 10000 }); } catch (e) { /* left */ }
    this.mounted = false;
  },
};
const logDiskWanted = () => schedule.some((f) => f.overlay) || (seeded && seeded.events.some((ev) => ev.faults.some((p) => p.fault.overlay)));

// ---- the seeded schedule (SOAK_SEED) ------------------------------------------------------------
// Events of two or three faults at once, each on another target, each down for a length drawn within
// its bounds; every event starts when a drawn number of jobs has been queued. The same seed and N give
// the same events at the same job counts.
function seededRandom(seed) {
  let a = seed >>> 0;
  return () => { // mulberry32
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
// The events and the load time they need: [{atJobs, faults: [{fault, down}]}], ms.
function drawEvents(seed, n, pool) {
  const rnd = seededRandom(seed);
  const count = Math.max(3, Math.round(n / 1000));
  const slots = [];
  for (let e = 0; e < count; e++) {
    const k = rnd() < 0.5 ? 2 : 3;
    const picked = [];
    const free = pool.filter((f) => !f.overlay);
    while (picked.length < k && free.length) {
      const f = free.splice(Math.floor(rnd() * free.length), 1)[0];
      if (picked.some((p) => p.fault.target === f.target)) continue;
      const [lo, hi] = f.bounds || [f.down, f.down];
      picked.push({ fault: f, down: Math.round((lo + rnd() * (hi - lo)) / 100) * 100 });
    }
    const gap = Math.max(SHORT_GAP_MS + rnd() * (GAP_MS - SHORT_GAP_MS), ...picked.map((p) => p.fault.minGapMs || 0));
    slots.push({ faults: picked, ms: Math.max(...picked.map((p) => p.down)) + 2500 + gap });
  }
  // job counts spread over the load in proportion to each event's time: a slower rate only spaces them more
  const needMs = 3000 + slots.reduce((a, sl) => a + sl.ms, 0) + TRAIL_MS;
  let at = 3000;
  const events = slots.map((sl) => {
    const ev = { atJobs: Math.floor((n * at) / needMs), faults: sl.faults };
    at += sl.ms;
    return ev;
  });
  // The log disk fills beside one event, from the seed, that restarts no worker; as long as its longest fault.
  const overlay = pool.find((f) => f.overlay);
  for (let k = 0; overlay && k < events.length; k++) {
    const ev = events[(seed + k) % events.length];
    if (ev.faults.some((p) => ['tabfill', 'mqtt'].includes(p.fault.target))) continue;
    ev.faults.push({ fault: overlay, down: Math.max(...ev.faults.map((p) => p.down)) });
    break;
  }
  return { events, needMs };
}
const seededPool = only ? schedule : faults;
const seeded = SEED !== null && !CLUSTER ? drawEvents(SEED, N, seededPool) : null;
function describeEvent(ev) {
  return ev.faults.map((p) => `${p.fault.name} ${(p.down / 1000).toFixed(1)} s`).join(' + ');
}

// ---- the Redis cluster of the cluster pass ----------------------------------------------------
const cluster = { nodes: [] }; // {port, pidFile}
async function startCluster() {
  const dir = path.join(state, 'redis'); // the stack's down.sh stops every pid file there
  // Another process can take a port between the check and the node's bind: such a node gives up at
  // once, and is started again on other ports.
  for (let tries = 0; cluster.nodes.length < 6; tries++) {
    const port = await freeClusterPort(cluster.nodes.flatMap((n) => [n.port, n.port + 10000]));
    const node = { port, pidFile: path.join(dir, `soak-c${port}.pid`) };
    fs.mkdirSync(path.join(dir, `soak-c${port}`), { recursive: true });
    startClusterNode(node);
    try {
      await waitFor(`Redis on ${port}`, () => redisAt(port, 'PING') === 'PONG', 5000);
      cluster.nodes.push(node);
    } catch (e) {
      if (tries >= 10) throw e;
      const pid = pidOf(node.pidFile);
      if (pid && alive(pid)) process.kill(pid, 'SIGKILL');
    }
  }
  execFileSync('redis-cli', ['--cluster', 'create', ...cluster.nodes.map((n) => `127.0.0.1:${n.port}`),
    '--cluster-replicas', '1', '--cluster-yes'], { timeout: 30000, stdio: 'ignore' });
  await waitFor('the cluster', () => cluster.nodes.every((n) => /cluster_state:ok/.test(redisAt(n.port, 'CLUSTER', 'INFO'))) &&
    cluster.nodes.every((n) => { const r = redisAt(n.port, 'ROLE').split('\n'); return r[0] !== 'master' || r.length > 2; }), 30000);
  log(`Redis cluster on ports ${cluster.nodes.map((n) => n.port).join(', ')} (node timeout ${CLUSTER_NODE_TIMEOUT_MS} ms)`);
}
// Starts a node, or starts it again: its nodes.conf keeps its place in the cluster.
function startClusterNode(node) {
  const dir = path.join(state, 'redis');
  execFileSync('redis-server', ['--port', String(node.port), '--bind', '127.0.0.1', '--dir', path.join(dir, `soak-c${node.port}`),
    '--cluster-enabled', 'yes', '--cluster-config-file', 'nodes.conf',
    '--cluster-node-timeout', String(CLUSTER_NODE_TIMEOUT_MS), '--save', '', '--appendonly', 'no',
    '--daemonize', 'yes', '--pidfile', node.pidFile, '--logfile', path.join(dir, `soak-c${node.port}.log`)], { timeout: 10000 });
}
// CLUSTER NODES of a live node: [{id, port, master (id or '-'), flags, slots}]
function clusterNodes() {
  const seed = cluster.nodes.find((n) => alive(pidOf(n.pidFile)));
  return redisAt(seed.port, 'CLUSTER', 'NODES').split('\n').map((l) => {
    const f = l.trim().split(' ');
    return { id: f[0], port: Number(f[1].split(':')[1].split('@')[0]), flags: f[2], master: f[3], slots: f.slice(8) };
  });
}
function clusterMasterOf(slot) {
  const m = clusterNodes().find((n) => n.flags.includes('master') && !n.flags.includes('fail') && n.slots.some((r) => {
    const [a, b] = r.split('-').map(Number);
    return slot >= a && slot <= (b === undefined || Number.isNaN(b) ? a : b);
  }));
  return cluster.nodes.find((n) => n.port === m.port);
}
function clusterReplicaOf(master) {
  const all = clusterNodes();
  const id = all.find((n) => n.port === master.port).id;
  const r = all.find((n) => n.master === id);
  return cluster.nodes.find((n) => n.port === r.port);
}
const windows = []; // {name, start, back, end}

// Recovery: from the dependency's return, the time until every running tabfill process has completed
// a job (its own completed counter moved). A process restarted since counts from its new start.
function recoveryOf(w) {
  let worst = 0;
  for (let i = 0; i < procs.length; i++) {
    const flow = procFlow[i].filter((s) => s.t >= w.back - 300);
    const base = flow.find((s) => s.t <= w.back) || flow[0];
    let first = null;
    let prev = base;
    for (const s of flow) {
      if (s.t < w.back) { prev = s; continue; }
      if (prev && (s.pid !== prev.pid ? s.completed > 0 : s.completed > prev.completed)) { first = s; break; }
      prev = s;
    }
    if (!first) return null;
    worst = Math.max(worst, first.t - w.back);
  }
  return worst;
}

// ---- the run ---------------------------------------------------------------------------------
let tokens = null; // the gateway's token endpoint
async function main() {
  if (seeded) {
    log(`SOAK_SEED=${SEED}: ${seeded.events.length} events of overlapping faults (SOAK_SEED=${SEED} replays them)`);
    for (const ev of seeded.events) log(`  at job ${ev.atJobs}: ${describeEvent(ev)}`);
  } else if (!CLUSTER) {
    log('the fixed schedule (SOAK_SEED=<n> draws a random one)');
  }
  if (CLUSTER) await startCluster();
  tokens = new TokenServer({ clientId: 'soak', clientSecret: 'soak-secret', lifeS: TOKEN_LIFE_S,
    onTokens: (list) => call('PUT', `${gateway.control}/auth`, { tokens: list }, 2000) });
  await tokens.start();
  relays.api = new Relay(apiPort, 'api');
  await relays.api.start();
  await startGateway();
  relays.gateway = new Relay(gateway.grpcPort, 'gateway');
  await relays.gateway.start();
  await call('PUT', `${gateway.control}/settings`, { type: JOB_TYPE, lockTimeoutMs: LOCK_MS });
  await setup();

  if (!CLUSTER && logDiskWanted()) logDisk.mount();
  for (let i = 0; i < 2; i++) {
    const p = { index: i, metricsPort: await freePort(), starts: 0, exits: [], stopping: false,
      logFile: path.join(work, `tabfill-${i + 1}.log`), pidFile: path.join(work, `tabfill-${i + 1}.pid`) };
    procs.push(p);
    p.config = writeConfig(i, relays);
    superviseStart(p);
  }
  await waitFor('tabfill metrics', async () => {
    for (const p of procs) await metricCompleted(p);
    return true;
  }, 20000);
  sampler();
  log(`stack up; tabfill pids ${procs.map((p) => p.pid).join(', ')}; lock ${LOCK_MS} ms, retry backoff ${RETRY_BACKOFF_MS} ms`);

  // Throughput: a burst of plain jobs all at once, finished as fast as the two processes can.
  const warm = Math.min(Number(process.env.SOAK_WARMUP || 600), Math.max(100, N));
  const ws = Date.now();
  await inBatches(warm, 8, () => createJob('plain'));
  const doneAt = queued.length;
  await waitFor('the warm-up jobs', async () => {
    const s = await call('GET', `${gateway.control}/stats?type=${JOB_TYPE}`);
    return s.completed + s.incident >= doneAt;
  }, 120000);
  const throughput = warm / ((Date.now() - ws) / 1000);
  // a round: each fault's time down, about 1.5 s to break and restore it, the gap after it; the load
  // goes on TRAIL_MS past the last return so that every recovery is seen under load
  const gapAfter = (i) => Math.max(schedule[i].minGapMs || 0,
    schedule[i].failsJobs && schedule[(i + 1) % schedule.length].failsJobs ? GAP_MS : SHORT_GAP_MS);
  const roundMs = schedule.reduce((a, f, i) => a + f.down + 1500 + gapAfter(i), 0) - gapAfter(schedule.length - 1) +
    3000 + TRAIL_MS;
  const maxRate = Number(process.env.SOAK_RATE || throughput / 2);
  const loadMs = Math.max(seeded ? seeded.needMs : roundMs, (N / maxRate) * 1000);
  const rate = N / (loadMs / 1000);
  log(`measured throughput ${throughput.toFixed(0)} jobs/s (${warm} plain jobs); queueing ${N} jobs at ${rate.toFixed(1)}/s ` +
    `over ${(loadMs / 1000).toFixed(0)} s (half the throughput at most; spread over the fault schedule)`);

  // Queue at a steady rate while the schedule runs.
  const loadStart = now();
  let produced = 0;
  const producer = (async () => {
    const inflight = new Set();
    while (produced < N) {
      const due = Math.min(N, Math.floor(((now() - loadStart) / 1000) * rate) + 1);
      while (produced < due) {
        const pr = createJob(kinds[produced % kinds.length]);
        produced += 1;
        inflight.add(pr);
        pr.finally(() => inflight.delete(pr));
      }
      await sleep(20);
    }
    await Promise.all(inflight);
  })();

  if (seeded) {
    for (const ev of seeded.events) {
      while (produced < ev.atJobs) await sleep(20);
      const w = { name: ev.faults.map((p) => p.fault.name).join(' + '), round: 1, start: now(), atJobs: ev.atJobs };
      log(`faults at job ${produced}: ${describeEvent(ev)}`);
      // each fault down for its own length; the event is back when the last is
      await Promise.all(ev.faults.map(async (p) => {
        await p.fault.break();
        await sleep(p.down);
        await p.fault.restore();
      }));
      w.back = now();
      windows.push(w);
      log(`back: ${w.name} (${((w.back - w.start) / 1000).toFixed(1)} s window)`);
      for (const p of ev.faults) if (p.fault.after) await p.fault.after();
    }
  }
  await sleep(3000);
  let round = 0;
  const anotherRound = () => now() - loadStart + roundMs <= loadMs;
  while (!seeded && (round === 0 || anotherRound())) {
    round += 1;
    for (const [i, f] of schedule.entries()) {
      const w = { name: f.name, round, start: now() };
      log(`fault: ${f.name}`);
      await f.break();
      await sleep(f.down);
      w.broken = now();
      await f.restore();
      w.back = now();
      windows.push(w);
      log(`back: ${f.name} (${((w.back - w.start) / 1000).toFixed(1)} s window)`);
      if (f.after) await f.after();
      // the trailing load follows the last return in place of a gap
      if (i < schedule.length - 1 || anotherRound()) await sleep(gapAfter(i));
    }
  }
  await producer;
  log(`queued ${queued.length - warm} soak jobs (+${warm} warm-up, burst included); draining`);
  const total = queued.length;
  try {
    await waitFor('every job to end', async () => {
      const s = await call('GET', `${gateway.control}/stats?type=${JOB_TYPE}`);
      return s.completed + s.incident >= total;
    }, DRAIN_MS);
  } catch (e) { log(e.message); }
  await sleep(1000);
  sampling = false;
  await sleep(300);
  await report({ throughput, rate, warm });
}

// ---- checks and report -----------------------------------------------------------------------
async function report({ throughput, rate, warm }) {
  const completions = await call('GET', `${gateway.control}/completions?type=${JOB_TYPE}`, undefined, 30000);
  const incidents = await call('GET', `${gateway.control}/incidents?type=${JOB_TYPE}`, undefined, 30000);
  const failures = await call('GET', `${gateway.control}/failures?type=${JOB_TYPE}`, undefined, 30000);
  const records = await call('GET', `${apiControl}/records?project=${PROJECT}&collection=ext/ext/soak`, undefined, 30000);
  const auth = await call('GET', `${gateway.control}/auth`, undefined, 5000);

  const completedCount = new Map();
  const completedVars = new Map();
  for (const c of completions) {
    const k = String(c.key);
    completedCount.set(k, (completedCount.get(k) || 0) + 1);
    completedVars.set(k, c.variables);
  }
  const incidentKeys = new Map(incidents.map((i) => [String(i.key), i.errorMessage]));
  const recordsByMarker = new Map();
  for (const r of records) {
    const list = recordsByMarker.get(r.marker) || [];
    list.push(r);
    recordsByMarker.set(r.marker, list);
  }
  const ourMarkers = new Set(queued.map((q) => q.marker));
  let lost = 0, duplicates = 0, completedTwice = 0, noRecord = 0, wrongId = 0, inIncident = 0;
  const problems = [];
  for (const q of queued) {
    const n = completedCount.get(q.key) || 0;
    const recs = recordsByMarker.get(q.marker) || [];
    if (recs.length > 1) { duplicates += recs.length - 1; problems.push(`stored ${recs.length} times: job ${q.key} (${q.kind}, ${q.marker})`); }
    if (n > 1) { completedTwice += 1; problems.push(`completed ${n} times: job ${q.key}`); }
    if (n >= 1) {
      if (recs.length === 0) { noRecord += 1; problems.push(`completed without a stored record: job ${q.key} (${q.marker})`); }
      try {
        const v = JSON.parse(completedVars.get(q.key));
        const id = v.addRecord && v.addRecord.id;
        if (recs.length && !recs.some((r) => r.id === id)) { wrongId += 1; problems.push(`completed with id ${id}, stored as ${recs.map((r) => r.id).join(',')}: job ${q.key}`); }
      } catch (e) { wrongId += 1; problems.push(`completion variables unreadable: job ${q.key}`); }
    } else if (incidentKeys.has(q.key)) {
      inIncident += 1;
      problems.push(`incident: job ${q.key} (${q.kind}): ${incidentKeys.get(q.key)}`);
    } else {
      lost += 1;
      problems.push(`lost (neither completed nor in an incident): job ${q.key} (${q.kind}, ${q.marker})`);
    }
  }
  const stray = records.filter((r) => !ourMarkers.has(r.marker)).length;

  // Recovery per fault
  const rows = windows.map((w) => ({ ...w, recovery: recoveryOf(w) }));
  const slow = rows.filter((r) => r.recovery === null || r.recovery > RECOVERY_BOUND_MS);

  // Memory and threads per process start
  const byPid = new Map();
  for (const s of procSamples) {
    const e = byPid.get(s.pid) || { proc: s.proc, pid: s.pid, first: s, last: s, maxRss: 0, maxThreads: 0 };
    e.last = s;
    e.maxRss = Math.max(e.maxRss, s.rssKB);
    e.maxThreads = Math.max(e.maxThreads, s.threads);
    byPid.set(s.pid, e);
  }
  const procRows = [...byPid.values()];
  // Growth after warm-up per process start: least-squares slope of RSS, threads and open descriptors
  // over the jobs it completed, from its SLOPE_WARMUP-th job on; only starts with SLOPE_MIN_JOBS more.
  const slopes = [];
  for (const p of procRows) {
    const pts = procSamples.filter((x) => x.pid === p.pid && x.completed !== null && x.completed >= SLOPE_WARMUP);
    if (pts.length < 10 || pts[pts.length - 1].completed - pts[0].completed < SLOPE_MIN_JOBS) continue;
    const fit = (get) => {
      const n = pts.length;
      const mx = pts.reduce((a, x) => a + x.completed, 0) / n;
      const my = pts.reduce((a, x) => a + get(x), 0) / n;
      let sxy = 0, sxx = 0;
      for (const x of pts) { sxy += (x.completed - mx) * (get(x) - my); sxx += (x.completed - mx) ** 2; }
      return sxx > 0 ? (sxy / sxx) * 10000 : 0; // per 10,000 jobs
    };
    slopes.push({ proc: p.proc, pid: p.pid, jobs: pts[pts.length - 1].completed - pts[0].completed,
      rssMiB: fit((x) => x.rssKB / 1024), threads: fit((x) => x.threads), fds: fit((x) => x.fds) });
  }
  const flat = slopes.every((x) => x.rssMiB < SLOPE_RSS_BOUND_MIB);
  const maxRssMB = Math.max(0, ...procRows.map((p) => p.maxRss / 1024));
  const maxThreads = Math.max(0, ...procRows.map((p) => p.maxThreads));
  const bounded = maxRssMB <= RSS_BOUND_MB && maxThreads <= THREAD_BOUND;

  // a rolling restart's stops: each within the bound, with status 0
  const badStops = rollingStops.filter((r) => r.code !== 0 || r.ms > STOP_BOUND_MS);
  // the log disk: each fill said once by the first process, and its end said with the count; a fill
  // while it had no job to log may pass unsaid
  let logLoss = null;
  if (logDisk.fills) {
    const text = fs.readFileSync(procs[0].logFile, 'utf8');
    const failed = (text.match(/Failed to write to log, /g) || []).length;
    const resumed = [...text.matchAll(/Writing to log resumed; (\d+) lines \((\d+) bytes\) were dropped meanwhile/g)];
    logLoss = { failed, resumed: resumed.length, lines: resumed.reduce((a, m) => a + Number(m[1]), 0),
      bytes: resumed.reduce((a, m) => a + Number(m[2]), 0) };
    logLoss.withJobs = logDisk.fillsWithJobs();
    logLoss.held = failed >= logLoss.withJobs && failed <= logDisk.fills && resumed.length === failed;
  }
  const ok = lost === 0 && duplicates === 0 && completedTwice === 0 && noRecord === 0 && wrongId === 0 &&
    inIncident === 0 && stray === 0 && slow.length === 0 && bounded && badStops.length === 0 && flat &&
    (!logLoss || logLoss.held);

  // Per second completions for the picture
  const perSec = [];
  for (let i = 1; i < samples.length; i++) {
    const a = samples[i - 1], b = samples[i];
    perSec.push([(b.t / 1000).toFixed(2), (((b.completed - a.completed) * 1000) / Math.max(1, b.t - a.t)).toFixed(1)]);
  }
  // smoothed over one second
  const series = [];
  for (let i = 0; i < samples.length; i++) {
    const b = samples[i];
    let j = i;
    while (j > 0 && b.t - samples[j - 1].t <= 1000) j--;
    const a = samples[j];
    if (b.t > a.t) series.push(`${(b.t / 1000).toFixed(2)} ${(((b.completed - a.completed) * 1000) / (b.t - a.t)).toFixed(1)}`);
  }
  fs.writeFileSync(path.join(out, `${NAME}-completions.dat`), series.join('\n') + '\n');

  const fmt = (ms) => (ms === null ? 'none' : `${(ms / 1000).toFixed(1)} s`);
  const lines = [];
  lines.push(CLUSTER ? `# Soak run, Redis cluster pass: ${N} jobs (+${warm} warm-up), two tabfill processes, Redis cluster of 3 masters with a replica each (node timeout ${CLUSTER_NODE_TIMEOUT_MS} ms)`
    : `# Soak run: ${N} jobs (+${warm} warm-up, +${BURST} per process kill), two tabfill processes`);
  lines.push('');
  lines.push(`Measured throughput ${throughput.toFixed(0)} jobs/s; queued at ${rate.toFixed(1)} jobs/s. ` +
    `Job lock ${LOCK_MS / 1000} s, Zeebe.RetryBackOff ${RETRY_BACKOFF_MS} ms, keep-alive ${process.env.SOAK_ZEEBE_KEEP_ALIVE ? `${process.env.SOAK_ZEEBE_KEEP_ALIVE} ms (ZEEBE_KEEP_ALIVE)` : 'the default (45 s)'}. ` +
    `Gateway tokens live ${TOKEN_LIFE_S} s.`);
  lines.push('');
  if (seeded) {
    lines.push(`Schedule: SOAK_SEED=${SEED}, ${seeded.events.length} events of overlapping faults:`);
    for (const ev of seeded.events) lines.push(`- at job ${ev.atJobs}: ${describeEvent(ev)}`);
    lines.push('');
  }
  lines.push('| # | fault | starts at | down for | back at | jobs flow again after | within 5 s |');
  lines.push('| --- | --- | --- | --- | --- | --- | --- |');
  rows.forEach((r, i) => lines.push(`| ${i + 1} | ${r.name} | ${(r.start / 1000).toFixed(1)} s | ${((r.back - r.start) / 1000).toFixed(1)} s | ` +
    `${(r.back / 1000).toFixed(1)} s | ${fmt(r.recovery)} | ${r.recovery !== null && r.recovery <= RECOVERY_BOUND_MS ? 'yes' : '**no**'} |`));
  lines.push('');
  lines.push('| total | count |');
  lines.push('| --- | --- |');
  lines.push(`| jobs queued | ${queued.length} |`);
  lines.push(`| completed | ${completedCount.size} |`);
  lines.push(`| incidents | ${inIncident} |`);
  lines.push(`| lost | ${lost} |`);
  lines.push(`| stored twice (extra records) | ${duplicates} |`);
  lines.push(`| completed twice | ${completedTwice} |`);
  lines.push(`| completed without a stored record | ${noRecord} |`);
  lines.push(`| completed with another record's id | ${wrongId} |`);
  lines.push(`| records of no job | ${stray} |`);
  lines.push(`| fail commands (retried) | ${failures.length} |`);
  lines.push(`| create requests in doubt (not sent again) | ${inDoubt.length} |`);
  lines.push(`| tabfill exits (restarted by the supervisor) | ${procs.map((p) => p.exits.length).join(' + ')} |`);
  if (rollingStops.length) {
    lines.push(`| rolling restart stops (SIGTERM to exit; bound ${STOP_BOUND_MS / 1000} s, status 0) | ` +
      `${rollingStops.map((r) => `tabfill-${r.proc} ${(r.ms / 1000).toFixed(1)} s (${r.signal || `status ${r.code}`})`).join(', ')}` +
      `${badStops.length ? ' **not held**' : ''} |`);
  }
  if (logLoss) {
    lines.push(`| log disk filled (tabfill-1's log file; with jobs completed meanwhile) / loss said / resumed said | ` +
      `${logDisk.fills} (${logLoss.withJobs}) / ${logLoss.failed} / ${logLoss.resumed}${logLoss.held ? '' : ' **not held**'} |`);
    lines.push(`| log lines dropped while the disk was full (counted by tabfill-1) | ${logLoss.lines} (${logLoss.bytes} bytes) |`);
  } else if (logDisk.note) {
    lines.push(`| log disk full | not run: ${logDisk.note} |`);
  }
  lines.push(`| gateway tokens granted | ${tokens.served} |`);
  lines.push(`| gateway calls refused for a missing or expired token | ${auth.refused} |`);
  const gaps = tokens.gaps.map(([a, b]) => `${((a - t0) / 1000).toFixed(1)}–${b === null ? 'end' : `${((b - t0) / 1000).toFixed(1)} s`}`);
  lines.push(`| time without any valid gateway token | ${gaps.length ? gaps.join(', ') : 'none'} |`);
  lines.push('');
  lines.push('| process start | pid | RSS first | RSS last | RSS max | threads first | threads max |');
  lines.push('| --- | --- | --- | --- | --- | --- | --- |');
  for (const p of procRows) {
    lines.push(`| tabfill-${p.proc} at ${(p.first.t / 1000).toFixed(0)} s | ${p.pid} | ${(p.first.rssKB / 1024).toFixed(0)} MB | ` +
      `${(p.last.rssKB / 1024).toFixed(0)} MB | ${(p.maxRss / 1024).toFixed(0)} MB | ${p.first.threads} | ${p.maxThreads} |`);
  }
  lines.push('');
  lines.push(`Bounds: RSS at most ${RSS_BOUND_MB} MB, at most ${THREAD_BOUND} threads: ${bounded ? 'kept' : '**exceeded**'}.`);
  const peak = [...peakThreads].sort((a, b) => b[1].threads - a[1].threads)[0];
  if (peak) lines.push(`Threads at the most of any process (pid ${peak[0]}, ${peak[1].threads}): ${peak[1].names}.`);
  if (slopes.length) {
    lines.push('');
    lines.push(`Growth after warm-up (from each start's ${SLOPE_WARMUP}th job; least squares over the jobs it completed):`);
    lines.push('');
    lines.push('| process start | pid | jobs fitted | RSS MiB per 10,000 jobs | threads per 10,000 jobs | open descriptors per 10,000 jobs |');
    lines.push('| --- | --- | --- | --- | --- | --- |');
    for (const x of slopes) {
      lines.push(`| tabfill-${x.proc} | ${x.pid} | ${x.jobs} | ${x.rssMiB.toFixed(2)} | ${x.threads.toFixed(2)} | ${x.fds.toFixed(2)} |`);
    }
    lines.push('');
    lines.push(`RSS slope below ${SLOPE_RSS_BOUND_MIB} MiB per 10,000 jobs: ${flat ? 'kept' : '**exceeded**'}.`);
  }
  lines.push('');
  lines.push(`Result: ${ok ? 'PASS' : 'FAIL'}`);
  if (problems.length) {
    lines.push('');
    lines.push('Problems (first 30):');
    for (const p of problems.slice(0, 30)) lines.push(`- ${p}`);
  }
  const failMsgs = new Map();
  for (const f of failures) {
    const m = String(f.errorMessage).replace(/\d{3,}/g, 'N').replace(/soak-\d+/g, 'soak-N').slice(0, 140);
    failMsgs.set(m, (failMsgs.get(m) || 0) + 1);
  }
  if (failMsgs.size) {
    lines.push('');
    lines.push('Fail commands by message:');
    for (const [m, n] of [...failMsgs.entries()].sort((a, b) => b[1] - a[1]).slice(0, 15)) lines.push(`- ${n} × ${m}`);
  }
  const text = lines.join('\n') + '\n';
  fs.writeFileSync(path.join(out, `${NAME}.md`), text);
  fs.writeFileSync(path.join(out, `${NAME}.json`), JSON.stringify({ N, warm, throughput, rate, windows: rows,
    totals: { queued: queued.length, completed: completedCount.size, incidents: inIncident, lost, duplicates,
      completedTwice, noRecord, wrongId, stray, failures: failures.length, tokensIssued: tokens.served,
      callsRefusedForToken: auth.refused }, procs: procRows, slopes, rollingStops, ok }, null, 1));
  console.log('\n' + text);
  plot(rows);
  process.exitCode = ok ? 0 : 1;
}

function plot(rows) {
  const gp = [];
  gp.push('set terminal png size 1100,420 font ",9"');
  gp.push(`set output "${path.join(out, `${NAME}.png`)}"`);
  gp.push(`set title "tabfill soak${CLUSTER ? ' (Redis cluster)' : ''}: completions per second (1 s window), faults shaded"`);
  gp.push('set xlabel "seconds since start"');
  gp.push('set ylabel "jobs completed per second"');
  gp.push('set grid ytics');
  gp.push('set key off');
  gp.push('set yrange [0:*]');
  const colors = ['#f4a582', '#92c5de', '#b2abd2', '#a6dba0', '#fddbc7'];
  rows.forEach((r, i) => {
    const x1 = (r.start / 1000).toFixed(2);
    const x2 = Math.max(r.back / 1000, r.start / 1000 + 0.4).toFixed(2);
    gp.push(`set object ${i + 1} rect from ${x1}, graph 0 to ${x2}, graph 1 behind fc rgb "${colors[i % colors.length]}" fs solid 0.6 noborder`);
    gp.push(`set label ${i + 1} "${r.name}" at ${x1}, graph ${0.97 - (i % 3) * 0.0} rotate by 90 right font ",8"`);
  });
  gp.push(`plot "${path.join(out, `${NAME}-completions.dat`)}" using 1:2 with lines lw 1.5 lc rgb "#2166ac"`);
  fs.writeFileSync(path.join(out, `${NAME}.gp`), gp.join('\n') + '\n');
  // memory, threads and descriptors of each process start over the jobs it completed
  const starts = [...new Set(procSamples.map((x) => x.pid))];
  const dat = starts.map((pid) => procSamples.filter((x) => x.pid === pid && x.completed !== null)
    .map((x) => `${x.completed} ${(x.rssKB / 1024).toFixed(1)} ${x.threads} ${x.fds}`).join('\n')).join('\n\n\n');
  fs.writeFileSync(path.join(out, `${NAME}-memory.dat`), dat + '\n');
  const gm = ['set terminal png size 1100,700 font ",9"', `set output "${path.join(out, `${NAME}-memory.png`)}"`,
    'set multiplot layout 3,1 title "tabfill soak: each process start over the jobs it completed"',
    'set grid', 'set key outside right', 'set xlabel "jobs completed by the process"'];
  for (const [col, label] of [[2, 'RSS MiB'], [3, 'threads'], [4, 'open descriptors']]) {
    gm.push(`set ylabel "${label}"`, 'set yrange [0:*]');
    gm.push(`plot ${starts.map((pid, i) => `"${path.join(out, `${NAME}-memory.dat`)}" index ${i} using 1:${col} with lines title "pid ${pid}"`).join(', ')}`);
  }
  gm.push('unset multiplot');
  fs.writeFileSync(path.join(out, `${NAME}-memory.gp`), gm.join('\n') + '\n');
  try { execFileSync('gnuplot', [path.join(out, `${NAME}-memory.gp`)], { timeout: 30000, stdio: 'inherit' }); } catch (e) { /* said above */ }
  try {
    execFileSync('gnuplot', [path.join(out, `${NAME}.gp`)], { timeout: 30000, stdio: 'inherit' });
    log(`picture: ${path.join(out, `${NAME}.png`)}`);
  } catch (e) {
    log(`gnuplot failed or is missing (${e.message}); the data is in ${path.join(out, `${NAME}-completions.dat`)}`);
  }
}

async function cleanup() {
  sampling = false;
  await stopProcs().catch(() => {});
  for (const r of Object.values(relays)) r.close();
  if (tokens) tokens.close();
  await stopGateway().catch(() => {});
  logDisk.unmount();
  for (const c of children) { try { c.kill('SIGKILL'); } catch (e) { /* gone */ } }
}

process.on('SIGINT', () => { cleanup().finally(() => process.exit(130)); });
process.on('SIGTERM', () => { cleanup().finally(() => process.exit(143)); });
main()
  .catch((e) => { console.error(`soak: ${e.stack || e}`); process.exitCode = 2; })
  .finally(() => cleanup().then(() => process.exit(process.exitCode || 0)));
