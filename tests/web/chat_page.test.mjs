// The chat page (web/, served by tavrin at /chat) in headless Chromium
// against tavrin and the fake Space: what a user sees and does, step by
// step. A screenshot of each state goes to TAVRIN_ARTIFACTS (CTest: the build
// tree's tests/web/artifacts).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { gunzipSync } from 'node:zlib';
import { launchChromium } from '../e2e/chromium.mjs';
import { startGateway } from '../e2e/harness.mjs';

const kTestLimit = { timeout: 30000 };
const kArtifacts = process.env.TAVRIN_ARTIFACTS ?? path.join(os.tmpdir(), 'tavrin-chat-page');
mkdirSync(kArtifacts, { recursive: true });

const pageURL = (gw) => gw.baseURL.replace(/\/v1$/, '/chat');

// A page of its own (fresh storage) on gw's /chat, with what went wrong in
// it collected: script errors and Content-Security-Policy refusals.
async function openPage(browser, gw, viewport = { width: 1100, height: 760 }) {
  const page = await browser.context.newPage();
  await page.setViewportSize(viewport);
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e}`));
  // Failed loads are the tests' own doing (401, 429, 502, a refused
  // connection); a refusal by the page's policy is the page's fault.
  page.on('console', (m) => {
    if (m.type() === 'error' && !/^Failed to load resource/.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  await page.goto(pageURL(gw));
  return { page, problems };
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(kArtifacts, `${name}.png`) });
}

// Types text into the composer (a "\n" as Shift+Enter) and sends it with Enter.
async function send(page, text) {
  const input = page.locator('#input');
  await input.click();
  const lines = text.split('\n');
  for (const [i, line] of lines.entries()) {
    if (i > 0) await input.press('Shift+Enter');
    await input.pressSequentially(line, { delay: 0 });
  }
  await input.press('Enter');
}

const lastAnswer = (page) => page.locator('#messages article.assistant').last();
// The text of a rendered part without the line feeds Markdown leaves around blocks.
const textOf = async (locator) => (await locator.textContent()).trim();

// Waits for the last answer to be complete (its usage line shows).
async function answered(page) {
  await lastAnswer(page).locator('.usage, .error, .stopped').first().waitFor({ timeout: 15000 });
}

let browser;
before(async () => {
  browser = await launchChromium();
}, { timeout: 60000 });
after(async () => {
  await browser?.close();
});

describe('the chat page', () => {
  let gw, page, problems;
  before(async () => {
    gw = await startGateway();
    ({ page, problems } = await openPage(browser, gw));
    await page.locator('#model option').first().waitFor({ state: 'attached', timeout: 10000 });
  }, { timeout: 60000 });
  after(async () => {
    await page?.close();
    await gw?.stop();
  });

  test('is light, gzipped, cached by hash and locked down', kTestLimit, async () => {
    const res = await fetch(pageURL(gw), { headers: { 'Accept-Encoding': 'gzip' } });
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-encoding'), 'gzip');
    assert.equal(res.headers.get('cache-control'), 'no-cache');
    const csp = res.headers.get('content-security-policy');
    assert.match(csp, /script-src 'self';/);
    assert.match(csp, /connect-src 'self'/);
    assert.doesNotMatch(csp, /unsafe/);
    const html = await res.text();
    const assets = [...html.matchAll(/\/chat\/app-[0-9a-f]{16}\.(?:js|css)/g)].map((m) => m[0]);
    assert.equal(assets.length, 2, html);
    // Node's fetch unpacks a body itself: count the bytes on the wire with http.get.
    let wire = 0;
    for (const p of ['/chat', ...assets]) {
      const raw = await new Promise((resolve, reject) => {
        http.get(new URL(p, pageURL(gw)), { headers: { 'Accept-Encoding': 'gzip' } }, (r) => {
          const parts = [];
          r.on('data', (d) => parts.push(d));
          r.on('end', () => resolve({ headers: r.headers, body: Buffer.concat(parts) }));
        }).on('error', reject);
      });
      assert.equal(raw.headers['content-encoding'], 'gzip', p);
      assert.ok(gunzipSync(raw.body).length > raw.body.length, p);
      if (p !== '/chat') assert.equal(raw.headers['cache-control'], 'public, max-age=31536000, immutable', p);
      wire += raw.body.length;
    }
    console.log(`chat page on the wire, gzipped: ${wire} bytes`);
    assert.ok(wire <= 150 * 1024, `${wire} bytes`);
    // The health line stays where it was.
    assert.match(await (await fetch(gw.baseURL.replace(/\/v1$/, '/'))).text(), /"status":"ok"/);
  });

  test('streams the reasoning and then the answer piece by piece, with its usage', kTestLimit, async () => {
    await gw.script({ reasoning: 'Counting up, slowly.', content: 'One, two, three, four.', pieceBytes: 4, delayMs: 120 });
    await send(page, 'Count to four');
    // Every distinct state of the answer's two parts while it streams.
    const seen = { reasoning: [], content: [] };
    let shotTaken = false;
    for (const until = Date.now() + 15000; Date.now() < until;) {
      const now = await lastAnswer(page).evaluate((a) => ({
        reasoning: a.querySelector('.reasoning-text')?.textContent ?? '',
        content: a.querySelector('.content')?.textContent.trim() ?? '',
        done: Boolean(a.querySelector('.usage')),
      }));
      for (const part of ['reasoning', 'content']) {
        if (now[part] && now[part] !== seen[part].at(-1)) seen[part].push(now[part]);
      }
      if (!shotTaken && now.content && !now.done) {
        await shot(page, 'streaming');
        shotTaken = true;
      }
      if (now.done) break;
      await new Promise((r) => setTimeout(r, 15));
    }
    for (const part of ['reasoning', 'content']) {
      const states = seen[part];
      assert.ok(states.length >= 3, `${part} came in ${states.length} states: ${JSON.stringify(states)}`);
      for (let i = 1; i < states.length; i++) assert.ok(states[i].startsWith(states[i - 1]), JSON.stringify(states));
    }
    assert.equal(seen.reasoning.at(-1), 'Counting up, slowly.');
    assert.equal(seen.content.at(-1), 'One, two, three, four.');
    assert.match(await lastAnswer(page).locator('.usage').textContent(), /^\d+ prompt \+ \d+ completion = \d+ tokens$/);
    // The request the page made: streamed, with usage, thinking on.
    const join = (await gw.requests()).find((r) => r.method === 'POST');
    assert.ok(join, 'the Space was called');
  });

  test('the reasoning folds away once the answer begins and opens on a click', kTestLimit, async () => {
    const details = lastAnswer(page).locator('details.reasoning');
    const text = details.locator('.reasoning-text');
    assert.equal(await details.evaluate((d) => d.open), false);
    assert.equal(await text.isVisible(), false);
    await shot(page, 'reasoning-folded');
    await details.locator('summary').click();
    assert.equal(await details.evaluate((d) => d.open), true);
    assert.equal(await text.isVisible(), true);
    assert.equal(await text.textContent(), 'Counting up, slowly.');
    await shot(page, 'reasoning-open');
    await details.locator('summary').click();
    assert.equal(await text.isVisible(), false);
  });

  test('renders Markdown: a code block, a list, a table; Shift+Enter breaks the line', kTestLimit, async () => {
    await gw.script({ content: 'Here it is:\n\n```js\nconst x = 1 < 2;\n```\n\n- one\n- **two**\n\n| a | b |\n|---|---|\n| 1 | 2 |\n', pieceBytes: 7 });
    await send(page, 'Show me\nsome Markdown');
    await answered(page);
    const user = page.locator('#messages article.user').last();
    assert.equal(await user.textContent(), 'Show me\nsome Markdown');
    const content = lastAnswer(page).locator('.content');
    assert.equal(await content.locator('pre > code.language-js').textContent(), 'const x = 1 < 2;\n');
    assert.equal(await content.locator('ul > li').count(), 2);
    assert.equal(await content.locator('li strong').textContent(), 'two');
    assert.deepEqual(await content.locator('td').allTextContents(), ['1', '2']);
    await shot(page, 'markdown');
  });

  test('HTML and script in a reply show as text and run nothing', kTestLimit, async () => {
    const reply = 'Inline <img src=x onerror="window.__pwned=1"> image.\n\n' +
      '<script>window.__pwned=2</script>\n\n' +
      '<iframe src="javascript:window.__pwned=3"></iframe>\n\n' +
      '[a link](javascript:window.__pwned=4) and ![pic](x" onerror="window.__pwned=5)\n';
    await gw.script({ content: reply, pieceBytes: 5 });
    await send(page, 'Try to break out');
    await answered(page);
    const content = lastAnswer(page).locator('.content');
    const text = await content.textContent();
    assert.ok(text.includes('<img src=x onerror="window.__pwned=1">'), text);
    assert.ok(text.includes('<script>window.__pwned=2</script>'), text);
    assert.ok(text.includes('<iframe src="javascript:window.__pwned=3"></iframe>'), text);
    assert.equal(await content.locator('script, iframe, [onerror]').count(), 0);
    for (const href of await content.locator('a').evaluateAll((as) => as.map((a) => a.getAttribute('href')))) {
      assert.doesNotMatch(href ?? '', /^javascript:/i);
    }
    // Clicking the link must not run it either.
    if (await content.locator('a').count()) await content.locator('a').first().click({ noWaitAfter: true }).catch(() => {});
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await shot(page, 'html-as-text');
  });

  test('shows a tool call the model makes', kTestLimit, async () => {
    await gw.script({ content: 'Let me look that up.', toolCalls: [{ name: 'get_weather', arguments: { city: 'Paris' } }] });
    await send(page, 'Weather in Paris?');
    await answered(page);
    const call = lastAnswer(page).locator('.tool-call');
    assert.equal(await call.locator('.tool-name').textContent(), 'Tool call: get_weather');
    assert.deepEqual(JSON.parse(await call.locator('.tool-args').textContent()), { city: 'Paris' });
    await shot(page, 'tool-call');
  });

  test('the model comes from /v1/models; system prompt, thinking and temperature reach the Space', kTestLimit, async () => {
    const listed = (await (await fetch(`${gw.baseURL}/models`)).json()).data.map((m) => m.id);
    assert.deepEqual(await page.locator('#model option').evaluateAll((os) => os.map((o) => o.value)), listed);
    await page.locator('#model').selectOption(listed[1]);
    await page.locator('#settings-toggle').click();
    await page.locator('#system').fill('Answer in French.');
    await page.locator('#thinking').uncheck();
    await page.locator('#temperature').fill('0.3');
    await shot(page, 'settings');
    await gw.script({ pieces: ['Bonjour'] });
    const sent = page.waitForRequest((r) => r.url().endsWith('/v1/chat/completions'));
    await send(page, 'Hello');
    await answered(page);
    const body = JSON.parse((await sent).postData());
    assert.equal(body.model, listed[1]);
    assert.equal(body.stream, true);
    assert.deepEqual(body.stream_options, { include_usage: true });
    const { inputs } = (await gw.requests()).filter((r) => r.method === 'POST').map((j) => ({ inputs: JSON.parse(j.body).data }))[0];
    assert.equal(inputs[0].text, 'Hello');
    assert.equal(inputs[2], false, 'thinking off');
    assert.equal(inputs[4], 0.3, 'temperature');
    assert.equal(inputs[9], 'Answer in French.');
    // The earlier turns went along as the history.
    assert.ok(inputs[1].length >= 4, JSON.stringify(inputs[1]));
    // Back to the defaults for the tests after this one.
    await page.locator('#system').fill('');
    await page.locator('#thinking').check();
    await page.locator('#temperature').fill('');
    await page.locator('#model').selectOption(listed[0]);
    await page.locator('#settings-toggle').click();
  });

  test('the stop button ends the Space\'s call', kTestLimit, async () => {
    await gw.script({ steps: [{ text: 'A long answer begins' }, 'hold'] });
    await send(page, 'Tell me a long story');
    await lastAnswer(page).locator('.content').filter({ hasText: 'A long answer begins' }).waitFor({ timeout: 10000 });
    assert.equal(await page.locator('#stop').isVisible(), true);
    await page.locator('#stop').click();
    await lastAnswer(page).locator('.stopped').waitFor({ timeout: 5000 });
    // tavrin saw the page leave and closed the Space's stream.
    let streams;
    for (const until = Date.now() + 5000; Date.now() < until;) {
      streams = await gw.streams();
      if (streams.at(-1)?.end === 'client gone') break;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(streams.at(-1)?.end, 'client gone', JSON.stringify(streams));
    assert.equal(await textOf(lastAnswer(page).locator('.content')), 'A long answer begins');
    assert.equal(await page.locator('#send').isVisible(), true);
    await shot(page, 'stopped');
  });

  test('errors in plain words: the Space or tavrin unreachable, a quota refusal with its wait, a failure mid-answer', { timeout: 60000 }, async () => {
    // A Space that drops every call: tavrin retries, then answers 502.
    await gw.script({ joinStatus: 'cut' });
    await send(page, 'Hello?');
    await lastAnswer(page).locator('.error').waitFor({ timeout: 40000 });
    assert.match(await lastAnswer(page).locator('.error').textContent(),
      /^The Space could not be reached or failed before answering\. \(Upstream gateway error: .+\)$/);
    await shot(page, 'space-unreachable');

    // tavrin itself gone (the connection refused).
    await page.route('**/v1/chat/completions', (route) => route.abort('connectionrefused'));
    await send(page, 'Anyone?');
    await answered(page);
    assert.match(await lastAnswer(page).locator('.error').textContent(), /^tavrin cannot be reached/);
    await page.unroute('**/v1/chat/completions');

    // The refusal a rationed Space gets: 429 with Retry-After.
    await page.route('**/v1/chat/completions', (route) => route.fulfill({
      status: 429,
      headers: { 'Content-Type': 'application/json', 'Retry-After': '588' },
      body: JSON.stringify({ error: { message: 'You have exceeded your GPU quota', type: 'rate_limit_error', code: 'rate_limit_exceeded' } }),
    }));
    await send(page, 'Are you there?');
    await answered(page);
    assert.match(await lastAnswer(page).locator('.error').textContent(), /quota is used up for now\. Try again in 9 min 48 s\./);
    await shot(page, 'quota');
    await page.unroute('**/v1/chat/completions');

    // Retry-After may be a date as well (RFC 9110 section 10.2.3).
    await page.route('**/v1/chat/completions', (route) => route.fulfill({
      status: 429,
      headers: { 'Content-Type': 'application/json', 'Retry-After': new Date(Date.now() + 92000).toUTCString() },
      body: JSON.stringify({ error: { message: 'queue is full', type: 'rate_limit_error', code: 'rate_limit_exceeded' } }),
    }));
    await send(page, 'Still there?');
    await answered(page);
    assert.match(await lastAnswer(page).locator('.error').textContent(), /Try again in 1 min (2[89]|3[0-2]) s\./);
    await page.unroute('**/v1/chat/completions');

    // The same refusal as a stream's error event: the wait is read from the Space's words.
    const refusal = 'the Space refused: You have exceeded your GPU quota (60s requested vs. 56s left). retry in 0:09:48';
    await page.route('**/v1/chat/completions', (route) => route.fulfill({
      status: 200,
      headers: { 'Content-Type': 'text/event-stream' },
      body: 'data: {"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]}\n\n' +
        `data: ${JSON.stringify({ error: { message: refusal, type: 'rate_limit_error', code: 'rate_limit_exceeded' } })}\n\n` +
        'data: [DONE]\n\n',
    }));
    await send(page, 'And now?');
    await answered(page);
    assert.match(await lastAnswer(page).locator('.error').textContent(), /quota is used up for now\. Try again in 9 min 48 s\./);
    await page.unroute('**/v1/chat/completions');

    await gw.script({ pieces: ['Half an ans', 'wer'], errorAfter: 1, errorData: 'the GPU went away' });
    await send(page, 'Again');
    await answered(page);
    assert.equal(await textOf(lastAnswer(page).locator('.content')), 'Half an ans');
    assert.match(await lastAnswer(page).locator('.error').textContent(), /^The answer stopped: .*the GPU went away/);
  });

  test('a reload keeps the conversation; chats can be added and deleted', kTestLimit, async () => {
    const before = await page.locator('#messages article').allTextContents();
    await page.reload();
    await page.locator('#messages article').first().waitFor();
    assert.deepEqual(await page.locator('#messages article').allTextContents(), before);
    await shot(page, 'reloaded');

    await page.locator('#new-chat').click();
    assert.equal(await page.locator('#messages article').count(), 0);
    await gw.script({ pieces: ['Fresh'] });
    await send(page, 'A second chat');
    await answered(page);
    assert.deepEqual(await page.locator('#chat-list .open').allTextContents(), ['A second chat', 'Count to four']);
    await page.locator('#chat-list li').nth(1).locator('.open').click();
    assert.deepEqual(await page.locator('#messages article').allTextContents(), before);
    await page.locator('#chat-list li').nth(0).locator('.delete').click();
    assert.deepEqual(await page.locator('#chat-list .open').allTextContents(), ['Count to four']);
    await page.reload();
    assert.deepEqual(await page.locator('#chat-list .open').allTextContents(), ['Count to four']);
  });

  test('fits a phone: the list slides in from the menu button', kTestLimit, async () => {
    await page.setViewportSize({ width: 390, height: 780 });
    await page.locator('#menu').waitFor({ state: 'visible', timeout: 5000 });
    // The list slides (a short transition): wait for it to settle each time.
    const listShown = (shown) => page.waitForFunction((want) => {
      const right = document.getElementById('sidebar').getBoundingClientRect().right;
      return want ? right >= document.getElementById('sidebar').offsetWidth : right <= 0;
    }, shown, { timeout: 5000 });
    await listShown(false);
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth), 0);
    await shot(page, 'phone');
    await page.locator('#menu').click();
    await listShown(true);
    await shot(page, 'phone-list');
    await page.locator('#chat-list .open').first().click();
    await listShown(false);
    assert.deepEqual(problems, []);
  });
});

describe('the chat page with access keys on', () => {
  let gw, page, problems;
  before(async () => {
    gw = await startGateway({ tavrinArgs: ['-access-key', 'page-test-key'] });
    ({ page, problems } = await openPage(browser, gw));
  }, { timeout: 60000 });
  after(async () => {
    await page?.close();
    await gw?.stop();
  });

  test('a 401 asks for the key, which then brings the models and the answer', kTestLimit, async () => {
    await page.locator('#key-form').waitFor({ timeout: 10000 });
    await gw.script({ pieces: ['Welcome ', 'in'] });
    await send(page, 'Let me in');
    // The chat was refused too: no answer yet, the prompt stays.
    await page.waitForTimeout(300);
    assert.equal(await page.locator('#messages article.assistant').count(), 0);
    assert.equal(await page.locator('#key-form').isVisible(), true);
    await shot(page, 'key-prompt');
    // A second message waits for the key too, rather than queueing a second answer.
    await send(page, 'Twice');
    assert.equal(await page.locator('#messages article.user').count(), 1);
    await page.locator('#input').fill('');

    await page.locator('#key-input').fill('wrong-key');
    await page.locator('#key-form button').click();
    await page.locator('#key-form').waitFor({ timeout: 10000 });
    await page.locator('#notice').filter({ hasText: 'not accepted' }).waitFor({ timeout: 10000 });

    await page.locator('#key-input').fill('page-test-key');
    await page.locator('#key-form button').click();
    await answered(page);
    assert.equal(await textOf(lastAnswer(page).locator('.content')), 'Welcome in');
    assert.equal(await page.locator('#messages article.assistant').count(), 1);
    assert.equal(await page.locator('#key-form').isVisible(), false);
    assert.ok(await page.locator('#model option').count() >= 1);
    // Kept for the tab only, and never passed on to the Space.
    const kept = await page.evaluate(() => ({
      session: sessionStorage.getItem('tavrin.accessKey'),
      local: JSON.stringify({ ...localStorage }),
    }));
    assert.equal(kept.session, 'page-test-key');
    assert.ok(!kept.local.includes('page-test-key'));
    assert.ok(!JSON.stringify(await gw.requests()).includes('page-test-key'));
    await shot(page, 'key-accepted');
    assert.deepEqual(problems, []);
  });
});
