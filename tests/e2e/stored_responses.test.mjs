// Stored Responses in the embedded store, as the clients that rely on them
// use them: the AI SDK's default OpenAI provider (Responses with store true,
// earlier items sent back as item references) over three turns and over a
// tool loop with reasoning; the OpenAI SDK with previous_response_id and
// responses.retrieve / inputItems.list / delete; an Agents SDK run of several
// turns; and the oldest responses dropped at the store's bound.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { createOpenAI } from '@ai-sdk/openai';
import { Agent, run, setDefaultOpenAIClient, setOpenAIAPI, setTracingDisabled } from '@openai/agents';
import { generateText, stepCountIs, tool } from 'ai';
import { z } from 'zod';
import { joinsOf, startGateway } from './harness.mjs';

const kTestLimit = { timeout: 30000 };

setTracingDisabled(true);

let gw, client;
before(async () => {
  gw = await startGateway();
  client = gw.client();
}, { timeout: 60000 });
after(async () => { await gw?.stop(); });

// The history the Space was given for a join: its 13 inputs' history slot,
// as [role, text] pairs.
function historyOf(join) {
  return join.inputs[1].map((m) => [m.role, m.content.map((c) => c.text ?? '').join('')]);
}

test('AI SDK default provider: three turns, earlier answers sent back as item references', kTestLimit, async () => {
  const openai = createOpenAI({ baseURL: gw.baseURL, apiKey: 'sk-dummy' });
  await gw.script({ sequence: [
    { reasoning: 'A greeting.', content: 'Hello!' },
    { content: 'Paris.' },
    { content: 'About two million.' },
  ] });
  const messages = [];
  const bodies = [];
  for (const question of ['Hi', 'Capital of France?', 'How many people live there?']) {
    messages.push({ role: 'user', content: question });
    const result = await generateText({ model: openai('qwen'), messages, maxRetries: 0 });
    bodies.push(result.request.body);
    messages.push(...result.response.messages);
  }
  assert.equal(messages.at(-1).content.find((p) => p.type === 'text').text, 'About two million.');
  // The SDK's own requests: store true, answers referred to by id.
  const third = typeof bodies[2] === 'string' ? JSON.parse(bodies[2]) : bodies[2];
  assert.ok(third.input.some((i) => i.type === 'item_reference'), JSON.stringify(third.input));

  const joins = joinsOf(await gw.requests());
  assert.equal(joins.length, 3);
  assert.deepEqual(historyOf(joins[2]), [
    ['user', 'Hi'], ['assistant', 'Hello!'], ['user', 'Capital of France?'], ['assistant', 'Paris.'],
  ]);
  assert.equal(joins[2].inputs[0].text, 'How many people live there?');
});

