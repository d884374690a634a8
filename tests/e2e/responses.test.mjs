// The Responses API (/v1/responses) with the official OpenAI SDK and with the
// OpenAI Agents SDK's default model, which speaks it: whole and streamed
// answers, a function tool over two turns, structured output, and a stream
// that fails mid-way.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { Agent, run, setDefaultOpenAIClient, setOpenAIAPI, setTracingDisabled, tool } from '@openai/agents';
import { z } from 'zod';
import { joinOf, joinsOf, startGateway } from './harness.mjs';

const kTestLimit = { timeout: 30000 };

// Traces would go to OpenAI's servers; these tests stay on 127.0.0.1.
setTracingDisabled(true);

let gw, client;
before(async () => {
  gw = await startGateway();
  client = gw.client();
}, { timeout: 60000 });
after(async () => { await gw?.stop(); });

const weatherTool = {
  type: 'function',
  name: 'get_weather',
  description: 'Current weather in a city',
  parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
  strict: true,
};

test('responses.create: a whole answer with its reasoning', kTestLimit, async () => {
  await gw.script({ reasoning: 'The user greets me.', content: 'Hello! How can I help?', pieceBytes: 4 });
  const r = await client.responses.create({ model: 'qwen', instructions: 'Be kind.', input: 'Hello!' });
  assert.equal(r.object, 'response');
  assert.equal(r.status, 'completed');
  assert.match(r.id, /^resp_[0-9a-f]{48}$/);
  assert.equal(r.output_text, 'Hello! How can I help?');
  assert.deepEqual(r.output.map((i) => i.type), ['reasoning', 'message']);
  assert.equal(r.output[0].summary[0].text, 'The user greets me.');
  assert.equal(r.store, true);
  // tavrin's counts with the Qwen3 tokenizer: the system and user turns in the
  // chat template with the assistant's opening are 18 tokens, the reply as the
  // model wrote it ("<think>\nThe user greets me.\n</think>\n\nHello! How can I help?") 17.
  assert.equal(r.usage.input_tokens, 18, JSON.stringify(r.usage));
  assert.equal(r.usage.output_tokens, 17, JSON.stringify(r.usage));
  assert.equal(r.usage.total_tokens, 35);

  const join = joinOf(await gw.requests());
  assert.equal(join.inputs[0].text, 'Hello!');
  assert.equal(join.inputs[9], 'Be kind.');
});

test('responses.create streamed: the events add up to the whole response', kTestLimit, async () => {
  await gw.script({ reasoning: 'Thinking it over.', content: 'Streams are fun.', pieceBytes: 3 });
  const stream = await client.responses.create({ model: 'qwen', input: 'Tell me', stream: true });
  const types = [];
  let text = '';
  let reasoning = '';
  let completed;
  let last = -1;
  for await (const ev of stream) {
    types.push(ev.type);
    assert.equal(ev.sequence_number, last + 1);
    last = ev.sequence_number;
    if (ev.type === 'response.output_text.delta') text += ev.delta;
    if (ev.type === 'response.reasoning_summary_text.delta') reasoning += ev.delta;
    if (ev.type === 'response.completed') completed = ev.response;
  }
  assert.equal(types[0], 'response.created');
  assert.equal(types.at(-1), 'response.completed');
  assert.ok(types.filter((t) => t === 'response.output_text.delta').length >= 2, types.join(' '));
  assert.equal(text, 'Streams are fun.');
  assert.equal(reasoning, 'Thinking it over.');
  assert.equal(completed.output.at(-1).content[0].text, 'Streams are fun.');
});

