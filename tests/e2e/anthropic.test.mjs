// Anthropic's Messages API (/v1/messages) with the official Anthropic SDK and
// the AI SDK's Anthropic provider: whole and streamed answers, thinking
// blocks sent back, a tool loop over two turns, token counting, errors, and a
// request as large as a coding agent's.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import Anthropic from '@anthropic-ai/sdk';
import { createAnthropic } from '@ai-sdk/anthropic';
import { generateText, jsonSchema, stepCountIs, streamText, tool } from 'ai';
import { joinOf, joinsOf, startGateway } from './harness.mjs';

const kTestLimit = { timeout: 30000 };
const kModel = 'claude-sonnet-5-5';

let gw, client, origin;
before(async () => {
  gw = await startGateway();
  origin = gw.baseURL.replace(/\/v1$/, '');
  // As ANTHROPIC_BASE_URL is set for an agent: the origin, without /v1.
  client = new Anthropic({ baseURL: origin, apiKey: 'sk-ant-dummy', maxRetries: 0, timeout: 15000 });
}, { timeout: 60000 });
after(async () => { await gw?.stop(); });

const weatherTool = {
  name: 'get_weather',
  description: 'Current weather in a city',
  input_schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
};

test('messages.create: a whole answer with thinking, text and usage', kTestLimit, async () => {
  await gw.script({ reasoning: 'The user greets me.', content: 'Hello! How can I help?', pieceBytes: 4 });
  const m = await client.messages.create({
    model: kModel,
    max_tokens: 1024,
    system: 'Be kind.',
    messages: [{ role: 'user', content: 'Hello!' }],
  });
  assert.equal(m.type, 'message');
  assert.equal(m.role, 'assistant');
  assert.equal(m.model, kModel);
  assert.match(m.id, /^msg_[0-9a-f]{32}$/);
  assert.deepEqual(m.content.map((b) => b.type), ['thinking', 'text']);
  assert.equal(m.content[0].thinking, 'The user greets me.');
  assert.ok(m.content[0].signature.length > 0);
  assert.equal(m.content[1].text, 'Hello! How can I help?');
  assert.equal(m.stop_reason, 'end_turn');
  assert.equal(m.stop_sequence, null);
  // The same counts as the chat route's for the same prompt and reply.
  assert.equal(m.usage.input_tokens, 18, JSON.stringify(m.usage));
  assert.equal(m.usage.output_tokens, 17, JSON.stringify(m.usage));

  const join = joinOf(await gw.requests());
  assert.equal(join.inputs[0].text, 'Hello!');
  assert.equal(join.inputs[9], 'Be kind.');
  // A claude-* id means nothing to the Space: its own model does the work.
  assert.equal(join.inputs[12], 'Qwen/Qwen3.8-Flash-Next');
  assert.equal(join.inputs[8], 1024);
  // The SDK's key reached tavrin as x-api-key and goes on as the upstream key.
  assert.equal(join.inputs[11], 'sk-ant-dummy');
});

test('messages.create streamed: the events fold to the whole answer', kTestLimit, async () => {
  const reply = { reasoning: 'Thinking it over.', content: 'Streams are fun.', pieceBytes: 3 };
  await gw.script(reply);
  const params = { model: kModel, max_tokens: 512, messages: [{ role: 'user', content: 'Tell me' }] };
  const whole = await client.messages.create(params);
  await gw.script(reply);
  const stream = await client.messages.create({ ...params, stream: true });
  const types = [];
  let thinking = '';
  let text = '';
  let signature = '';
  let final;
  for await (const ev of stream) {
    types.push(ev.type);
    if (ev.type === 'content_block_delta' && ev.delta.type === 'thinking_delta') thinking += ev.delta.thinking;
    if (ev.type === 'content_block_delta' && ev.delta.type === 'text_delta') text += ev.delta.text;
    if (ev.type === 'content_block_delta' && ev.delta.type === 'signature_delta') signature = ev.delta.signature;
    if (ev.type === 'message_delta') final = ev;
  }
  assert.equal(types[0], 'message_start');
  assert.equal(types.at(-1), 'message_stop');
  assert.equal(types.at(-2), 'message_delta');
  assert.ok(types.filter((t) => t === 'content_block_delta').length > 2, types.join(' '));
  assert.equal(thinking, whole.content[0].thinking);
  assert.equal(text, whole.content[1].text);
  assert.ok(signature.length > 0);
  assert.equal(final.delta.stop_reason, 'end_turn');
  assert.deepEqual(final.usage.input_tokens, whole.usage.input_tokens);
  assert.deepEqual(final.usage.output_tokens, whole.usage.output_tokens);
});

