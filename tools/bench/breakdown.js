// The instructions of one plain job by step, from a callgrind profile of bench_service.
// Usage: node tools/bench/breakdown.js CALLGRIND_OUT JOBS
// (scripts/job-breakdown.sh makes the profile and runs this.)
'use strict';
const { execFileSync } = require('child_process');

const [file, jobsText] = process.argv.slice(2);
const jobs = Number(jobsText);
if (!file || !(jobs > 0)) {
  console.error('usage: node tools/bench/breakdown.js CALLGRIND_OUT JOBS');
  process.exit(2);
}
const lines = execFileSync('callgrind_annotate', ['--inclusive=yes', '--tree=calling', file],
  { maxBuffer: 1 << 30 }).toString().split('\n');

// The callers whose direct callees make the steps, and the step of each callee.
const callers = [/service::flow::RunJob\(/, /service::flow::flowHandler\(/,
  /tabfill::bll::AddTableRecord\(/, /service::api::\(anonymous namespace\)::CurlClient::Do\(/];
const steps = [
  ['diagnostic lines and logging', /ShortDebugString|JobText|stderrline::|WriteJobLines|formatx::Sprintf|::Render\(|logger::/],
  ['envelope decode (headers, variables)', /DecodeObject/],
  ['variables encode', /json::Marshal\(|EncodeVariables|json::Get\(/],
  ['settings decode and resolution', /json::Unmarshal|ResolveSettings/],
  ['column map read and decode', /getTableSchemaColsNameMap|ColumnMapOf/],
  ['settings into the record description', /DecodeTabfillFlowSettings|RoundTrips/],
  ['record assembly (dates, relations)', /ShapeRecord|objectid/],
  ['token', /FindToken/],
  ['HTTP request', /::Send\(/],
  ['request body encode, answer decode', /Body::Encode|DecodeAnswer/],
  ['complete command', /CompleteJob/],
  ['documents freed', /json_value::destroy/],
];
const total = { name: 'whole job (RunJob)', ir: 0 };
const sums = new Map(steps.map(([name]) => [name, 0]));
for (let i = 0; i < lines.length; i++) {
  const l = lines[i];
  if (!l.includes('*  ') || !callers.some((re) => re.test(l))) continue;
  const own = Number(l.trim().split(' ')[0].replace(/,/g, ''));
  if (/service::flow::RunJob\(/.test(l)) total.ir = own;
  for (let j = i + 1; j < lines.length && lines[j].trim() !== ''; j++) {
    const c = lines[j];
    const at = c.indexOf('>');
    if (at < 0) continue;
    const callee = c.slice(at);
    // Callees that are themselves callers are split further down.
    if (callers.some((re) => re.test(callee)) || /Flow\(|_Function_handler|SaveExt|Post\(/.test(callee)) continue;
    const step = steps.find(([, re]) => re.test(callee));
    if (!step) continue;
    sums.set(step[0], sums.get(step[0]) + Number(c.trim().split(' ')[0].replace(/,/g, '')));
  }
}
const k = (ir) => (ir / jobs / 1000).toFixed(1);
console.log('| step | thousand instructions per job |');
console.log('| --- | ---: |');
let counted = 0;
for (const [name] of steps) {
  counted += sums.get(name);
  console.log(`| ${name} | ${k(sums.get(name))} |`);
}
console.log(`| the rest (context, handler set-up, copies) | ${k(total.ir - counted)} |`);
console.log(`| **${total.name}** | **${k(total.ir)}** |`);
