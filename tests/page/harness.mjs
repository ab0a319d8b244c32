// Shared set-up for the page tests: a loopback HTTP server for the page files
// (so the content security policy applies as in the launcher), headless
// Chromium, and the two ways of running the page: with the browser simulator
// (no host bridge) or with a fake host bridge that records commands.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const pageDir = path.resolve(here, '../../launcher/page');
export const artifactsDir = path.join(here, 'artifacts');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
};

// A cover image name as the news cache would produce it.
export const CACHE_IMAGE = `cache/news/${'ab'.repeat(32)}.png`;

export async function startServer() {
  const server = http.createServer((req, res) => {
    let name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    if (name === 'favicon.ico') { // asked for by the browser itself, not by the page
      res.writeHead(204);
      res.end();
      return;
    }
    if (name === CACHE_IMAGE) name = 'assets/kel_mark.png';
    const file = path.join(pageDir, name);
    if (!file.startsWith(pageDir + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8' });
      res.end('nao encontrado');
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' });
    res.end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/index.html`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.KEL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--font-render-hinting=none',
    ],
  });
}

// Opens the page in a fresh context. `host` installs the fake bridge (native
// mode); `mac` also sets the macOS marker and `phaseTexts` the host's phase
// texts; `clock` takes over the page's timers.
// One page server and one browser for a test file, started before its first test
// and closed after its last: `const env = useBrowser();` then env.server, env.browser.
export function useBrowser() {
  const env = {};
  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

export async function openPage(browser, baseUrl,
  { host = false, mac = false, phaseTexts, clock = true, hash = '', reducedMotion = 'reduce' } = {}) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 660 }, reducedMotion });
  // Only a hang reaches this, also on a machine far busier than it has cores.
  context.setDefaultTimeout(120000);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(msg.text()); });
  page.errors = errors;
  if (host) {
    await page.addInitScript(({ isMac, texts }) => {
      window.__sent = [];
      window.ipc = { postMessage: (text) => window.__sent.push(JSON.parse(text)) };
      window.kelLauncherVersion = '1.0.0';
      if (isMac) window.kelNativeMac = true;
      if (texts !== undefined) window.kelPhaseTexts = texts;
    }, { isMac: mac, texts: phaseTexts });
  }
  if (clock) {
    // Paused: page timers fire only when a test moves the clock on. The clock
    // runs from install to pause, so it starts an hour early: a loaded machine
    // may take seconds in between, and pausing in the past fails.
    await page.clock.install({ time: new Date('2026-10-20T11:00:01Z') });
    await page.clock.pauseAt(new Date('2026-10-20T12:00:01Z'));
  }
  await page.goto(baseUrl + hash);
  return page;
}

export const emit = (page, ...events) =>
  page.evaluate((evs) => { for (const ev of evs) window.kel.emit(ev); }, events);

// Commands the page posted to the fake host since the last call.
export const takeSent = (page) => page.evaluate(() => window.__sent.splice(0));

export async function screenshot(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactsDir, `${name}.png`) });
}

export const text = (page, selector) => page.locator(selector).textContent();