test('a function tool over two turns: function_call, then function_call_output', kTestLimit, async () => {
  await gw.script({ sequence: [
    { toolCalls: [{ name: 'get_weather', arguments: { city: 'Paris' } }] },
    { content: 'It is sunny in Paris.' },
  ] });
  const first = await client.responses.create({ model: 'qwen', input: 'Weather in Paris?', tools: [weatherTool] });
  const call = first.output.find((i) => i.type === 'function_call');
  assert.ok(call, JSON.stringify(first.output));
  assert.equal(call.name, 'get_weather');
  assert.deepEqual(JSON.parse(call.arguments), { city: 'Paris' });

  const second = await client.responses.create({
    model: 'qwen',
    tools: [weatherTool],
    input: [
      { role: 'user', content: 'Weather in Paris?' },
      ...first.output,
      { type: 'function_call_output', call_id: call.call_id, output: 'sunny, 21 C' },
    ],
  });
  assert.equal(second.output_text, 'It is sunny in Paris.');

  const joins = joinsOf(await gw.requests());
  assert.equal(joins.length, 2);
  assert.equal(joins[1].inputs[0].text, '<tool_response name="get_weather">\nsunny, 21 C\n</tool_response>');
  assert.match(joins[1].inputs[1][1].content[0].text, /^<tool_call>\n\{"name": "get_weather"/);
});

test('text.format json_schema: the output text is the JSON value alone', kTestLimit, async () => {
  await gw.script({ json: { name: 'Ada', age: 36 }, jsonFence: true });
  const r = await client.responses.create({
    model: 'qwen',
    input: 'Who wrote the first program?',
    text: { format: { type: 'json_schema', name: 'person', strict: true, schema: {
      type: 'object', properties: { name: { type: 'string' }, age: { type: 'integer' } },
      required: ['name', 'age'], additionalProperties: false,
    } } },
  });
  assert.deepEqual(JSON.parse(r.output_text), { name: 'Ada', age: 36 });
  assert.equal(r.text.format.type, 'json_schema');
  const join = joinOf(await gw.requests());
  assert.match(join.inputs[9], /"name":\{"type":"string"\}/);
});

test('an unknown previous response is a JSON error the SDK raises', kTestLimit, async () => {
  await assert.rejects(
    client.responses.create({ model: 'qwen', input: 'x', previous_response_id: 'resp_1' }),
    (e) => e.status === 400 && /Previous response with id 'resp_1' not found/.test(e.message),
  );
});

test('a stream that fails mid-way ends with response.failed, never completed', kTestLimit, async () => {
  await gw.script({ steps: [{ text: 'Hello' }, { error: 'GPU out of memory' }] });
  const stream = await client.responses.create({ model: 'qwen', input: 'hi', stream: true });
  const types = [];
  let failed;
  for await (const ev of stream) {
    types.push(ev.type);
    if (ev.type === 'response.failed') failed = ev.response;
  }
  assert.ok(!types.includes('response.completed'), types.join(' '));
  assert.equal(types.at(-1), 'response.failed');
  assert.match(failed.error.message, /GPU out of memory/);
  // The message that was cut short says so.
  assert.equal(failed.output.at(-1).type, 'message');
  assert.equal(failed.output.at(-1).status, 'incomplete');
  assert.equal(failed.output.at(-1).content[0].text, 'Hello');
  assert.equal(failed.store, false);
});

// The agents SDK's default model speaks the Responses API through the
// default client; its own openai version is the one it is built against.
const require = createRequire(import.meta.url);
const agentsOpenAI = createRequire(require.resolve('@openai/agents-openai')).resolve('openai');
const { default: AgentsOpenAI } = await import(pathToFileURL(agentsOpenAI).href);

function weatherAgent(calls) {
  return new Agent({
    name: 'Weather agent',
    instructions: 'Answer weather questions with the get_weather tool.',
    tools: [tool({
      name: 'get_weather',
      description: 'Current weather in a city',
      parameters: z.object({ city: z.string() }),
      execute: async ({ city }) => {
        calls.push(city);
        return `sunny, 21 C in ${city}`;
      },
    })],
  });
}

function useGatewayForAgents() {
  setDefaultOpenAIClient(new AgentsOpenAI({ baseURL: gw.baseURL, apiKey: 'sk-dummy', maxRetries: 0, timeout: 15000 }));
  setOpenAIAPI('responses');
}

test('@openai/agents, default Responses model: a tool run', kTestLimit, async () => {
  useGatewayForAgents();
  await gw.script({ sequence: [
    { toolCalls: [{ name: 'get_weather', arguments: { city: 'Paris' } }] },
    { content: 'Sunny, 21 °C in Paris.' },
  ] });
  const calls = [];
  const result = await run(weatherAgent(calls), 'What is the weather in Paris?');
  assert.deepEqual(calls, ['Paris']);
  assert.equal(result.finalOutput, 'Sunny, 21 °C in Paris.');
  const joins = joinsOf(await gw.requests());
  assert.equal(joins.length, 2);
  assert.match(joins[0].inputs[9], /^Answer weather questions with the get_weather tool\./);
  assert.equal(joins[1].inputs[0].text, '<tool_response name="get_weather">\nsunny, 21 C in Paris\n</tool_response>');
});

test('@openai/agents, default Responses model: a streamed run', kTestLimit, async () => {
  useGatewayForAgents();
  await gw.script({ sequence: [
    { toolCalls: [{ name: 'get_weather', arguments: { city: 'Rome' } }] },
    { pieces: ['Rainy, ', '14 °C in Rome.'] },
  ] });
  const calls = [];
  const result = await run(weatherAgent(calls), 'Weather in Rome?', { stream: true });
  const text = [];
  for await (const event of result) {
    if (event.type === 'raw_model_stream_event' && event.data.type === 'output_text_delta') text.push(event.data.delta);
  }
  await result.completed;
  assert.deepEqual(calls, ['Rome']);
  assert.equal(result.finalOutput, 'Rainy, 14 °C in Rome.');
  assert.equal(text.join(''), 'Rainy, 14 °C in Rome.');
});
