// The official OpenAI SDK inside headless Chromium (Debian's package, driven
// by playwright-core) against tavrin and the fake Space. The page comes from
// a server of its own on another port, so every call is cross-origin: the
// browser preflights each one (the SDK sends x-stainless-* headers) and lets
// the page read an answer only when tavrin's CORS headers allow it.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { launchChromium } from './chromium.mjs';
import { startGateway } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const kTestLimit = { timeout: 30000 };
const kModel = 'Qwen/Qwen3.8-Flash-Next';

// Serves the page and the SDK's ES modules straight from node_modules/openai
// (its browser entry needs no bundler).
function startPageServer() {
  const sdkRoot = path.join(here, 'node_modules', 'openai');
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><meta charset="utf-8"><title>tavrin in a browser</title>');
      return;
    }
    const file = path.resolve(sdkRoot, '.' + decodeURIComponent(url.pathname.replace(/^\/openai/, '')));
    if (!url.pathname.startsWith('/openai/') || !file.startsWith(sdkRoot + path.sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = readFileSync(file);
      res.writeHead(200, { 'Content-Type': 'text/javascript; charset=utf-8' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

let gw, pageServer, browser, page;
const pageErrors = [];

before(async () => {
  gw = await startGateway({ tavrinArgs: ['-access-log'] });
  pageServer = await startPageServer();
  browser = await launchChromium();
  page = browser.context.pages()[0] ?? await browser.context.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(`http://127.0.0.1:${pageServer.address().port}/`);
}, { timeout: 90000 });

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (pageServer ? pageServer.close(resolve) : resolve()));
  await gw?.stop();
});

// Runs fn(client, arg) in the page with an SDK client for tavrin; what it
// returns must be plain data. An error comes back as {error: {...}}.
async function inBrowser(fn, arg) {
  return page.evaluate(async ({ source, baseURL, arg }) => {
    const { default: OpenAI } = await import('/openai/index.mjs');
    const client = new OpenAI({ baseURL, apiKey: 'sk-dummy', dangerouslyAllowBrowser: true, maxRetries: 0, timeout: 15000 });
    try {
      // eslint-disable-next-line no-eval
      return await (0, eval)(`(${source})`)(client, arg);
    } catch (e) {
      return { error: { name: e.constructor.name, status: e.status, message: e.message, requestID: e.requestID } };
    }
  }, { source: fn.toString(), baseURL: gw.baseURL, arg });
}

const hello = [{ role: 'user', content: 'Say hello' }];

// tavrin writes a request's access line once the answer is out, and its
// standard error reaches this process on its own path: wait for the line.
async function accessLogMatches(pattern, ms = 5000) {
  for (const until = Date.now() + ms; Date.now() < until;) {
    if (pattern.test(gw.tavrinLog())) return true;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return false;
}

test('a whole answer, with the request id readable by the page', kTestLimit, async () => {
  await gw.script({ pieces: ['Hello', ' from the browser'] });
  const got = await inBrowser(async (client, messages) => {
    const { data, request_id: requestID } = await client.chat.completions
      .create({ model: 'qwen', messages }).withResponse();
    return { content: data.choices[0].message.content, model: data.model, requestID };
  }, hello);
  assert.equal(got.error, undefined, JSON.stringify(got.error));
  assert.equal(got.content, 'Hello from the browser');
  assert.equal(got.model, kModel);
  assert.match(got.requestID ?? '', /^[0-9a-f-]{36}$/);

  // The browser asked first, naming the SDK's own headers, and tavrin's access
  // log shows both the preflight and the call under the id the page read.
  const preflight = /access request_id=\S+ method=OPTIONS path=\/v1\/chat\/completions status=204 /;
  const call = new RegExp(`access request_id=${got.requestID} method=POST path=/v1/chat/completions status=200 .* stream=false\n`);
  assert.ok(await accessLogMatches(preflight), gw.tavrinLog());
  assert.ok(await accessLogMatches(call), gw.tavrinLog());
  assert.equal(pageErrors.length, 0, pageErrors.join('\n'));
});

test('a streamed answer read in the page', kTestLimit, async () => {
  await gw.script({ pieces: ['Hel', 'lo, ', 'wörld 🌍'] });
  const got = await inBrowser(async (client, messages) => {
    const stream = await client.chat.completions.create({ model: 'qwen', messages, stream: true });
    const parts = [];
    let finish = null;
    for await (const chunk of stream) {
      parts.push(chunk.choices[0].delta.content ?? '');
      finish = chunk.choices[0].finish_reason ?? finish;
    }
    return { text: parts.join(''), finish, chunks: parts.length };
  }, hello);
  assert.equal(got.error, undefined, JSON.stringify(got.error));
  assert.equal(got.text, 'Hello, wörld 🌍');
  assert.equal(got.finish, 'stop');
  assert.ok(got.chunks >= 3);
  assert.ok(await accessLogMatches(/method=POST path=\/v1\/chat\/completions status=200 .* stream=true\n/), gw.tavrinLog());
});

test('models.list and models.retrieve, a listed id and an unknown one', kTestLimit, async () => {
  const got = await inBrowser(async (client, model) => {
    const ids = [];
    for await (const m of client.models.list()) ids.push(m.id);
    const item = await client.models.retrieve(model);
    let missing = null;
    try {
      await client.models.retrieve('gpt-4o');
    } catch (e) {
      missing = { name: e.constructor.name, status: e.status, code: e.code, requestID: e.requestID };
    }
    return { ids, item: { id: item.id, object: item.object }, missing };
  }, kModel);
  assert.equal(got.error, undefined, JSON.stringify(got.error));
  assert.equal(got.ids[0], kModel);
  assert.deepEqual(got.item, { id: kModel, object: 'model' });
  assert.equal(got.missing?.name, 'NotFoundError');
  assert.equal(got.missing.status, 404);
  assert.equal(got.missing.code, 'model_not_found');
  assert.match(got.missing.requestID ?? '', /^[0-9a-f-]{36}$/);
});

test('an error answer reaches the page as the SDK error, not a connection error', kTestLimit, async () => {
  const got = await inBrowser(async (client, messages) =>
    client.chat.completions.create({ model: 'qwen', messages, n: 2 }), hello);
  assert.equal(got.error?.name, 'BadRequestError', JSON.stringify(got));
  assert.equal(got.error.status, 400);
  assert.match(got.error.message, /only one choice is supported/);
  assert.match(got.error.requestID ?? '', /^[0-9a-f-]{36}$/);
});
