// The OpenAI Agents SDK (@openai/agents) with its chat-completions model
// against tavrin and the fake Space: a streamed run that calls a tool and
// answers with its result, and an agent with an output type.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { Agent, OpenAIChatCompletionsModel, run, setTracingDisabled, tool } from '@openai/agents';
import { z } from 'zod';
import { joinsOf, startGateway } from './harness.mjs';

const kTestLimit = { timeout: 30000 };

// Traces would go to OpenAI's servers; these tests stay on 127.0.0.1.
setTracingDisabled(true);

// The client the agents SDK is built against (its own openai version).
const require = createRequire(import.meta.url);
const agentsOpenAI = createRequire(require.resolve('@openai/agents-openai')).resolve('openai');
const { default: OpenAI } = await import(pathToFileURL(agentsOpenAI).href);

let gw, model;
before(async () => {
  gw = await startGateway();
  const client = new OpenAI({ baseURL: gw.baseURL, apiKey: 'sk-dummy', maxRetries: 0, timeout: 15000 });
  model = new OpenAIChatCompletionsModel(client, 'qwen');
}, { timeout: 60000 });
after(async () => { await gw?.stop(); });

test('a streamed run: the tool is called, its result goes back, the answer streams', kTestLimit, async () => {
  await gw.script({ sequence: [
    { pieces: ['<tool_call>\n{"name": "get_weather", "arguments": ', '{"city": "Paris"}}\n</tool_call>'] },
    { pieces: ['Sunny, ', '21 °C in Paris.'] },
  ] });
  const calls = [];
  const agent = new Agent({
    name: 'Weather agent',
    instructions: 'Answer weather questions with the get_weather tool.',
    model,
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

  const result = await run(agent, 'What is the weather in Paris?', { stream: true });
  const events = [];
  const text = [];
  for await (const event of result) {
    if (event.type === 'run_item_stream_event') events.push(event.name);
    if (event.type === 'raw_model_stream_event' && event.data.type === 'output_text_delta') text.push(event.data.delta);
  }
  await result.completed;

  assert.deepEqual(calls, ['Paris']);
  assert.equal(result.finalOutput, 'Sunny, 21 °C in Paris.');
  assert.equal(text.join(''), 'Sunny, 21 °C in Paris.');
  assert.ok(text.length >= 2, `deltas: ${JSON.stringify(text)}`);
  for (const name of ['tool_called', 'tool_output', 'message_output_created']) {
    assert.ok(events.includes(name), `${name} in ${events}`);
  }

  const joins = joinsOf(await gw.requests());
  assert.equal(joins.length, 2);
  for (const join of joins) {
    assert.match(join.inputs[9], /^Answer weather questions with the get_weather tool\.\n\n\n\[Available Tools\]/);
  }
  assert.equal(joins[1].inputs[0].text, '<tool_response name="get_weather">\nsunny, 21 C in Paris\n</tool_response>');
  assert.deepEqual(joins[1].inputs[1].map((t) => [t.role, t.content[0]?.text]), [
    ['user', 'What is the weather in Paris?'],
    ['assistant', '<tool_call>\n{"name": "get_weather", "arguments": {"city":"Paris"}}\n</tool_call>'],
  ]);
});

test('an agent with an output type gets its object out of a fenced reply', kTestLimit,
  async () => {
    await gw.script({ pieces: ['```json\n{"city": "Paris", ', '"sunny": true}\n```'] });
    const agent = new Agent({
      name: 'Extractor',
      instructions: 'Extract the city and whether it is sunny.',
      model,
      outputType: z.object({ city: z.string(), sunny: z.boolean() }),
    });
    const result = await run(agent, 'Paris is sunny today.');
    assert.deepEqual(result.finalOutput, { city: 'Paris', sunny: true });
    const [join] = joinsOf(await gw.requests());
    assert.match(join.inputs[9], /"sunny"/, 'the schema reaches the system prompt');
  });