test('AI SDK default provider: a tool loop after reasoning', kTestLimit, async () => {
  const openai = createOpenAI({ baseURL: gw.baseURL, apiKey: 'sk-dummy' });
  await gw.script({ sequence: [
    { reasoning: 'I need the weather.', toolCalls: [{ name: 'get_weather', arguments: { city: 'Paris' } }] },
    { reasoning: 'Now I can answer.', content: 'Sunny, 21 °C in Paris.' },
  ] });
  const executed = [];
  const result = await generateText({
    model: openai('qwen'),
    maxRetries: 0,
    prompt: 'What is the weather in Paris?',
    tools: {
      get_weather: tool({
        description: 'Current weather in a city',
        inputSchema: z.object({ city: z.string() }),
        execute: async ({ city }) => {
          executed.push(city);
          return { city, sky: 'sunny', temp_c: 21 };
        },
      }),
    },
    stopWhen: stepCountIs(3),
  });
  assert.deepEqual(executed, ['Paris']);
  assert.equal(result.text, 'Sunny, 21 °C in Paris.');
  assert.equal(result.steps.length, 2);
  assert.equal(result.steps[0].reasoningText, 'I need the weather.');
  // Reasoning tokens are counted apart.
  assert.ok(result.steps[1].usage.reasoningTokens > 0, JSON.stringify(result.steps[1].usage));

  const joins = joinsOf(await gw.requests());
  assert.equal(joins.length, 2);
  assert.match(joins[1].inputs[0].text, /^<tool_response name="get_weather">/);
  assert.match(historyOf(joins[1]).at(-1)[1], /<tool_call>\n\{"name": "get_weather"/);
});

test('OpenAI SDK: previous_response_id continues; retrieve, inputItems.list and delete', kTestLimit, async () => {
  await gw.script({ sequence: [{ content: 'Nice to meet you, Ada.' }, { content: 'Your name is Ada.' }] });
  const first = await client.responses.create({ model: 'qwen', instructions: 'Be brief.', input: 'I am Ada.' });
  assert.match(first.id, /^resp_[0-9a-f]{48}$/);
  assert.equal(first.store, true);
  const second = await client.responses.create({ model: 'qwen', previous_response_id: first.id, input: 'Who am I?' });
  assert.equal(second.output_text, 'Your name is Ada.');
  assert.equal(second.previous_response_id, first.id);
  const joins = joinsOf(await gw.requests());
  assert.deepEqual(historyOf(joins[1]), [['user', 'I am Ada.'], ['assistant', 'Nice to meet you, Ada.']]);

  const got = await client.responses.retrieve(second.id);
  assert.equal(got.id, second.id);
  assert.equal(got.output_text, 'Your name is Ada.');
  assert.deepEqual(got.output, second.output);

  // Newest first by default; every item the model was given, each with its id.
  const items = [];
  for await (const item of client.responses.inputItems.list(second.id, { limit: 2 })) items.push(item);
  assert.deepEqual(items.map((i) => i.type), ['message', 'message', 'message']);
  assert.equal(items[0].content[0].text, 'Who am I?');
  assert.equal(items[2].content[0].text, 'I am Ada.');
  assert.ok(items.every((i) => typeof i.id === 'string' && i.id !== ''));
  const asc = await client.responses.inputItems.list(second.id, { order: 'asc' });
  assert.deepEqual(asc.data.map((i) => i.id), items.map((i) => i.id).reverse());

  assert.deepEqual(await client.responses.delete(second.id), { id: second.id, object: 'response', deleted: true });
  await assert.rejects(client.responses.retrieve(second.id), (e) => {
    assert.equal(e.status, 404);
    assert.match(e.message, new RegExp(`'${second.id}'`));
    return true;
  });
  await assert.rejects(client.responses.delete(second.id), (e) => e.status === 404);
  await assert.rejects(
    client.responses.create({ model: 'qwen', previous_response_id: second.id, input: 'Still there?' }),
    (e) => {
      assert.equal(e.status, 400);
      assert.equal(e.param, 'previous_response_id');
      assert.equal(e.code, 'previous_response_not_found');
      assert.match(e.message, new RegExp(`Previous response with id '${second.id}' not found`));
      return true;
    },
  );
  // store false keeps nothing.
  const unstored = await client.responses.create({ model: 'qwen', input: 'Forget me', store: false });
  assert.equal(unstored.store, false);
  await assert.rejects(client.responses.retrieve(unstored.id), (e) => e.status === 404);
});

test('an item reference to nothing names the item and the parameter', kTestLimit, async () => {
  await assert.rejects(
    client.responses.create({ model: 'qwen', input: [{ type: 'item_reference', id: 'msg_unknown' }] }),
    (e) => {
      assert.equal(e.status, 404);
      assert.equal(e.param, 'input');
      assert.match(e.message, /Item with id 'msg_unknown' not found/);
      return true;
    },
  );
});

test('a stored response is readable only with the access key that made it', kTestLimit, async () => {
  const keyed = await gw.another(['-access-key', 'key-alice,key-bob']);
  try {
    const alice = keyed.client({ apiKey: 'key-alice' });
    const bob = keyed.client({ apiKey: 'key-bob' });
    await gw.script({ content: 'A secret.' });
    const r = await alice.responses.create({ model: 'qwen', input: 'Tell me a secret' });
    assert.equal((await alice.responses.retrieve(r.id)).output_text, 'A secret.');
    await assert.rejects(bob.responses.retrieve(r.id), (e) => e.status === 404);
    await assert.rejects(bob.responses.delete(r.id), (e) => e.status === 404);
    await assert.rejects(bob.responses.inputItems.list(r.id), (e) => e.status === 404);
    await assert.rejects(
      bob.responses.create({ model: 'qwen', previous_response_id: r.id, input: 'more' }),
      (e) => e.status === 400 && e.code === 'previous_response_not_found',
    );
    assert.equal((await alice.responses.retrieve(r.id)).id, r.id);
    // The store holds a hash of the key, never the key.
    assert.ok(!keyed.log().includes('key-alice'));
  } finally {
    await keyed.stop();
  }
});

// The agents SDK's default model, with its own openai version.
const require = createRequire(import.meta.url);
const agentsOpenAI = createRequire(require.resolve('@openai/agents-openai')).resolve('openai');
const { default: AgentsOpenAI } = await import(pathToFileURL(agentsOpenAI).href);

test('@openai/agents: several turns continued by previousResponseId', kTestLimit, async () => {
  setDefaultOpenAIClient(new AgentsOpenAI({ baseURL: gw.baseURL, apiKey: 'sk-dummy', maxRetries: 0, timeout: 15000 }));
  setOpenAIAPI('responses');
  await gw.script({ sequence: [{ content: 'Noted: blue.' }, { content: 'Noted: 7.' }, { content: 'Blue and 7.' }] });
  const agent = new Agent({ name: 'Memory', instructions: 'Remember what the user says.' });
  let previousResponseId;
  let last;
  for (const say of ['My colour is blue.', 'My number is 7.', 'What did I tell you?']) {
    last = await run(agent, say, { previousResponseId });
    previousResponseId = last.lastResponseId;
  }
  assert.equal(last.finalOutput, 'Blue and 7.');
  const joins = joinsOf(await gw.requests());
  assert.equal(joins.length, 3);
  assert.deepEqual(historyOf(joins[2]), [
    ['user', 'My colour is blue.'], ['assistant', 'Noted: blue.'], ['user', 'My number is 7.'], ['assistant', 'Noted: 7.'],
  ]);
});

test('the embedded store drops the oldest responses at its bound', kTestLimit, async () => {
  const small = await gw.another(['-responses-store-mib', '1']);
  try {
    const c = small.client();
    await gw.script({ content: 'ok' });
    const big = 'x'.repeat(300 * 1024);  // about a third of the bound per response
    const ids = [];
    for (let i = 0; i < 5; i++) ids.push((await c.responses.create({ model: 'qwen', input: `${i} ${big}` })).id);
    await assert.rejects(c.responses.retrieve(ids[0]), (e) => e.status === 404);
    assert.equal((await c.responses.retrieve(ids[4])).id, ids[4]);
  } finally {
    await small.stop();
  }
});

test('-responses-store off: nothing is kept, and continuing says why', kTestLimit, async () => {
  const off = await gw.another(['-responses-store', 'off']);
  try {
    const c = off.client();
    await gw.script({ content: 'ok' });
    const r = await c.responses.create({ model: 'qwen', input: 'hi' });
    assert.equal(r.store, false);
    await assert.rejects(c.responses.retrieve(r.id), (e) => e.status === 404);
    await assert.rejects(
      c.responses.create({ model: 'qwen', previous_response_id: r.id, input: 'more' }),
      (e) => e.status === 400 && e.param === 'previous_response_id' && /stores no responses/.test(e.message),
    );
  } finally {
    await off.stop();
  }
});
