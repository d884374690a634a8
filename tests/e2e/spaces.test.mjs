// Living with real Spaces, through the official OpenAI Node SDK: a quota or
// full queue comes back as a RateLimitError with Retry-After, several Spaces
// take over from each other (failover, cooldown, recovery), and a Space whose
// API changed is caught by the check and shown on /readyz.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { OpenAI, collect, startGateway } from './harness.mjs';

const kTestLimit = { timeout: 60000 };
const hello = [{ role: 'user', content: 'Say hello' }];
// The three Spaces' -space-cooldown: long enough for a slow (sanitizer) build to
// look at what it set aside before it comes back.
const kCooldownMs = 8000;

let one;    // one Space
let three;  // three Spaces, a short cooldown and a check every second
before(async () => {
  one = await startGateway();
  three = await startGateway({ fallbacks: 2, tavrinArgs: ['-space-cooldown', String(kCooldownMs / 1000), '-api-check-interval', '1'] });
}, { timeout: 60000 });
after(async () => {
  await one?.stop();
  await three?.stop();
});

// The number of join requests each Space received since its last script.
async function joinCounts(gw) {
  return Promise.all(gw.spaces.map(async (s) => (await s.requests()).filter((r) => r.method === 'POST').length));
}

async function rateLimited(promise) {
  try {
    await promise;
  } catch (e) {
    assert.ok(e instanceof OpenAI.RateLimitError, `${e.constructor.name}: ${e.message}`);
    return e;
  }
  assert.fail('no error');
}

test('each refusal for now is a RateLimitError, with retry-after when the Space named a time', kTestLimit, async () => {
  const cases = [
    { script: { steps: [{ error: 'You have exceeded your GPU quota (60s requested vs. 56s left). retry in 0:09:48' }] },
      retryAfter: '588', says: 'exceeded your GPU quota' },
    { script: { steps: [{ error: 'ZeroGPU quota exceeded' }] }, retryAfter: null, says: 'ZeroGPU quota exceeded' },
    { script: { steps: [{ error: 'Queue is full' }] }, retryAfter: null, says: 'Queue is full' },
    { script: { joinStatus: 429, retryAfter: '120' }, retryAfter: '120', says: 'HTTP status 429' },
  ];
  for (const c of cases) {
    await one.script(c.script);
    const e = await rateLimited(one.client().chat.completions.create({ model: 'qwen', messages: hello }));
    assert.equal(e.status, 429);
    assert.equal(e.code, 'rate_limit_exceeded');
    assert.equal(e.headers.get('retry-after'), c.retryAfter, JSON.stringify(c.script));
    assert.match(e.message, new RegExp(c.says));
  }
  // A 503 is retried and stays a failure; a 404 is not retried at all.
  await one.script({ joinStatus: 404 });
  await assert.rejects(one.client().chat.completions.create({ model: 'qwen', messages: hello }),
    (e) => e.status === 502 && /request failed without retry: HTTP status 404/.test(e.message));
  assert.deepEqual(await joinCounts(one), [1]);
});

test('a streamed refusal ends the stream with a rate_limit_exceeded error', kTestLimit, async () => {
  await one.script({ steps: [{ error: 'ZeroGPU quota exceeded' }] });
  const stream = await one.client().chat.completions.create({ model: 'qwen', messages: hello, stream: true });
  await assert.rejects(collect(stream), (e) => e instanceof OpenAI.APIError && e.code === 'rate_limit_exceeded' &&
    /ZeroGPU quota exceeded/.test(e.message));
});