test('messages.stream: the final message is the whole answer', kTestLimit, async () => {
  const reply = { reasoning: 'Plan.', content: 'Let me check.', toolCalls: [{ name: 'get_weather', arguments: { city: 'Paris' } }], pieceBytes: 5 };
  const params = { model: kModel, max_tokens: 256, tools: [weatherTool], messages: [{ role: 'user', content: 'Weather in Paris?' }] };
  await gw.script(reply);
  const whole = await client.messages.create(params);
  await gw.script(reply);
  const s = client.messages.stream(params);
  let streamedText = '';
  s.on('text', (t) => { streamedText += t; });
  const final = await s.finalMessage();
  const strip = (m) => m.content.map((b) => {
    const { id, signature, ...rest } = b;
    return rest;
  });
  assert.deepEqual(strip(final), strip(whole));
  assert.equal(streamedText, 'Let me check.');
  assert.equal(final.stop_reason, 'tool_use');
  assert.deepEqual(final.content[2].input, { city: 'Paris' });
  assert.match(final.content[2].id, /^toolu_/);
  assert.deepEqual(final.usage, whole.usage);
});

test('a tool loop over two turns, thinking blocks sent back', kTestLimit, async () => {
  await gw.script({ reasoning: 'Need weather.', content: '', toolCalls: [{ name: 'get_weather', arguments: { city: 'Paris' } }] });
  const messages = [{ role: 'user', content: 'Weather in Paris?' }];
  const first = await client.messages.create({ model: kModel, max_tokens: 256, tools: [weatherTool], messages });
  assert.equal(first.stop_reason, 'tool_use');
  const call = first.content.find((b) => b.type === 'tool_use');
  assert.equal(call.name, 'get_weather');
  assert.deepEqual(call.input, { city: 'Paris' });

  await gw.script({ content: 'It is sunny in Paris.' });
  messages.push({ role: 'assistant', content: first.content });  // thinking block included, as agents do
  messages.push({ role: 'user', content: [{ type: 'tool_result', tool_use_id: call.id, content: [{ type: 'text', text: 'sunny, 24 C' }] }] });
  const second = await client.messages.create({
    model: kModel, max_tokens: 256, tools: [weatherTool], messages,
    thinking: { type: 'enabled', budget_tokens: 1024 },
  });
  assert.equal(second.stop_reason, 'end_turn');
  assert.equal(second.content.at(-1).text, 'It is sunny in Paris.');

  const join = joinOf(await gw.requests());
  // The Space hears the call as the model wrote it and the result named by
  // the call's function; the thinking sent back is not shown to it.
  const history = join.inputs[1];
  assert.equal(history.length, 2);
  assert.equal(history[1].role, 'assistant');
  assert.match(history[1].content[0].text, /<tool_call>\n\{"name": ?"get_weather", ?"arguments": ?\{"city": ?"Paris"\}\}\n<\/tool_call>/);
  assert.doesNotMatch(JSON.stringify(history), /Need weather/);
  assert.equal(join.inputs[0].text, '<tool_response name="get_weather">\nsunny, 24 C\n</tool_response>');
  assert.equal(join.inputs[2], true);  // thinking enabled
});

