// Baseline for cdp_roundtrip_bench: the same DevTools round trips through Node's `ws` package.
// Usage: node baseline_ws_client.js <browser ws url> <n> <warm-up> <result file>
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const [url, nText, warmText, outFile] = process.argv.slice(2);
const n = Number(nText);
const warm = Number(warmText);

const ws = new WebSocket(url, { perMessageDeflate: false });
let nextId = 1;
const waiters = new Map();

ws.on('message', (data) => {
  const msg = JSON.parse(data.toString('utf8'));
  if (msg.id !== undefined && waiters.has(msg.id)) {
    const resolve = waiters.get(msg.id);
    waiters.delete(msg.id);
    resolve(msg);
  }
});

function call(method, params, sessionId) {
  const id = nextId++;
  const text = JSON.stringify(sessionId ? { id, sessionId, method, params } : { id, method, params });
  return new Promise((resolve) => {
    waiters.set(id, resolve);
    ws.send(text);
  });
}

async function timed(count, method, params, sessionId) {
  const samples = [];
  for (let i = 0; i < count; i++) {
    const start = process.hrtime.bigint();
    await call(method, params, sessionId);
    samples.push(Number(process.hrtime.bigint() - start) / 1000);
  }
  return samples;
}

ws.on('open', async () => {
  const created = await call('Target.createTarget', { url: 'about:blank' });
  const attached = await call('Target.attachToTarget', { targetId: created.result.targetId, flatten: true });
  const session = attached.result.sessionId;
  const evalParams = { expression: '1+1', returnByValue: true };
  await timed(warm, 'Browser.getVersion', {});
  await timed(warm, 'Runtime.evaluate', evalParams, session);
  const version = await timed(n, 'Browser.getVersion', {});
  const evaluate = await timed(n, 'Runtime.evaluate', evalParams, session);
  await call('Target.closeTarget', { targetId: created.result.targetId });
  fs.writeFileSync(outFile, JSON.stringify({ version, evaluate }));
  ws.close();
});
ws.on('error', (e) => {
  console.error('baseline: ' + e.message);
  process.exit(1);
});