test('a refusing Space hands the chat to the next, is set aside for the cooldown and comes back', kTestLimit, async () => {
  const [first, second, third] = three.spaces;
  await first.script({ steps: [{ error: 'ZeroGPU quota exceeded' }] });
  await second.script({ pieces: ['from the second'] });
  await third.script({ pieces: ['from the third'] });
  const client = three.client();
  const c1 = await client.chat.completions.create({ model: 'qwen', messages: hello });
  assert.equal(c1.choices[0].message.content, 'from the second');
  assert.deepEqual(await joinCounts(three), [1, 1, 0]);
  const ready = await three.readyz();
  assert.equal(ready.status, 200);
  assert.deepEqual(ready.body.spaces.map((s) => s.state), ['set_aside', 'in_use', 'in_use']);

  // Set aside: the next chat goes straight to the second, streamed too.
  const chunks = await collect(await client.chat.completions.create({ model: 'qwen', messages: hello, stream: true }));
  assert.equal(chunks.map((c) => c.choices[0]?.delta?.content ?? '').join(''), 'from the second');
  assert.deepEqual(await joinCounts(three), [1, 2, 0]);

  // After the cooldown the first is asked again and answers.
  await first.script({ pieces: ['from the first'] });
  await sleep(kCooldownMs + 200);
  const c3 = await client.chat.completions.create({ model: 'qwen', messages: hello });
  assert.equal(c3.choices[0].message.content, 'from the first');

  // Failing all its attempts moves the chat on the same way.
  await first.script({ joinStatus: 502 });
  const c4 = await client.chat.completions.create({ model: 'qwen', messages: hello });
  assert.equal(c4.choices[0].message.content, 'from the second');

  // Every Space refusing: the last one's 429.
  for (const s of three.spaces) await s.script({ steps: [{ error: 'ZeroGPU quota exceeded, retry in 0:00:02' }] });
  await sleep(kCooldownMs + 200);
  const e = await rateLimited(client.chat.completions.create({ model: 'qwen', messages: hello }));
  assert.equal(e.headers.get('retry-after'), '2');
  assert.deepEqual(await joinCounts(three), [1, 1, 1]);
});

test('a Space whose API changed is left out, logged once and shown on /readyz', kTestLimit, async () => {
  const [first, second, third] = three.spaces;
  await sleep(kCooldownMs + 200);  // whatever the test before set aside is back
  await first.script({ apiInputs: 12 });
  await second.script({ pieces: ['from the second'] });
  await third.script({ pieces: ['from the third'] });
  const until = Date.now() + 10000;
  let ready;
  do {
    await sleep(100);
    ready = await three.readyz();
  } while (ready.body.spaces[0].api !== 'no_longer_matches' && Date.now() < until);
  assert.equal(ready.status, 200);
  assert.equal(ready.body.spaces[0].reason, "the Space's /chat_response endpoint takes 12 inputs, tavrin sends 13");
  const c = await three.client().chat.completions.create({ model: 'qwen', messages: hello });
  assert.equal(c.choices[0].message.content, 'from the second');
  assert.deepEqual((await joinCounts(three)).slice(0, 2), [0, 1]);

  // None matching: not ready, and chats are told why.
  await second.script({ apiInfo: { named_endpoints: {} } });
  await third.script({ apiInputs: 14 });
  const until2 = Date.now() + 10000;
  do {
    await sleep(100);
    ready = await three.readyz();
  } while (ready.status !== 503 && Date.now() < until2);
  assert.equal(ready.status, 503);
  assert.equal(ready.body.status, 'not_ready');
  assert.match(ready.body.reason, /^the Space's API no longer matches: /);
  await assert.rejects(three.client().chat.completions.create({ model: 'qwen', messages: hello }),
    (e) => e.status === 502 && /the Space's API no longer matches/.test(e.message));

  // Put back: ready again; each change was logged once.
  for (const s of three.spaces) await s.script({ pieces: ['back'] });
  const until3 = Date.now() + 10000;
  do {
    await sleep(100);
    ready = await three.readyz();
  } while (ready.body.spaces.some((s) => s.api !== 'matches') && Date.now() < until3);
  assert.equal(ready.status, 200);
  const log = three.tavrinLog();
  const mismatch = `Space API check: ${first.url} no longer matches: the Space's /chat_response endpoint takes 12 inputs, tavrin sends 13`;
  assert.equal(log.split(mismatch).length - 1, 1, log);
  assert.ok(log.includes(`Space API check: ${first.url} matches`), log);
});