test('stop_sequences end the answer with stop_reason stop_sequence', kTestLimit, async () => {
  await gw.script({ content: 'one two STOP three', pieceBytes: 2 });
  const params = { model: kModel, max_tokens: 100, stop_sequences: ['STOP'], messages: [{ role: 'user', content: 'count' }] };
  const m = await client.messages.create(params);
  assert.equal(m.content[0].text, 'one two ');
  assert.equal(m.stop_reason, 'stop_sequence');
  assert.equal(m.stop_sequence, 'STOP');
  await gw.script({ content: 'one two STOP three', pieceBytes: 2 });
  const final = await client.messages.stream(params).finalMessage();
  assert.equal(final.content[0].text, 'one two ');
  assert.equal(final.stop_reason, 'stop_sequence');
  assert.equal(final.stop_sequence, 'STOP');
});

test('countTokens: the prompt the Space would get, with its tools', kTestLimit, async () => {
  await gw.script({ content: 'unused' });
  const params = { model: kModel, system: 'Be kind.', messages: [{ role: 'user', content: 'Hello!' }] };
  const plain = await client.messages.countTokens(params);
  assert.equal(plain.input_tokens, 18);  // as the whole answer's input_tokens above
  const withTools = await client.messages.countTokens({ ...params, tools: [weatherTool] });
  assert.ok(withTools.input_tokens > plain.input_tokens + 20, JSON.stringify(withTools));
  assert.equal((await gw.requests()).length, 0);  // counting never calls the Space
});

test('errors are APIErrors with Anthropic error types and messages', kTestLimit, async () => {
  await assert.rejects(
    client.messages.create({ model: kModel, max_tokens: 10, messages: [{ role: 'user', content: [{ type: 'image', source: { type: 'base64', media_type: 'image/png', data: 'AAAA' } }] }] }),
    (e) => {
      assert.ok(e instanceof Anthropic.APIError);
      assert.equal(e.status, 400);
      assert.equal(e.error.error.type, 'invalid_request_error');
      assert.match(e.message, /image content is not supported/);
      return true;
    });
  await gw.script({ joinStatus: 503 });
  await assert.rejects(
    client.messages.create({ model: kModel, max_tokens: 10, messages: [{ role: 'user', content: 'x' }] }),
    (e) => {
      assert.ok(e instanceof Anthropic.InternalServerError);
      assert.equal(e.status, 502);
      assert.equal(e.error.error.type, 'api_error');
      assert.match(e.message, /Upstream gateway error: upstream join error/);
      return true;
    });
  // A Space that fails after the stream began: the SDK raises the error event.
  await gw.script({ steps: [{ text: 'Hel' }, { error: 'GPU quota exceeded' }] });
  const stream = await client.messages.create({ model: kModel, max_tokens: 10, stream: true, messages: [{ role: 'user', content: 'x' }] });
  let text = '';
  await assert.rejects(
    (async () => {
      for await (const ev of stream) if (ev.type === 'content_block_delta') text += ev.delta.text;
    })(),
    (e) => {
      assert.ok(e instanceof Anthropic.APIError, String(e));
      assert.match(e.message, /GPU quota exceeded/);
      return true;
    });
  assert.equal(text, 'Hel');
});

