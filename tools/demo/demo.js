// Drives the local demo: seeds worksheet definitions and platform records, creates sample jobs in the
// gateway stand-in, waits for their outcome and prints what happened and what the API received.
// Usage: node demo.js STACK_ENV_FILE PROJECT
'use strict';
const fs = require('fs');
const { MongoClient } = require('mongodb');

const env = Object.fromEntries(
  fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.includes('='))
    .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
const project = process.argv[3];
const gateway = env.GATEWAY_CONTROL;
const api = `http://${env.API_ADDR}/__control`;

async function call(method, url, body) {
  const res = await fetch(url, { method, headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${url}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

async function seed() {
  const client = new MongoClient(env.MONGO_URI);
  await client.connect();
  const tables = client.db(project).collection('table');
  await tables.insertMany([
    { _id: 'orders', name: 'orders', title: 'Orders', schema: { properties: {
      p1: { type: 'string', key: 'day', format: 'date' },
      p2: { type: 'string', key: 'shipped', format: 'datetime' },
      p3: { type: 'object', key: 'customer', relate: { id: 'customers', fields: [{ key: 'name' }] } },
      p4: { type: 'array', key: 'owners', relateTo: 'User' },
      p5: { type: 'number', key: 'qty', dbType: 'int' } } } },
    { _id: 'customers', name: 'customers', title: 'Customers', schema: { properties: {} } },
  ]);
  await client.close();
  await call('PUT', `${api}/records`, { project, collection: 'core/systemVariable',
    record: { uid: 'discount', type: 'number', value: 0.1 } });
}

const order = { no: 'A-1001', when: '2021-03-04T08:09:10', qty: 3, price: 2.5,
  customer: { id: 'c1', name: 'ACME' }, owners: [{ id: 'u1', name: 'Li' }, { id: 'u2' }] };

const jobs = [
  { title: 'a date column', data: { day: '${order.when}', shipped: '2021-03-05', note: 'plain text' } },
  { title: 'relations to a worksheet and to users', data: { customer: '${order.customer}', owners: '${order.owners}' } },
  { title: 'templates', data: { qty: '${order.qty}', label: 'order {{order.no}} for ${order.customer.name}' } },
  { title: 'a moment.js expression', data: { due: "<js>moment(${order.when}).add(7, 'days').format('YYYY-MM-DD')</js>",
    total: '{#${order.qty} * ${order.price}#}' } },
  { title: 'a reference to a system variable', data: { discount: '${#$systemVariable.discount}' } },
  { title: 'a date that cannot be read (fails)', data: { day: 'yesterday' } },
];

async function main() {
  await seed();
  const created = [];
  for (const job of jobs) {
    const settings = { name: job.title, table: { id: 'orders', name: 'orders' }, data: job.data };
    const r = await call('POST', `${gateway}/jobs`, { type: 'tabfillTableRecord', bpmnProcessId: 'demo',
      elementId: 'addOrder', retries: 3, customHeaders: JSON.stringify({ config: JSON.stringify(settings) }),
      variables: JSON.stringify({ '#project': project, order }) });
    created.push({ ...job, key: r.keys[0] });
  }
  const deadline = Date.now() + 60000;
  let completions = [], failures = [];
  while (Date.now() < deadline) {
    completions = await call('GET', `${gateway}/completions?type=tabfillTableRecord`);
    failures = await call('GET', `${gateway}/failures?type=tabfillTableRecord`);
    const seen = new Set([...completions, ...failures].map((e) => String(e.key)));
    if (created.every((j) => seen.has(String(j.key)))) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  for (const job of created) {
    console.log(`\n== job ${job.key}: ${job.title}`);
    console.log(`   settings data: ${JSON.stringify(job.data)}`);
    const done = completions.find((e) => String(e.key) === String(job.key));
    const failed = failures.find((e) => String(e.key) === String(job.key));
    if (done) {
      console.log(`   completed; variable addOrder = ${JSON.stringify(JSON.parse(done.variables).addOrder)}`);
    } else if (failed) {
      console.log(`   failed: "${failed.errorMessage}" (retries left: ${failed.retries})`);
    } else {
      console.log('   no outcome within 60 seconds');
    }
  }
  const records = await call('GET', `${api}/records?project=${encodeURIComponent(project)}&collection=ext/ext/orders`);
  console.log(`\n== records the platform API received for worksheet "orders" (${records.length}):`);
  for (const r of records) console.log(`   ${JSON.stringify(r)}`);
}

main().catch((e) => { console.error(e); process.exit(1); });
