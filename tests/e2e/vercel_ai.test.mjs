// The Vercel AI SDK (ai with @ai-sdk/openai-compatible) against tavrin and
// the fake Space: streamText running a tool over two steps, and
// generateObject and streamObject.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { createOpenAICompatible } from '@ai-sdk/openai-compatible';
import { generateObject, generateText, stepCountIs, streamObject, streamText } from 'ai';
import { z } from 'zod';
import { joinsOf, startGateway } from './harness.mjs';
import { weatherTools } from './weather_tool.mjs';

const kTestLimit = { timeout: 30000 };

let gw, provider;
before(async () => {
  gw = await startGateway();
  provider = createOpenAICompatible({ name: 'tavrin', baseURL: gw.baseURL, apiKey: 'sk-dummy' });
}, { timeout: 60000 });
after(async () => { await gw?.stop(); });

const weatherCall = '<tool_call>\n{"name": "get_weather", "arguments": {"city": "Paris"}}\n</tool_call>';

test('streamText runs a tool over two steps and streams the final answer', kTestLimit, async () => {
  await gw.script({ sequence: [
    { pieces: ['<think>I need the weather.</think>', weatherCall.slice(0, 20), weatherCall.slice(20)] },
    { pieces: ['It is 21 °C ', 'and sunny in Paris.'] },
  ] });
  const executed = [];
  const result = streamText({
    model: provider.chatModel('qwen'),
    maxRetries: 0,
    prompt: 'What is the weather in Paris?',
    tools: weatherTools(executed),
    stopWhen: stepCountIs(2),
  });
  const deltas = [];
  for await (const delta of result.textStream) deltas.push(delta);

  assert.deepEqual(executed, ['Paris']);
  assert.equal(deltas.join(''), 'It is 21 °C and sunny in Paris.');
  const steps = await result.steps;
  assert.equal(steps.length, 2);
  assert.equal(steps[0].finishReason, 'tool-calls');
  assert.equal(steps[0].toolCalls[0].toolName, 'get_weather');
  assert.deepEqual(steps[0].toolCalls[0].input, { city: 'Paris' });
  assert.equal(steps[1].finishReason, 'stop');

  // The second call tells the Space what was called and what came back.
  const joins = joinsOf(await gw.requests());
  assert.equal(joins.length, 2);
  const [, second] = joins;
  assert.deepEqual(second.inputs[0], {
    files: [],
    text: '<tool_response name="get_weather">\n{"city":"Paris","sky":"sunny","temp_c":21}\n</tool_response>',
  });
  assert.deepEqual(second.inputs[1].map((t) => [t.role, t.content[0]?.text]), [
    ['user', 'What is the weather in Paris?'],
    ['assistant', '<tool_call>\n{"name": "get_weather", "arguments": {"city":"Paris"}}\n</tool_call>'],
  ]);
  assert.match(second.inputs[9], /"name": "get_weather"/);  // the tools prompt still stands
});

const recipe = z.object({ name: z.string(), minutes: z.number().int(), vegetarian: z.boolean() });

// A provider that sends response_format json_schema with the schema.
const structured = () => createOpenAICompatible({
  name: 'tavrin', baseURL: gw.baseURL, apiKey: 'sk-dummy', supportsStructuredOutputs: true,
});
const chattyRecipe = ['Sure! Here it is:\n```json\n{"name": "Ratatouille", ', '"minutes": 60, "vegetarian": true}\n```\nEnjoy!'];

test('generateObject gets its object out of a chatty, fenced reply', kTestLimit,
  async () => {
    await gw.script({ pieces: chattyRecipe });
    const { object } = await generateObject({
      model: structured().chatModel('qwen'),
      maxRetries: 0,
      schema: recipe,
      schemaName: 'recipe',
      prompt: 'A French vegetable dish.',
    });
    assert.deepEqual(object, { name: 'Ratatouille', minutes: 60, vegetarian: true });
    const [join] = joinsOf(await gw.requests());
    assert.match(join.inputs[9], /"minutes"/, 'the schema reaches the system prompt');
  });

// tavrin's counts with the Qwen3 tokenizer: "Say hello" in the chat template
// with the assistant's opening is 10 tokens, "Hello, world!" 4. Streamed usage
// needs the provider's includeUsage (stream_options.include_usage).
test('usage carries tavrin\'s counts, generated and streamed', kTestLimit, async () => {
  const want = { inputTokens: 10, outputTokens: 4, totalTokens: 14 };
  const counts = (u) => ({ inputTokens: u.inputTokens, outputTokens: u.outputTokens, totalTokens: u.totalTokens });
  await gw.script({ pieces: ['Hello, world!'] });
  const generated = await generateText({ model: provider.chatModel('qwen'), maxRetries: 0, prompt: 'Say hello' });
  assert.equal(generated.text, 'Hello, world!');
  assert.deepEqual(counts(generated.usage), want);

  await gw.script({ pieces: ['Hello,', ' world!'] });
  const withUsage = createOpenAICompatible({ name: 'tavrin', baseURL: gw.baseURL, apiKey: 'sk-dummy', includeUsage: true });
  const streamed = streamText({ model: withUsage.chatModel('qwen'), maxRetries: 0, prompt: 'Say hello' });
  assert.equal(await streamed.text, 'Hello, world!');
  assert.deepEqual(counts(await streamed.usage), want);
});

test('streamObject sees only the JSON value grow, never the prose around it', kTestLimit, async () => {
  await gw.script({ pieces: ['<think>A stew.</think>', ...chattyRecipe] });
  const result = streamObject({
    model: structured().chatModel('qwen'),
    maxRetries: 0,
    schema: recipe,
    schemaName: 'recipe',
    prompt: 'A French vegetable dish.',
  });
  const partials = [];
  const text = [];
  for await (const part of result.fullStream) {
    if (part.type === 'object') partials.push(part.object);
    if (part.type === 'text-delta') text.push(part.textDelta);
  }
  assert.deepEqual(await result.object, { name: 'Ratatouille', minutes: 60, vegetarian: true });
  assert.ok(partials.length >= 2, `partials: ${JSON.stringify(partials)}`);
  assert.deepEqual(partials.at(-1), { name: 'Ratatouille', minutes: 60, vegetarian: true });
  assert.equal(text.join(''), '{"name": "Ratatouille", "minutes": 60, "vegetarian": true}');
});
