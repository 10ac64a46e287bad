// Where the CPU of the service's job threads goes, by library: reads `perf script -F comm,pid,ip,sym,dso`
// of a bench_service run and prints a table of the samples of the benchmark process, its main thread
// (job creation and set-up) left out. The stand-ins it starts are other processes and are left out too.
// Usage: node tools/bench/profile_split.js PERF_SCRIPT_TEXT SAMPLES_PER_SECOND JOBS
// (scripts/job-profile.sh records the profile and runs this.)
'use strict';
const fs = require('fs');

const [file, freqText, jobsText] = process.argv.slice(2);
const freq = Number(freqText);
const jobs = Number(jobsText);
if (!file || !(freq > 0) || !(jobs > 0)) {
  console.error('usage: node tools/bench/profile_split.js PERF_SCRIPT_TEXT SAMPLES_PER_SECOND JOBS');
  process.exit(2);
}

// First match wins.
const groups = [
  ['the kernel (network, wake-ups, system calls)', (dso) => dso === '[kernel.kallsyms]'],
  ['gRPC, with its Abseil and protobuf', (dso) => /\/lib(grpc|gpr|absl|protobuf|upb|address_sorting|re2|cares)/.test(dso)],
  ['libcurl', (dso) => /\/libcurl/.test(dso)],
  ['hiredis', (dso) => /\/libhiredis/.test(dso)],
  ['memory allocation (malloc, free, new, delete)',
    (dso, sym) => /\/lib(c|stdc\+\+)\.so/.test(dso) &&
      /^(malloc|_int_malloc|_int_free|cfree|free|calloc|__libc_calloc|realloc|_int_realloc|malloc_consolidate|unlink_chunk|tcache|operator new|operator delete)/.test(sym)],
  ['libc, the rest (copies, system call entries)', (dso) => /\/libc\.so/.test(dso)],
  ['the service and the benchmark (one binary)', (dso) => /\/bench_service$/.test(dso)],
  ['the rest (C++ runtime, loader, fmt, vdso)', () => true],
];

const counts = new Map(groups.map(([name]) => [name, 0]));
let main = null;
let total = 0;
for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
  // "  comm pid  ip sym (dso)"; comm may hold spaces, the pid is the first number after it.
  const m = line.match(/^\s*(.+?)\s+(\d+)\s+[0-9a-f]+\s+(.*)\((.*)\)\s*$/);
  if (!m) continue;
  const [, comm, pid, sym, dso] = m;
  if (main === null) {
    if (comm !== 'bench_service') continue;
    main = pid;
  }
  if (pid !== main || comm === 'bench_service') continue;
  const [name] = groups.find(([, match]) => match(dso.trim(), sym.trim()));
  counts.set(name, counts.get(name) + 1);
  total++;
}
if (total === 0) {
  console.error('no samples of the job threads of bench_service');
  process.exit(1);
}
const ms = (n) => ((n / freq) * 1000 / jobs).toFixed(3);
console.log('| where | share of the samples | CPU per job (ms) |');
console.log('| --- | ---: | ---: |');
for (const [name] of groups) {
  const n = counts.get(name);
  console.log(`| ${name} | ${((100 * n) / total).toFixed(1)}% | ${ms(n)} |`);
}
console.log(`| **all threads but the main one** | **100%** | **${ms(total)}** |`);
