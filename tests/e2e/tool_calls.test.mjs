// Tool calls through the official OpenAI Node SDK: the model writes
// <tool_call> blocks as text, tavrin hands them back as tool_calls, and the
// SDK parses them, whole and reassembled from streamed deltas.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { collect, joinOf, startGateway } from './harness.mjs';

const kTestLimit = { timeout: 30000 };

let gw;
before(async () => { gw = await startGateway(); }, { timeout: 60000 });
after(async () => { await gw?.stop(); });

const tools = [
  {
    type: 'function',
    function: {
      name: 'get_weather',
      description: 'Current weather in a city',
      parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
    },
  },
  {
    type: 'function',
    function: {
      name: 'get_time',
      description: 'Local time in a time zone',
      parameters: { type: 'object', properties: { tz: { type: 'string' } }, required: ['tz'] },
    },
  },
];
const ask = [{ role: 'user', content: 'Weather and time in Paris?' }];

const weatherCall = '<tool_call>\n{"name": "get_weather", "arguments": {"city": "Paris"}}\n</tool_call>';
const timeCall = '<tool_call>\n{"name": "get_time", "arguments": {"tz": "Europe/Paris", "utc": false}}\n</tool_call>';

// A reply's text cut into pieces at awkward places: inside the tags, the
// name and the arguments.
function cut(text, ...at) {
  const pieces = [];
  let from = 0;
  for (const i of at) {
    pieces.push(text.slice(from, i));
    from = i;
  }
  pieces.push(text.slice(from));
  return pieces;
}

function assertCall(call, name, args) {
  assert.match(call.id, /^call_[0-9a-f]{8}$/);
  assert.equal(call.type, 'function');
  assert.equal(call.function.name, name);
  assert.deepEqual(JSON.parse(call.function.arguments), args);
}

test('a whole answer with a tool call and nothing else: content null, finish_reason tool_calls', kTestLimit,
  async () => {
    await gw.script({ pieces: ['<think>Need the weather.</think>', weatherCall] });
    const completion = await gw.client().chat.completions.create({ model: 'qwen', messages: ask, tools });
    const [choice] = completion.choices;
    assert.equal(choice.finish_reason, 'tool_calls');
    assert.equal(choice.message.content, null);
    assert.equal(choice.message.reasoning_content, 'Need the weather.');
    assert.equal(choice.message.tool_calls.length, 1);
    assertCall(choice.message.tool_calls[0], 'get_weather', { city: 'Paris' });
    assert.equal('index' in choice.message.tool_calls[0], false, 'a whole answer carries no index');

    // The tools reached the Space as part of the system prompt.
    const { inputs } = joinOf(await gw.requests());
    assert.match(inputs[9], /get_weather/);
    assert.match(inputs[9], /get_time/);
    assert.match(inputs[9], /<tool_call>/);
  });

test('a whole answer with text and two tool calls', kTestLimit, async () => {
  await gw.script({ pieces: ['Let me check.\n', weatherCall, '\n', timeCall] });
  const completion = await gw.client().chat.completions.create({ model: 'qwen', messages: ask, tools });
  const [choice] = completion.choices;
  assert.equal(choice.finish_reason, 'tool_calls');
  assert.equal(choice.message.content, 'Let me check.');
  assert.equal(choice.message.tool_calls.length, 2);
  assertCall(choice.message.tool_calls[0], 'get_weather', { city: 'Paris' });
  assertCall(choice.message.tool_calls[1], 'get_time', { tz: 'Europe/Paris', utc: false });
  assert.notEqual(choice.message.tool_calls[0].id, choice.message.tool_calls[1].id);
});

// Streamed replies: the same calls, split across generating events.
const streamCases = [
  { name: 'one call in one piece', pieces: [weatherCall], text: '', calls: [['get_weather', { city: 'Paris' }]] },
  {
    name: 'one call split inside the tags, name and arguments',
    pieces: ['Sure. ', ...cut(weatherCall, 3, 11, 25, 40, 58, weatherCall.length - 4)],
    text: 'Sure.',  // trimmed around the call, as the whole answer has it
    calls: [['get_weather', { city: 'Paris' }]],
  },
  {
    name: 'two calls after some reasoning',
    pieces: ['<think>Two tools', ' are needed.</think>', ...cut(weatherCall + '\n' + timeCall, 5, 60, 90, 130)],
    reasoning: 'Two tools are needed.',
    text: '',  // the line between the blocks is trimmed away, as in the whole answer
    calls: [['get_weather', { city: 'Paris' }], ['get_time', { tz: 'Europe/Paris', utc: false }]],
  },
];

