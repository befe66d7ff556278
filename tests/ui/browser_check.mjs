// Loads /ui/ in headless Chromium, asks about one server through the form and
// checks what a person would see. Prints one JSON report; exits 1 on any
// failed check.
//   node browser_check.mjs <page url> <edition> <address> <output dir>
import { chromium } from 'playwright-core';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

const [pageUrl, edition, address, outDir] = process.argv.slice(2);
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

mkdirSync(outDir, { recursive: true });
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  // The machine's network is closed: nothing may reach out on its own.
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
  timeout: 60000,
});
let report = {};
try {
  const page = await browser.newPage();
  const consoleErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  let dialogs = 0;
  page.on('dialog', (d) => { dialogs++; d.dismiss(); });

  await page.goto(pageUrl, { waitUntil: 'load', timeout: 30000 });
  await page.selectOption('#type', edition);
  await page.fill('#addr', address);
  await page.click('#submit');
  await page.waitForSelector('#answer:not([hidden])', { timeout: 30000 });
  await page.waitForFunction(() => !document.getElementById('submit').disabled, null, { timeout: 30000 });
  await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { timeout: 10000 });

  report = await page.evaluate(() => {
    const motd = document.querySelector('.server .motd');
    const spans = motd ? [...motd.querySelectorAll('span')].map((s) => ({
      text: s.textContent, classes: [...s.classList], color: getComputedStyle(s).color,
      weight: getComputedStyle(s).fontWeight })) : [];
    const img = document.querySelector('.server img');
    const answer = JSON.parse(document.getElementById('raw').textContent);
    return {
      state: document.getElementById('state').textContent,
      motdText: motd ? motd.textContent : null,
      motdElements: motd ? [...motd.querySelectorAll('*')].map((e) => e.tagName) : [],
      spans,
      icon: img ? { complete: img.complete, width: img.naturalWidth, src: img.getAttribute('src') } : null,
      facts: document.querySelector('.server .facts')?.textContent ?? '',
      players: document.querySelector('.server .players')?.textContent ?? '',
      rows: document.querySelectorAll('#queries tbody tr').length,
      errors: [...document.querySelectorAll('#errors li')].map((li) => li.textContent),
      dns: document.getElementById('dns').textContent,
      answer,
    };
  });
  // The raw JSON is one click away.
  check(!(await page.isVisible('#raw')), 'raw JSON shown before it was asked for');
  await page.click('#raw-box summary');
  check(await page.isVisible('#raw'), 'raw JSON hidden after a click');

  await page.screenshot({ path: join(outDir, 'ui.png'), fullPage: true });
  report.consoleErrors = consoleErrors;
  report.dialogs = dialogs;

  const a = report.answer;
  const main = a.queries[0];
  check(main.success === true, 'the main query did not succeed');
  check(report.rows === a.queries.length, 'one table row per query');
  check(JSON.stringify(report.errors) === JSON.stringify(a.errors || []), 'the errors as the answer lists them');
  check(report.dns.includes(a.classification), 'the classification shown');
  check(report.facts.includes(`${main.players_online} / ${main.players_max}`), 'players shown');
  check(report.facts.includes(main.version_name), 'version shown');
  check(report.facts.includes(`${main.latency_ms} ms`), 'latency shown');
  check(report.motdText === main.motd_plain, 'MOTD text is the plain text');
  check(report.motdElements.every((t) => t === 'SPAN'), 'only spans inside the MOTD');
  check(report.icon && report.icon.complete && report.icon.width > 0, 'icon loaded');
  check(report.consoleErrors.length === 0, 'no console errors (CSP included)');
  check(dialogs === 0, 'no script from the MOTD ran');
} catch (e) {
  failures.push(String(e && e.stack || e));
} finally {
  await browser.close();
}
report.failures = failures;
process.stdout.write(JSON.stringify(report) + '\n');
process.exit(failures.length ? 1 : 0);
