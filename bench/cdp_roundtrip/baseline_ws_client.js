// Baseline for cdp_roundtrip_bench: the same DevTools round trips through Node's `ws` package. One
// process serves the whole measurement; the bench drives it over descriptor 3, one line per step, so
// that its samples are taken between the program's own, under the same load:
//   "connect <browser ws url>"  opens the connection and a page session of its own  -> "ok"
//   "version" | "evaluate" | "evaljs"  one timed round trip                            -> microseconds
//   "quit"
// "evaluate" sends what the raw round trips send; "evaljs" what the program's EvalJS sends.
// Usage: node baseline_ws_client.js   (descriptor 3: the bench's end of a socket pair)
'use strict';
const net = require('net');
const readline = require('readline');
const WebSocket = require('ws');

const control = new net.Socket({ fd: 3, readable: true, writable: true });
let ws = null;
let session = null;
let target = null;
let nextId = 1;
const waiters = new Map();

function call(method, params, sessionId) {
  const id = nextId++;
  const text = JSON.stringify(sessionId ? { id, sessionId, method, params } : { id, method, params });
  return new Promise((resolve) => {
    waiters.set(id, resolve);
    ws.send(text);
  });
}

async function timed(method, params, sessionId) {
  const start = process.hrtime.bigint();
  await call(method, params, sessionId);
  return Number(process.hrtime.bigint() - start) / 1000;
}

function connect(url) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(url, { perMessageDeflate: false });
    socket.on('message', (data) => {
      const msg = JSON.parse(data.toString('utf8'));
      if (msg.id !== undefined && waiters.has(msg.id)) {
        const resolveReply = waiters.get(msg.id);
        waiters.delete(msg.id);
        resolveReply(msg);
      }
    });
    socket.on('open', () => resolve(socket));
    socket.on('error', reject);
  });
}

async function step(line) {
  const [command, argument] = line.split(' ');
  switch (command) {
    case 'connect': {
      ws = await connect(argument);
      const created = await call('Target.createTarget', { url: 'about:blank' });
      target = created.result.targetId;
      const attached = await call('Target.attachToTarget', { targetId: target, flatten: true });
      session = attached.result.sessionId;
      return 'ok';
    }
    case 'version':
      return String(await timed('Browser.getVersion', {}));
    case 'evaluate':
      return String(await timed('Runtime.evaluate', { expression: '1+1', returnByValue: true }, session));
    case 'evaljs':
      return String(await timed('Runtime.evaluate',
        { expression: '1+1', awaitPromise: true, returnByValue: true, userGesture: true }, session));
    case 'close':
      await call('Target.closeTarget', { targetId: target });
      ws.close();
      ws = null;
      return 'ok';
    case 'quit':
      process.exit(0);
    default:
      throw new Error('unknown step ' + command);
  }
}

// Steps run one after another: the bench waits for each answer before it sends the next.
let queue = Promise.resolve();
readline.createInterface({ input: control }).on('line', (line) => {
  queue = queue.then(() => step(line)).then((answer) => control.write(answer + '\n'), (e) => {
    console.error('baseline: ' + e.message);
    process.exit(1);
  });
});
control.on('end', () => process.exit(0));
