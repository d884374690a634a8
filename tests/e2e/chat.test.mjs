// The official OpenAI Node SDK against tavrin and the fake Space: whole and
// streamed answers, reasoning, and what the Space receives for a request.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { OpenAI, collect, joinOf, startGateway } from './harness.mjs';

const kTestLimit = { timeout: 30000 };
const kModel = 'Qwen/Qwen3.8-Flash-Next';  // what "qwen" stands for
// A made-up Space token; tavrin takes an "hf_" API key as the Space token.
const kHFToken = 'hf_e2eMadeUpSpaceToken';

let gw;
before(async () => { gw = await startGateway(); }, { timeout: 60000 });
after(async () => { await gw?.stop(); });

const hello = [{ role: 'user', content: 'Say hello' }];

test('a whole answer through chat.completions.create', kTestLimit, async () => {
  await gw.script({ pieces: ['Hello', ', world', '!'] });
  const completion = await gw.client().chat.completions.create({ model: 'qwen', messages: hello });

  assert.equal(completion.object, 'chat.completion');
  assert.match(completion.id, /^chatcmpl-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(completion.model, kModel);
  assert.ok(Number.isInteger(completion.created));
  assert.equal(completion.choices.length, 1);
  const [choice] = completion.choices;
  assert.equal(choice.index, 0);
  assert.equal(choice.finish_reason, 'stop');
  assert.deepEqual(choice.message, { role: 'assistant', content: 'Hello, world!' });
  // tavrin's own counts with the Qwen3 tokenizer (the reference tokenizer
  // gives the same): "<|im_start|>user\nSay hello<|im_end|>\n<|im_start|>assistant\n"
  // is 10 tokens, "Hello, world!" 4.
  assert.deepEqual(completion.usage, { prompt_tokens: 10, completion_tokens: 4, total_tokens: 14 });
});

test('stream_options.include_usage adds one usage chunk, without choices, before [DONE]', kTestLimit, async () => {
  await gw.script({ pieces: ['Hel', 'lo'] });
  const stream = await gw.client().chat.completions.create({
    model: 'qwen', messages: hello, stream: true, stream_options: { include_usage: true },
  });
  const chunks = await collect(stream);
  const last = chunks.at(-1);
  assert.deepEqual(last.choices, []);
  assert.deepEqual(last.usage, { prompt_tokens: 10, completion_tokens: 1, total_tokens: 11 });
  assert.equal(last.id, chunks[0].id);
  assert.equal(chunks.at(-2).choices[0].finish_reason, 'stop');
  assert.ok(chunks.slice(0, -1).every((c) => c.usage === undefined && c.choices.length === 1));
  assert.equal(chunks.map((c) => c.choices[0]?.delta.content ?? '').join(''), 'Hello');

  // The stream helper takes the usage into its final completion.
  await gw.script({ pieces: ['Hello, world!'] });
  const helper = gw.client().chat.completions.stream({
    model: 'qwen', messages: hello, stream_options: { include_usage: true },
  });
  const completion = await helper.finalChatCompletion();
  assert.deepEqual(completion.usage, { prompt_tokens: 10, completion_tokens: 4, total_tokens: 14 });
});

test('a streamed answer read with for await over create({stream: true})', kTestLimit, async () => {
  await gw.script({ pieces: ['Hel', 'lo, ', 'wörld 🌍', '\nbye'] });
  const stream = await gw.client().chat.completions.create({ model: 'qwen', messages: hello, stream: true });
  const chunks = await collect(stream);

  assert.ok(chunks.length >= 3, `only ${chunks.length} chunks`);
  for (const c of chunks) {
    assert.equal(c.object, 'chat.completion.chunk');
    assert.equal(c.id, chunks[0].id);
    assert.equal(c.model, kModel);
    assert.equal(c.choices.length, 1);
  }
  assert.deepEqual(chunks[0].choices[0].delta, { role: 'assistant' });
  const last = chunks.at(-1).choices[0];
  assert.deepEqual(last.delta, {});
  assert.equal(last.finish_reason, 'stop');
  assert.ok(chunks.slice(0, -1).every((c) => c.choices[0].finish_reason === undefined));
  const text = chunks.map((c) => c.choices[0].delta.content ?? '').join('');
  assert.equal(text, 'Hello, wörld 🌍\nbye');
});

test('a streamed answer read with the stream helper and finalChatCompletion', kTestLimit, async () => {
  await gw.script({ pieces: ['One', ' two', ' three'] });
  const stream = gw.client().chat.completions.stream({ model: 'qwen', messages: hello });
  const deltas = [];
  stream.on('content', (delta) => deltas.push(delta));
  let done = null;
  stream.on('content.done', ({ content }) => { done = content; });

  const completion = await stream.finalChatCompletion();
  assert.equal(deltas.join(''), 'One two three');
  assert.equal(done, 'One two three');
  assert.equal(completion.model, kModel);
  assert.equal(completion.choices[0].finish_reason, 'stop');
  assert.equal(completion.choices[0].message.role, 'assistant');
  assert.equal(completion.choices[0].message.content, 'One two three');
  assert.equal(await stream.finalContent(), 'One two three');
});

test('an error event before a whole answer reaches the SDK as a 502 APIError', kTestLimit, async () => {
  await gw.script({ pieces: ['never sent'], errorAfter: 0 });
  await assert.rejects(gw.client().chat.completions.create({ model: 'qwen', messages: hello }), (e) => {
    assert.ok(e instanceof OpenAI.InternalServerError, String(e));
    assert.equal(e.status, 502);
    assert.match(e.message, /Upstream gateway error: gradio upstream error: null/);
    return true;
  });
});

// A Space that fails after the answer began: the text already streamed
// arrives, then the SDK's iterator throws with what happened (tavrin's error
// event after the role chunk); no finish chunk claims the answer was whole.
const failureCases = [
  {
    name: 'an error event',
    script: { pieces: ['Partial ', 'answer', ' never'], errorAfter: 2, errorData: 'CUDA out of memory' },
    message: /^the Space reported an error: CUDA out of memory$/,
    code: 'space_error',
  },
  // A quota that ran out after text: the answer cannot move, it ends as a rate limit.
  {
    name: 'a quota refusal',
    script: { pieces: ['Partial ', 'answer', ' never'], errorAfter: 2, errorData: 'GPU quota exceeded' },
    message: /^the Space reported an error: GPU quota exceeded$/,
    code: 'rate_limit_exceeded',
    type: 'requests',
  },
  {
    name: 'a cut connection',
    script: { pieces: ['Partial ', 'answer', ' never'], cutAfter: 2 },
    message: /^the Space's stream broke off before the answer was complete/,
    code: 'stream_closed',
  },
  {
    name: 'a stream that ends without its complete event',
    script: { pieces: ['Partial ', 'answer', ' never'], endAfter: 2 },
    message: /^the Space closed the stream before the answer was complete$/,
    code: 'stream_closed',
  },
];

for (const c of failureCases) {
  test(`${c.name} mid-stream makes the SDK's iterator throw with the message`, kTestLimit, async () => {
    await gw.script(c.script);
    const stream = await gw.client().chat.completions.create({ model: 'qwen', messages: hello, stream: true });
    const chunks = [];
    await assert.rejects(async () => { for await (const chunk of stream) chunks.push(chunk); }, (e) => {
      assert.ok(e instanceof OpenAI.APIError, String(e));
      assert.match(e.message, c.message);
      assert.equal(e.code, c.code);
      assert.equal(e.type, c.type ?? 'upstream_error');
      return true;
    });
    assert.deepEqual(chunks[0].choices[0].delta, { role: 'assistant' });
    assert.equal(chunks.map((ch) => ch.choices[0].delta.content ?? '').join(''), 'Partial answer');
    assert.ok(chunks.every((ch) => ch.choices[0].finish_reason === undefined), 'no finish chunk');
  });
}

test('heartbeats while the model thinks reach the SDK as comments it skips', kTestLimit, async () => {
  await gw.script({ steps: [{ text: 'Thinking done: ' }, 'heartbeat', 'heartbeat', { text: 'answer' }] });
  const stream = await gw.client().chat.completions.create({ model: 'qwen', messages: hello, stream: true });
  const chunks = await collect(stream);
  assert.equal(chunks.map((c) => c.choices[0].delta.content ?? '').join(''), 'Thinking done: answer');
  assert.equal(chunks.at(-1).choices[0].finish_reason, 'stop');
});

test('the stream helper rejects finalChatCompletion when the Space fails mid-stream', kTestLimit, async () => {
  await gw.script({ pieces: ['Partial ', 'answer', ' never finished'], cutAfter: 2 });
  const stream = gw.client().chat.completions.stream({ model: 'qwen', messages: hello });
  await assert.rejects(stream.finalChatCompletion(), /the Space's stream broke off/);
});

test('a whole answer whose stream is cut is a 502', kTestLimit, async () => {
  await gw.script({ pieces: ['Partial ', 'answer', ' never finished'], cutAfter: 2 });
  await assert.rejects(gw.client().chat.completions.create({ model: 'qwen', messages: hello }), (e) => {
    assert.equal(e.status, 502);
    assert.match(e.message, /Upstream gateway error: the Space's stream broke off before the answer was complete/);
    return true;
  });
});

// The model's thinking, in the two forms the Space produces, arrives as
// reasoning_content: whole in the message, in pieces in the stream's deltas.
const reasoningCases = [
  {
    name: 'think tags',
    pieces: ['<think>\nThe user ', 'greets me.', '\n</think>\n\n', 'Hello! How ', 'can I help?'],
    reasoning: 'The user greets me.',
    content: 'Hello! How can I help?',
  },
  {
    name: 'quoted thinking block',
    pieces: ['> Thinking Process\n>\n> The user asks for the capital of France.\n', '> It is Paris.\n',
      '\n---\n\n', 'The capital of France ', 'is Paris.'],
    reasoning: 'The user asks for the capital of France.\nIt is Paris.',
    content: 'The capital of France is Paris.',
  },
];

for (const c of reasoningCases) {
  test(`reasoning in reasoning_content (${c.name}), whole answer`, kTestLimit, async () => {
    await gw.script({ pieces: c.pieces });
    const completion = await gw.client().chat.completions.create({ model: 'qwen', messages: hello });
    const { message } = completion.choices[0];
    assert.equal(message.reasoning_content, c.reasoning);
    assert.equal(message.content, c.content);
    assert.equal(completion.choices[0].finish_reason, 'stop');
  });

  test(`reasoning in reasoning_content (${c.name}), streamed`, kTestLimit, async () => {
    await gw.script({ pieces: c.pieces });
    const stream = gw.client().chat.completions.stream({ model: 'qwen', messages: hello });
    const reasoning = [];
    const kinds = [];  // the order in which reasoning and content arrive
    stream.on('chunk', (chunk) => {
      const { delta } = chunk.choices[0];
      if (delta.reasoning_content !== undefined) {
        reasoning.push(delta.reasoning_content);
        kinds.push('reasoning');
      }
      if (delta.content !== undefined) kinds.push('content');
    });
    const completion = await stream.finalChatCompletion();

    assert.ok(reasoning.length >= 2, 'the reasoning should come in more than one piece');
    assert.equal(reasoning.join(''), c.reasoning);
    assert.equal(completion.choices[0].message.content, c.content);
    assert.equal(kinds.indexOf('content'), kinds.lastIndexOf('reasoning') + 1, `order: ${kinds}`);
    assert.equal(completion.choices[0].finish_reason, 'stop');
  });
}

test('the Space receives the 13 inputs of a conversation, byte for byte', kTestLimit, async () => {
  await gw.script({ pieces: ['pong'] });
  const completion = await gw.client().chat.completions.create({
    model: 'qwen',
    messages: [
      { role: 'system', content: 'test' },
      { role: 'user', content: 'Hi' },
      { role: 'assistant', content: 'Hello' },
      { role: 'user', content: 'ping' },
    ],
  });
  assert.equal(completion.choices[0].message.content, 'pong');

  const requests = await gw.requests();
  const join = joinOf(requests);
  assert.equal(join.path, '/gradio_api/call/chat_response');
  assert.equal(join.headers['content-type'], 'application/json');
  assert.equal(join.body,
    '{"data":[{"files":[],"text":"ping"},' +
    '[{"content":[{"text":"Hi","type":"text"}],"metadata":null,"options":null,"role":"user"},' +
    '{"content":[{"text":"Hello","type":"text"}],"metadata":null,"options":null,"role":"assistant"}],' +
    'true,false,1,0.95,20,0,8192,"test","","","Qwen/Qwen3.8-Flash-Next"]}');
  assert.equal(join.inputs.length, 13);

  // The stream request follows the event id the join handed out.
  const streamReqs = requests.filter((r) => r.method === 'GET');
  assert.equal(streamReqs.length, 1);
  assert.match(streamReqs[0].path, /^\/gradio_api\/call\/chat_response\/[0-9a-f]{32}$/);
  assert.equal(streamReqs[0].headers.accept, 'text/event-stream');
  // The SDK's own User-Agent is not what the Space sees.
  for (const r of requests) assert.doesNotMatch(r.headers['user-agent'] ?? '', /OpenAI/);
});

test('sampling options and the token limit from the SDK reach their slots', kTestLimit, async () => {
  await gw.script({ pieces: ['ok'] });
  await gw.client().chat.completions.create({
    model: 'some-other-model',
    messages: hello,
    temperature: 0,
    top_p: 0.5,
    max_completion_tokens: 100,
    reasoning_effort: 'none',
  });
  const { inputs } = joinOf(await gw.requests());
  assert.deepEqual(inputs[0], { files: [], text: 'Say hello' });
  assert.equal(inputs[1], null);
  assert.deepEqual(inputs.slice(2, 9), [false, false, 0, 0.5, 20, 1.5, 100]);
  assert.equal(inputs[12], 'some-other-model');
});

// The SDK's apiKey travels as "Authorization: Bearer <key>". tavrin uses an
// hf_ key as the Space token (sent on to the Space as a bearer token), passes
// any other real key to the Space for bring-your-own-key inference, and
// ignores the placeholder sk-dummy.
const credentialCases = [
  { apiKey: 'sk-dummy', authorization: undefined, upstreamKey: '' },
  { apiKey: kHFToken, authorization: `Bearer ${kHFToken}`, upstreamKey: '' },
  { apiKey: 'sk-e2e-made-up-upstream-key', authorization: undefined, upstreamKey: 'sk-e2e-made-up-upstream-key' },
];

for (const c of credentialCases) {
  const label = c.apiKey.startsWith('hf_') ? 'an hf_ token' : c.apiKey === 'sk-dummy' ? 'sk-dummy' : 'another key';
  for (const stream of [false, true]) {
    test(`apiKey ${label} (${stream ? 'streamed' : 'whole'}): the Space's Authorization and API key slot`,
      kTestLimit, async () => {
        await gw.script({ pieces: ['ok'] });
        const client = gw.client({ apiKey: c.apiKey });
        if (stream) await collect(await client.chat.completions.create({ model: 'qwen', messages: hello, stream }));
        else await client.chat.completions.create({ model: 'qwen', messages: hello });

        const requests = await gw.requests();
        assert.equal(requests.length, 2, 'one join and one stream request');
        for (const r of requests) {
          // Compared as a flag first so that a failure does not print the header.
          assert.equal('authorization' in r.headers, c.authorization !== undefined, `${r.method} ${r.path}`);
          assert.ok(r.headers.authorization === c.authorization, `${r.method}: unexpected Authorization value`);
        }
        assert.ok(joinOf(requests).inputs[11] === c.upstreamKey, 'unexpected API key in slot 11');
      });
  }
}

test('tavrin is still running, reported no sanitizer error and logged no credential', async () => {
  assert.equal(gw.tavrinExited(), null, `tavrin exited: ${JSON.stringify(gw.tavrinExited())}`);
  const log = gw.tavrinLog();
  assert.doesNotMatch(log, /AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:/, log);
  for (const secret of [kHFToken, 'sk-e2e-made-up-upstream-key']) {
    assert.ok(!log.includes(secret), 'a credential appears in the log');
  }
});
