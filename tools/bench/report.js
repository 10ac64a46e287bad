// Turns Google Benchmark JSON files (one per program) into one Markdown report: the machine, then per
// program a table of each benchmark's median with its counters.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');

const dir = process.argv[2];
const files = fs.readdirSync(dir).filter((f) => f.endsWith('.json')).sort();
const cpu = os.cpus()[0] ? os.cpus()[0].model : 'unknown';
const lines = [];
lines.push(`Machine: ${os.cpus().length} cores (${cpu}), ${(os.totalmem() / 2 ** 30).toFixed(0)} GiB, ` +
  `${os.type()} ${os.release()}; ${new Date().toISOString().slice(0, 10)}.`);
const fmt = (v) => (Math.abs(v) >= 100 ? v.toFixed(0) : Math.abs(v) >= 1 ? v.toFixed(2) : v.toPrecision(3));
const skip = new Set(['name', 'run_name', 'run_type', 'repetitions', 'repetition_index', 'threads', 'iterations',
  'real_time', 'cpu_time', 'time_unit', 'family_index', 'per_family_instance_index', 'aggregate_name',
  'aggregate_unit', 'error_occurred', 'error_message', 'label']);
for (const f of files) {
  let data;
  try {
    // the benchmark library writes NaN and inf as bare words, which JSON does not have
    const text = fs.readFileSync(path.join(dir, f), 'utf8').replace(/:\s*-?(NaN|inf|Infinity)\b/g, ': null');
    data = JSON.parse(text);
  } catch (e) {
    lines.push('', `### ${path.basename(f, '.json')}`, '', `Results not readable: ${e.message}`);
    continue;
  }
  const rows = new Map();
  for (const b of data.benchmarks || []) {
    // the median when repetitions were run, else the single run
    if (b.run_type === 'aggregate' && b.aggregate_name !== 'median') continue;
    const key = b.run_name || b.name;
    if (b.run_type !== 'aggregate' && rows.has(key)) continue;
    rows.set(key, b);
  }
  lines.push('', `### ${path.basename(f, '.json')}`, '', '| benchmark | time | counters |', '| --- | --- | --- |');
  for (const [name, b] of rows) {
    const counters = Object.entries(b).filter(([k, v]) => !skip.has(k) && typeof v === 'number')
      .map(([k, v]) => `${k}=${fmt(v)}`).join(', ');
    const time = b.error_occurred ? `error: ${b.error_message}` : `${fmt(b.real_time)} ${b.time_unit}`;
    const shown = b.label ? `${name} (${b.label})` : name;
    lines.push(`| ${shown.replace(/\|/g, '/')} | ${time} | ${counters} |`);
  }
}
console.log(lines.join('\n'));
