// The main job's baseline: the same command script run with puppeteer-core against the same Chromium.
//   node puppeteer_main_job.js <puppeteer-core folder> <job folder> <chromium>
// The job folder holds what the program's folder holds: cmd.txt, token.txt, config.ini ([Browser]
// LoadEndJS, Timeout, ShowBrowserWindow) and include/. The work is the program's: launch (headless, on a
// pipe, a profile kept in the folder), the first page with a binding and a script for every new document,
// then the script's steps in order (a URL step waits for the page's load, then the load-end work runs: the
// two console lines, window.__GV from the tokens, LoadEndJS with its tags expanded, the page's text to
// output/text.txt and the page's requests to output/network.tsv; sleep; include; a JavaScript line), and
// the browser's close. Every console message is written to log/console.txt as it comes, as the program
// keeps each in its console box. Exits 0 when every step ran and both files were written.
'use strict';

const fs = require('fs');
const path = require('path');

const [puppeteerDir, jobDir, chromium] = process.argv.slice(2);
if (!puppeteerDir || !jobDir || !chromium) {
  console.error('usage: node puppeteer_main_job.js <puppeteer-core folder> <job folder> <chromium>');
  process.exit(2);
}
const puppeteer = require(puppeteerDir);

function readLines(file) {
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split(/\r?\n/) : [];
}

// [section] key=value, as config.ini holds them.
function readIni(file) {
  const ini = {};
  let section = '';
  for (const raw of readLines(file)) {
    const line = raw.trim();
    const head = /^\[(.*)\]$/.exec(line);
    if (head) {
      section = head[1];
    } else if (line.includes('=')) {
      const at = line.indexOf('=');
      ini[`${section}.${line.slice(0, at).trim()}`] = line.slice(at + 1).trim();
    }
  }
  return ini;
}

