// Turns Google Benchmark JSON files (one per program) into one Markdown report: the machine, the
// headline figures with their same-run baselines (headline.js), then per program a table of each
// benchmark's median with its counters.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const headline = require('./headline');

const dir = process.argv[2];
const files = fs.readdirSync(dir).filter((f) => f.endsWith('.json')).sort();
const cpu = os.cpus()[0] ? os.cpus()[0].model : 'unknown';
const fmt = (v) => (Math.abs(v) >= 100 ? v.toFixed(0) : Math.abs(v) >= 1 ? v.toFixed(2) : v.toPrecision(3));
const skip = new Set(['name', 'run_name', 'run_type', 'repetitions', 'repetition_index', 'threads', 'iterations',
  'real_time', 'cpu_time', 'time_unit', 'family_index', 'per_family_instance_index', 'aggregate_name',
  'aggregate_unit', 'error_occurred', 'error_message', 'label']);

// program -> Map(run name -> the median when repetitions were run, else the single run); or an error text
const programs = new Map();
for (const f of files) {
  const program = path.basename(f, '.json');
  let data;
  try {
    // the benchmark library writes NaN and inf as bare words, which JSON does not have
    const text = fs.readFileSync(path.join(dir, f), 'utf8').replace(/:\s*-?(NaN|inf|Infinity)\b/g, ': null');
    data = JSON.parse(text);
  } catch (e) {
    programs.set(program, `Results not readable: ${e.message}`);
    continue;
  }
  const rows = new Map();
  for (const b of data.benchmarks || []) {
    if (b.run_type === 'aggregate' && b.aggregate_name !== 'median') continue;
    const key = b.run_name || b.name;
    if (b.run_type !== 'aggregate' && rows.has(key)) continue;
    rows.set(key, b);
  }
  programs.set(program, rows);
}

// A side of a headline row: { value, text, lowerIsBetter } or null when the run is missing.
function measure([program, pattern, counter]) {
  const rows = programs.get(program);
  if (!(rows instanceof Map)) return null;
  for (const [name, b] of rows) {
    if (!pattern.test(name) || b.error_occurred) continue;
    if (counter === 'time') return { value: b.real_time, text: `${fmt(b.real_time)} ${b.time_unit}`, lowerIsBetter: true };
    const v = b[counter];
    if (typeof v !== 'number') return null;
    const lowerIsBetter = /_(ms|mb|MiB)(_per_[a-z]+)?$/.test(counter);
    const isRate = /(_per_s|_per_second|_rps)$/.test(counter);
    const text = !isRate ? fmt(v) : v >= 1000 ? `${(v / 1000).toFixed(2)}k/s` : `${fmt(v)}/s`;
    return { value: v, text, lowerIsBetter };
  }
  return null;
}

const lines = [];
lines.push(`Machine: ${os.cpus().length} cores (${cpu}), ${(os.totalmem() / 2 ** 30).toFixed(0)} GiB, ` +
  `${os.type()} ${os.release()}; ${new Date().toISOString().slice(0, 10)}.`);
lines.push('', '### Headline figures', '', '| what | figure | baseline in the same run | speed against the baseline |',
  '| --- | --- | --- | --- |');
for (const h of headline) {
  const fig = measure(h.figure);
  const base = h.baseline ? measure(h.baseline) : null;
  let rel = '';
  if (fig && base && fig.value > 0 && base.value > 0) {
    rel = `${(fig.lowerIsBetter ? base.value / fig.value : fig.value / base.value).toFixed(2)}×`;
  }
  const baseText = h.baseline ? `${base ? base.text : 'not measured'} (${h.baselineIs})` : '';
  lines.push(`| ${h.what} | ${fig ? fig.text : 'not measured'} | ${baseText} | ${rel} |`);
}

for (const [program, rows] of programs) {
  lines.push('', `### ${program}`, '');
  if (!(rows instanceof Map)) {
    lines.push(rows);
    continue;
  }
  lines.push('| benchmark | time | counters |', '| --- | --- | --- |');
  for (const [name, b] of rows) {
    const counters = Object.entries(b).filter(([k, v]) => !skip.has(k) && typeof v === 'number')
      .map(([k, v]) => `${k}=${fmt(v)}`).join(', ');
    const time = b.error_occurred ? `error: ${b.error_message}` : `${fmt(b.real_time)} ${b.time_unit}`;
    const shown = b.label ? `${name} (${b.label})` : name;
    lines.push(`| ${shown.replace(/\|/g, '/')} | ${time} | ${counters} |`);
  }
}
console.log(lines.join('\n'));
