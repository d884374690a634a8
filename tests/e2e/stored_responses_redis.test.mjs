// Stored Responses in Redis: a redis-server this test starts on 127.0.0.1,
// shared by tavrin instances in front of one fake Space. A conversation
// begun on one instance continues on another and on an instance started
// afterwards; a Redis that goes away mid-run makes the requests that must
// read from it fail with a clear 503 while answers are still delivered (and
// their failed saves counted) and the calls after the first fail at once,
// and all works again once it is back.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { createOpenAI } from '@ai-sdk/openai';
import { generateText } from 'ai';
import { joinsOf, startGateway, startRedis } from './harness.mjs';

const kTestLimit = { timeout: 30000 };

let redis, gw, a, b;
before(async () => {
  redis = await startRedis();
  const args = ['-responses-store', redis.url, '-responses-store-timeout', '300',
    '-responses-store-cooloff', '300'];
  gw = await startGateway({ tavrinArgs: [...args, '-metrics-addr', '127.0.0.1:0'] });
  a = gw.client();
  b = (await gw.another(args)).client();
}, { timeout: 60000 });
after(async () => {
  await gw?.stop();
  await redis?.stop();
});

function historyOf(join) {
  return join.inputs[1].map((m) => [m.role, m.content.map((c) => c.text ?? '').join('')]);
}

// The sum of a metric's series that carry label (e.g. 'op="save"').
async function metric(name, label) {
  const m = /Serving metrics on (\S+)\/metrics/.exec(gw.tavrinLog());
  assert.ok(m, gw.tavrinLog());
  const text = await (await fetch(`http://${m[1]}/metrics`)).text();
  let sum = 0;
  for (const line of text.split('\n')) {
    if (line.startsWith(`${name}{`) && line.includes(label)) sum += Number(line.slice(line.lastIndexOf(' ') + 1));
  }
  return sum;
}

test('a conversation moves between instances and outlives them', kTestLimit, async () => {
  await gw.script({ sequence: [{ content: 'One.' }, { content: 'Two.' }, { content: 'Three.' }] });
  const first = await a.responses.create({ model: 'qwen', input: 'Count: 1' });
  const second = await b.responses.create({ model: 'qwen', previous_response_id: first.id, input: 'Count: 2' });
  assert.equal(second.output_text, 'Two.');
  assert.equal((await b.responses.retrieve(first.id)).output_text, 'One.');

  // An instance started now, as after a restart, reads what the others stored.
  const later = await gw.another(['-responses-store', redis.url]);
  const third = await later.client().responses.create({ model: 'qwen', previous_response_id: second.id, input: 'Count: 3' });
  assert.equal(third.output_text, 'Three.');
  await later.stop();
  const joins = joinsOf(await gw.requests());
  assert.deepEqual(historyOf(joins[2]), [
    ['user', 'Count: 1'], ['assistant', 'One.'], ['user', 'Count: 2'], ['assistant', 'Two.'],
  ]);
  // Deleted on one, gone on the other.
  await a.responses.delete(third.id);
  await assert.rejects(b.responses.retrieve(third.id), (e) => e.status === 404);
});

test('AI SDK item references resolve on another instance', kTestLimit, async () => {
  await gw.script({ sequence: [{ content: 'Hello!' }, { content: 'Fine, thanks.' }] });
  const onA = createOpenAI({ baseURL: gw.baseURL, apiKey: 'sk-dummy' });
  const messages = [{ role: 'user', content: 'Hi' }];
  messages.push(...(await generateText({ model: onA('qwen'), messages, maxRetries: 0 })).response.messages);
  messages.push({ role: 'user', content: 'How are you?' });
  const onB = createOpenAI({ baseURL: b.baseURL, apiKey: 'sk-dummy' });
  const result = await generateText({ model: onB('qwen'), messages, maxRetries: 0 });
  assert.equal(result.text, 'Fine, thanks.');
  const joins = joinsOf(await gw.requests());
  assert.deepEqual(historyOf(joins[1]), [['user', 'Hi'], ['assistant', 'Hello!']]);
});

test('Redis stopped mid-run: reads get 503, answers still come, saves are counted', kTestLimit, async () => {
  await gw.script({ content: 'Still here.' });
  const before = await a.responses.create({ model: 'qwen', input: 'before' });
  const failedBefore = await metric('tavrin_responses_store_failures_total', 'op="save"');
  await redis.stop();

  const start = Date.now();
  await assert.rejects(
    a.responses.create({ model: 'qwen', previous_response_id: before.id, input: 'after' }),
    (e) => {
      assert.equal(e.status, 503);
      assert.match(e.message, /response store/);
      return true;
    },
  );
  await assert.rejects(a.responses.retrieve(before.id), (e) => e.status === 503);
  // An answer that needs nothing stored is delivered; its save fails and is counted.
  const r = await a.responses.create({ model: 'qwen', input: 'no history needed' });
  assert.equal(r.output_text, 'Still here.');
  assert.ok(Date.now() - start < 5000, `took ${Date.now() - start} ms`);
  assert.equal(await metric('tavrin_responses_store_failures_total', 'op="save"'), failedBefore + 1);
  assert.match(gw.tavrinLog(), /Response not stored/);
  // Found down: later calls fail at once instead of each trying Redis.
  assert.equal(await metric('tavrin_responses_store_circuit', 'state="open"'), 1);
  assert.match(gw.tavrinLog(), /not tried for \d+ ms more/);

  await redis.start();
  await new Promise((resolve) => setTimeout(resolve, 400));  // past the cool-off
  const again = await a.responses.create({ model: 'qwen', input: 'back' });
  assert.equal((await b.responses.retrieve(again.id)).id, again.id);
  assert.equal(await metric('tavrin_responses_store_circuit', 'state="closed"'), 1);
});

test('a Redis that wants a password: AUTH on connect, the password shown nowhere', kTestLimit, async () => {
  const password = 'pw/with@odd:chars-7f3a';
  const locked = await startRedis({ password });
  try {
    await gw.script({ sequence: [{ content: 'One.' }, { content: 'Two.' }] });
    const tavrin = await gw.another(['-responses-store', locked.url, '-metrics-addr', '127.0.0.1:0']);
    const client = tavrin.client();
    const first = await client.responses.create({ model: 'qwen', input: 'Count: 1' });
    assert.equal(first.store, true);
    const second = await client.responses.create({ model: 'qwen', previous_response_id: first.id, input: 'Count: 2' });
    assert.equal(second.output_text, 'Two.');
    const m = /Serving metrics on (\S+)\/metrics/.exec(tavrin.log());
    assert.ok(m, tavrin.log());
    const metrics = await (await fetch(`http://${m[1]}/metrics`)).text();

    // A wrong password is Redis's refusal, named without either password.
    const wrong = await gw.another(['-responses-store', locked.url.replace('chars', 'wrong')]);
    await assert.rejects(wrong.client().responses.retrieve(first.id), (e) => {
      assert.equal(e.status, 503);
      assert.match(e.message, /WRONGPASS/);
      assert.doesNotMatch(e.message, /with@odd|wrong-7f3a|7f3a/);
      return true;
    });
    for (const text of [tavrin.log(), wrong.log(), metrics]) {
      assert.doesNotMatch(text, /7f3a/);
    }
    assert.match(tavrin.log(), /Storing responses in Redis at 127\.0\.0\.1:/);
  } finally {
    await locked.stop();
  }
});