const tokens = new Map();
for (const line of readLines(path.join(jobDir, 'token.txt'))) {
  const at = line.indexOf('=');
  if (at > 0) tokens.set(line.slice(0, at), line.slice(at + 1));
}
const expandTags = (text) => text.replace(/<#([^<>]+)>/g, (tag, name) => (tokens.has(name) ? tokens.get(name) : tag));

// The script's steps: URLs, sleep <ms>, include <file>, and JavaScript lines; blank lines and # comments skipped.
const steps = [];
for (const raw of readLines(path.join(jobDir, 'cmd.txt'))) {
  const line = raw.trim();
  if (!line || line.startsWith('#')) continue;
  const [first, ...rest] = line.split(/\s+/);
  if (/^https?:\/\//i.test(line)) steps.push({ kind: 'url', text: line });
  else if (/^sleep$/i.test(first)) steps.push({ kind: 'sleep', ms: parseInt(rest.join(' '), 10) || 0 });
  else if (/^include$/i.test(first)) steps.push({ kind: 'include', name: rest.join(' ') });
  else steps.push({ kind: 'js', text: line });
}

const ini = readIni(path.join(jobDir, 'config.ini'));
const loadEndJS = ini['Browser.LoadEndJS'] || '';
const stepTimeout = parseInt(ini['Browser.Timeout'] || '0', 10) || 0;
const includeScript = (name) => expandTags(fs.readFileSync(path.join(jobDir, 'include', name), 'utf8'));
const outputDir = path.join(jobDir, 'output');

// Written beside the target and renamed over it once whole, as the program writes its output files.
function replaceFile(file, data) {
  const temp = `${file}.tmp`;
  fs.writeFileSync(temp, data);
  fs.renameSync(temp, file);
}

const beforeScript = "console.log('[OnLoad start] typeof window.external =', typeof window.external);";
const afterScript = "console.log('[After LoadEnd] typeof window.external =', typeof window.external);";
const globalVarsScript = () => {
  let script = 'window.__GV = window.__GV || {};\n';
  for (const [name, value] of tokens) script += `window.__GV[${JSON.stringify(name)}] = ${JSON.stringify(value)};\n`;
  return script;
};

// The page's requests as the program's grid lists them: one row per request, its last state.
const requests = new Map();
function networkRows() {
  const rows = ['No\tState\tMethod\tStatus\tType\tDomain\tURL\tMIME\tIP\tSize'];
  let n = 0;
  for (const r of requests.values()) {
    n += 1;
    rows.push([n, r.state, r.method, r.status || '', r.type, r.host, r.url, r.mime, r.ip, r.size || ''].join('\t'));
  }
  return `\ufeff${rows.map((row) => row.replace(/[\r\n]/g, ' ')).join('\r\n')}\r\n`;
}

fs.mkdirSync(path.join(jobDir, 'log'), { recursive: true });
const consoleLog = fs.createWriteStream(path.join(jobDir, 'log', 'console.txt'));

(async () => {
  const root = process.getuid && process.getuid() === 0;
  const browser = await puppeteer.launch({
    executablePath: chromium,
    pipe: true,
    headless: ini['Browser.ShowBrowserWindow'] === '0',
    userDataDir: path.join(jobDir, 'profile'),
    args: [
      ...(root ? ['--no-sandbox'] : []),
      '--disable-backgrounding-occluded-windows',
      '--disable-renderer-backgrounding',
    ],
  });
  try {
    const [page] = await browser.pages();
    if (stepTimeout > 0) page.setDefaultTimeout(stepTimeout);
    // The bridge: a binding and a script for every new document, before the first navigation.
    await page.exposeFunction('nativeHost', () => {});
    await page.evaluateOnNewDocument(() => {
      window.external = window.external || {};
      window.external.postMessage = (text) => window.nativeHost(String(text));
    });
    page.on('console', (message) => consoleLog.write(`[console/log] ${message.type()} ${message.text()}\n`));
    page.on('request', (request) => {
      const url = new URL(request.url());
      requests.set(request, {
        state: 'Request',
        method: request.method(),
        type: request.resourceType(),
        host: url.host,
        url: request.url(),
        mime: '',
        ip: '',
      });
    });
    page.on('response', (response) => {
      const r = requests.get(response.request());
      if (!r) return;
      r.state = 'Response';
      r.status = response.status();
      r.mime = (response.headers()['content-type'] || '').split(';')[0];
      r.ip = (response.remoteAddress() && response.remoteAddress().ip) || '';
    });
    page.on('requestfinished', (request) => {
      const r = requests.get(request);
      if (r) r.state = 'Finished';
    });
    page.on('requestfailed', (request) => {
      const r = requests.get(request);
      if (r) r.state = `Failed: ${(request.failure() && request.failure().errorText) || ''}`;
    });

    for (const step of steps) {
      if (step.kind === 'url') {
        const url = expandTags(step.text);
        requests.clear();
        await page.setCacheEnabled(false);
        await page.goto(url, { waitUntil: 'load' });
        await page.evaluate(beforeScript);
        await page.evaluate(globalVarsScript());
        if (loadEndJS) await page.evaluate(includeScript(loadEndJS));
        await page.evaluate(afterScript);
        const text = await page.evaluate(() => (document.body ? String(document.body.innerText || '') : ''));
        fs.mkdirSync(outputDir, { recursive: true });
        replaceFile(path.join(outputDir, 'text.txt'), text.replace(/\r\n|\r|\n/g, '\r\n'));
        replaceFile(path.join(outputDir, 'network.tsv'), networkRows());
      } else if (step.kind === 'sleep') {
        await new Promise((resolve) => setTimeout(resolve, step.ms));
      } else if (step.kind === 'include') {
        await page.evaluate(includeScript(step.name));
      } else {
        await page.evaluate(expandTags(step.text));
      }
    }
  } finally {
    await browser.close();
    await new Promise((resolve, reject) => consoleLog.end((error) => (error ? reject(error) : resolve())));
  }
})().catch((error) => {
  console.error(`puppeteer_main_job: ${error.stack || error}`);
  process.exit(1);
});
