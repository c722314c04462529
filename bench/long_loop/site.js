// The long loop's site and clock: serves each cycle's page (a stylesheet, an image and a script beside it,
// a few console lines) and, when a cycle's page is asked for, notes the time and the processor time the
// program has used so far (its process, every thread, from /proc). Writes one line per cycle to the
// samples file: cycle, wall ns, program CPU ticks.
//   node site.js PORT PID_FILE SAMPLES_FILE
'use strict';
const http = require('http');
const fs = require('fs');

const [port, pidFile, samplesFile] = process.argv.slice(2);
const samples = fs.openSync(samplesFile, 'w');
let pid = 0;

function programTicks() {
  if (!pid) {
    try {
      pid = parseInt(fs.readFileSync(pidFile, 'utf8'), 10) || 0;
    } catch (e) {
      return -1;
    }
  }
  try {
    // The fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]);
  } catch (e) {
    return -1;
  }
}

const page = (cycle) => `<!doctype html>
<html><head><meta charset="utf-8"><title>Cycle ${cycle}</title>
<link rel="stylesheet" href="/style.css?c=${cycle}"><script src="/page.js?c=${cycle}"></script></head>
<body><h1>Cycle ${cycle}</h1><p>One turn of a long loop of steps.</p><img src="/dot.svg?c=${cycle}" alt="dot">
<ul>${Array.from({ length: 20 }, (_, i) => `<li>Item ${i} of cycle ${cycle}</li>`).join('')}</ul>
<script>for (let i = 0; i < 5; i++) console.log('cycle ${cycle} line ' + i);</script>
</body></html>`;

const kinds = {
  '/style.css': ['text/css', 'body { font-family: sans-serif; } li { color: #333; }'],
  '/page.js': ['text/javascript', 'window.__cycleScript = true;'],
  '/dot.svg': ['image/svg+xml', '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><circle cx="4" cy="4" r="4"/></svg>'],
};

http
  .createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/cycle.html') {
      const cycle = parseInt(url.searchParams.get('c'), 10) || 0;
      fs.writeSync(samples, `${cycle} ${process.hrtime.bigint()} ${programTicks()}\n`);
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(page(cycle));
      return;
    }
    const kind = kinds[url.pathname];
    if (!kind) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': kind[0], 'Cache-Control': 'no-store' });
    res.end(kind[1]);
  })
  .listen(Number(port), '127.0.0.1');
