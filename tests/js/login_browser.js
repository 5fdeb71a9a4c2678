// Plays the person at the browser in the sign-in tests: Debian's Chromium, headless,
// through devplane's pages, without downloading anything.
//
//   node login_browser.js sign-in|deny|approve URL [--stray]
//
// sign-in and deny answer the browser login's form, approve the remote sign-in's
// verification page; the key comes from $QUELT_DEVPLANE_KEY. With --stray, first
// pokes the CLI's callback port (taken from the URL's return_to) with a connection
// that sends nothing and with requests that are not the callback.
// Prints one JSON line: {"ok", "mode", "text" (the final page's text), "stray"}.
'use strict';

const http = require('http');
const net = require('net');
const { chromium } = require('playwright-core');

function get(port, path, method = 'GET') {
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, path, method, timeout: 10000 }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', (e) => resolve(String(e.code || e)));
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.end();
  });
}

// Requests the login must survive; the silent connection stays open until the end.
async function stray(url) {
  const returnTo = new URL(url).searchParams.get('return_to');
  const port = Number(new URL(returnTo).port);
  const silent = net.connect(port, '127.0.0.1');
  silent.on('error', () => {});
  await new Promise((resolve) => silent.once('connect', resolve));
  const statuses = [await get(port, '/favicon.ico'), await get(port, '/callback?token=x&refresh=y&account=z', 'POST')];
  return { silent, statuses };
}

async function main() {
  const [mode, url, ...flags] = process.argv.slice(2);
  const key = process.env.QUELT_DEVPLANE_KEY || '';
  const result = { ok: false, mode };
  let silent = null;
  if (flags.includes('--stray')) {
    const s = await stray(url);
    silent = s.silent;
    result.stray = s.statuses;
  }
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(30000);
    await page.goto(url);
    if (mode === 'sign-in') {
      await page.fill('#key', key);
      await page.click('#sign-in');
      await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/callback\?/);
    } else if (mode === 'deny') {
      await page.click('#deny');
      await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/callback\?error=/);
    } else if (mode === 'approve') {
      await page.fill('#key', key);
      await page.click('#approve');
      await page.waitForSelector('#message');
    } else {
      throw new Error(`unknown mode ${mode}`);
    }
    result.text = (await page.textContent('body')).trim();
    result.ok = true;
  } catch (e) {
    result.error = String(e && e.message ? e.message.split('\n')[0] : e);
  } finally {
    await browser.close();
    if (silent) silent.destroy();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
  process.exitCode = result.ok ? 0 : 1;
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ ok: false, error: String(e) }) + '\n');
  process.exitCode = 1;
});