for (const c of streamCases) {
  test(`streamed tool calls reassembled by finalChatCompletion: ${c.name}`, kTestLimit, async () => {
    await gw.script({ pieces: c.pieces });
    const stream = gw.client().chat.completions.stream({ model: 'qwen', messages: ask, tools });
    const doneCalls = [];
    stream.on('tool_calls.function.arguments.done', (e) => doneCalls.push([e.index, e.name, e.arguments]));
    const reasoning = [];
    stream.on('chunk', (chunk) => {
      const r = chunk.choices[0].delta.reasoning_content;
      if (r !== undefined) reasoning.push(r);
    });
    const completion = await stream.finalChatCompletion();

    const [choice] = completion.choices;
    assert.equal(choice.finish_reason, 'tool_calls');
    assert.equal(choice.message.content ?? '', c.text);
    assert.equal(reasoning.join(''), c.reasoning ?? '');
    assert.equal(choice.message.tool_calls.length, c.calls.length);
    c.calls.forEach(([name, args], i) => {
      assertCall(choice.message.tool_calls[i], name, args);
      assert.equal(doneCalls[i][0], i);
      assert.equal(doneCalls[i][1], name);
      assert.deepEqual(JSON.parse(doneCalls[i][2]), args);
    });
    assert.equal(doneCalls.length, c.calls.length);
    // No piece of a <tool_call> block leaks into the text.
    assert.doesNotMatch(choice.message.content ?? '', /tool_call|get_weather|[{}]/);
  });
}

test('streamed tool-call deltas as raw chunks: index, id, type and whole arguments', kTestLimit, async () => {
  await gw.script({ pieces: cut(weatherCall + timeCall, 20, 70, 100) });
  const stream = await gw.client().chat.completions.create({ model: 'qwen', messages: ask, tools, stream: true });
  const chunks = await collect(stream);

  const deltas = chunks.flatMap((c) => c.choices[0].delta.tool_calls ?? []);
  assert.deepEqual(deltas.map((d) => d.index), [0, 1]);
  assertCall(deltas[0], 'get_weather', { city: 'Paris' });
  assertCall(deltas[1], 'get_time', { tz: 'Europe/Paris', utc: false });
  assert.equal(chunks.at(-1).choices[0].finish_reason, 'tool_calls');
  assert.deepEqual(chunks.at(-1).choices[0].delta, {});
});

test('a tool-call loop: the call and its named result reach the Space, and the answer follows', kTestLimit,
  async () => {
    await gw.script({ pieces: ['It is sunny in Paris.'] });
    const messages = [
      ...ask,
      {
        role: 'assistant',
        content: null,
        tool_calls: [{ id: 'call_0a1b2c3d', type: 'function',
          function: { name: 'get_weather', arguments: '{"city":"Paris"}' } }],
      },
      { role: 'tool', tool_call_id: 'call_0a1b2c3d', content: '{"sky":"sunny","temp_c":21}' },
    ];
    const completion = await gw.client().chat.completions.create({ model: 'qwen', messages, tools });
    assert.equal(completion.choices[0].finish_reason, 'stop');
    assert.equal(completion.choices[0].message.content, 'It is sunny in Paris.');
    assert.equal(completion.choices[0].message.tool_calls, undefined);

    const { inputs } = joinOf(await gw.requests());
    assert.deepEqual(inputs[0], {
      files: [],
      text: '<tool_response name="get_weather">\n{"sky":"sunny","temp_c":21}\n</tool_response>',
    });
    assert.deepEqual(inputs[1], [
      { content: [{ text: 'Weather and time in Paris?', type: 'text' }], metadata: null, options: null, role: 'user' },
      {
        content: [{ text: '<tool_call>\n{"name": "get_weather", "arguments": {"city":"Paris"}}\n</tool_call>', type: 'text' }],
        metadata: null,
        options: null,
        role: 'assistant',
      },
    ]);
  });

test('tavrin is still running and reported no sanitizer error', async () => {
  assert.equal(gw.tavrinExited(), null, `tavrin exited: ${JSON.stringify(gw.tavrinExited())}`);
  const log = gw.tavrinLog();
  assert.doesNotMatch(log, /AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:/, log);
});