test('a request as large as a coding agent\'s goes to the Space and back', kTestLimit, async () => {
  await gw.script({ content: 'Done.', toolCalls: [{ name: 'tool_7', arguments: { path: 'src/a.cpp', line: 3 } }] });
  const paragraph = 'You are a careful coding agent. Read files before editing them; keep changes small. ';
  const bigPrompt = paragraph.repeat(Math.ceil(50 * 1024 / paragraph.length));
  const tools = Array.from({ length: 24 }, (_, i) => ({
    name: `tool_${i}`,
    description: `Tool number ${i}: ` + 'does a careful thing. '.repeat(20),
    input_schema: { type: 'object', properties: { path: { type: 'string' }, line: { type: 'integer' } }, required: ['path'] },
    ...(i === 23 ? { cache_control: { type: 'ephemeral' } } : {}),
  }));
  const s = client.messages.stream({
    model: kModel,
    max_tokens: 64000,
    system: [
      { type: 'text', text: 'You are Claude Code.', cache_control: { type: 'ephemeral' } },
      { type: 'text', text: bigPrompt, cache_control: { type: 'ephemeral' } },
    ],
    tools,
    tool_choice: { type: 'auto' },
    metadata: { user_id: 'user_abc' },
    thinking: { type: 'adaptive' },
    context_management: { edits: [] },
    output_config: { effort: 'high' },
    messages: [
      { role: 'user', content: [{ type: 'text', text: '<system-reminder>be careful</system-reminder>' }, { type: 'text', text: 'Fix the bug.', cache_control: { type: 'ephemeral' } }] },
      { role: 'system', content: 'A late reminder.' },
    ],
  }, { headers: { 'anthropic-beta': 'interleaved-thinking-2025-05-14,context-management-2025-06-27' } });
  const final = await s.finalMessage();
  assert.equal(final.stop_reason, 'tool_use');
  assert.deepEqual(final.content.map((b) => b.type), ['text', 'tool_use']);
  assert.deepEqual(final.content[1].input, { line: 3, path: 'src/a.cpp' });
  assert.ok(final.usage.input_tokens > 10000, JSON.stringify(final.usage));

  const join = joinOf(await gw.requests());
  const system = join.inputs[9];
  assert.ok(system.startsWith('You are Claude Code.\n\nYou are a careful coding agent.'));
  assert.ok(system.includes('A late reminder.'));  // a system turn joins the system prompt
  assert.ok(system.includes('tool_23'));
  assert.ok(system.length > 60 * 1024, String(system.length));
  assert.equal(join.inputs[0].text, '<system-reminder>be careful</system-reminder>\n\nFix the bug.');
  assert.equal(join.inputs[8], 32768);  // clamped to the Space's limit, not refused
  assert.equal(join.inputs[1], null);
});

// The AI SDK's Anthropic provider, as apps built on it point it at tavrin.
function aiProvider() {
  return createAnthropic({ baseURL: gw.baseURL, apiKey: 'sk-ant-dummy' });
}

test('AI SDK generateText through the Anthropic provider', kTestLimit, async () => {
  await gw.script({ reasoning: 'Simple.', content: 'Hi there!' });
  const r = await generateText({ model: aiProvider()(kModel), prompt: 'Say hi', maxRetries: 0 });
  assert.equal(r.text, 'Hi there!');
  assert.equal(r.reasoningText, 'Simple.');
  assert.equal(r.finishReason, 'stop');
  assert.ok(r.usage.inputTokens > 0 && r.usage.outputTokens > 0, JSON.stringify(r.usage));
});

test('AI SDK streamText with a tool over two steps', kTestLimit, async () => {
  await gw.script({ content: '', toolCalls: [{ name: 'get_weather', arguments: { city: 'Paris' } }] });
  let calledWith;
  const result = streamText({
    model: aiProvider()(kModel),
    prompt: 'Weather in Paris?',
    maxRetries: 0,
    stopWhen: stepCountIs(2),
    tools: {
      get_weather: tool({
        description: 'Current weather in a city',
        inputSchema: jsonSchema({ type: 'object', properties: { city: { type: 'string' } }, required: ['city'] }),
        execute: async (input) => {
          calledWith = input;
          // The second step's reply, scripted before the SDK asks for it.
          await gw.script({ content: 'Sunny in Paris.', pieceBytes: 4 });
          return 'sunny';
        },
      }),
    },
  });
  let text = '';
  for await (const part of result.textStream) text += part;
  assert.deepEqual(calledWith, { city: 'Paris' });
  assert.equal(text, 'Sunny in Paris.');
  assert.equal((await result.steps).length, 2);
  const joins = joinsOf(await gw.requests());
  assert.equal(joins.length, 1);
  assert.equal(joins[0].inputs[0].text, '<tool_response name="get_weather">\nsunny\n</tool_response>');
});
