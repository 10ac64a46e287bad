// The second baseline of the script benchmark: Node's `vm` with the two libraries compiled once and a
// fresh context per run that runs both libraries, the script, and calls its handler.
//
// Protocol on standard input/output, one line each:
//   first line: {"moment": text, "lodash": text, "scripts": [{"script": text, "arg": json text}, ...]}
//   then "<index>\n" per run; the answer is the run's wall time in nanoseconds, or "error <text>".
'use strict';
const fs = require('fs');
const vm = require('vm');

let pending = '';
function readLine() {
  const buf = Buffer.alloc(1 << 16);
  for (;;) {
    const nl = pending.indexOf('\n');
    if (nl >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      return line;
    }
    let n;
    try {
      n = fs.readSync(0, buf, 0, buf.length, null);
    } catch (e) {
      if (e.code === 'EAGAIN') continue;
      throw e;
    }
    if (n === 0) return null;
    pending += buf.toString('utf8', 0, n);
  }
}

const setup = JSON.parse(readLine());
const moment = new vm.Script(setup.moment, {filename: 'moment.js'});
const lodash = new vm.Script(setup.lodash, {filename: 'lodash.min.js'});
const call = new vm.Script('String(handler(JSON.parse(__arg)))', {filename: 'call.js'});

function run(s) {
  const ctx = vm.createContext({__arg: s.arg});
  moment.runInContext(ctx);
  lodash.runInContext(ctx);
  new vm.Script(s.script + ';', {filename: 'script'}).runInContext(ctx);
  return call.runInContext(ctx);
}

for (let line; (line = readLine()) !== null;) {
  const s = setup.scripts[Number(line)];
  let answer;
  try {
    const start = process.hrtime.bigint();
    run(s);
    answer = String(process.hrtime.bigint() - start);
  } catch (e) {
    answer = 'error ' + String(e).replace(/\n/g, ' ');
  }
  fs.writeSync(1, answer + '\n');
}
