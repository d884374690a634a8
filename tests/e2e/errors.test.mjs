// Errors as the clients read them: on every route a request that accepts JSON
// gets OpenAI's {"error": {...}} body, so the OpenAI SDK (APIError.message),
// the AI SDK (APICallError.message) and LangChain show the cause, not a bare
// status; a final upstream failure says x-should-retry: false, so an SDK's
// own retries do not multiply tavrin's.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { createOpenAI } from '@ai-sdk/openai';
import { createOpenAICompatible } from '@ai-sdk/openai-compatible';
import { HumanMessage } from '@langchain/core/messages';
import { ChatOpenAI } from '@langchain/openai';
import { APICallError, generateText } from 'ai';
import { joinsOf, startGateway } from './harness.mjs';

const kTestLimit = { timeout: 60000 };

let gw, client;
before(async () => {
  gw = await startGateway();
  client = gw.client();
}, { timeout: 60000 });
after(async () => { await gw?.stop(); });

test('chat route: the OpenAI SDK, the AI SDK and LangChain show the cause', kTestLimit, async () => {
  const cause = 'n must be 1: only one choice is supported';
  await assert.rejects(
    client.chat.completions.create({ model: 'qwen', n: 2, messages: [{ role: 'user', content: 'hi' }] }),
    (e) => {
      assert.equal(e.status, 400);
      assert.match(e.message, new RegExp(cause));
      assert.equal(e.type, 'invalid_request_error');
      return true;
    },
  );

  const provider = createOpenAICompatible({ name: 'tavrin', baseURL: gw.baseURL, apiKey: 'sk-dummy' });
  await assert.rejects(
    generateText({ model: provider.chatModel('qwen'), maxRetries: 0, prompt: 'hi', stopSequences: ['a', 'b', 'c', 'd', 'e'] }),
    (e) => {
      assert.ok(APICallError.isInstance(e), String(e));
      assert.equal(e.statusCode, 400);
      assert.match(e.message, /stop takes at most 4 sequences/);
      return true;
    },
  );

  const lc = new ChatOpenAI({ model: 'qwen', apiKey: 'sk-dummy', configuration: { baseURL: gw.baseURL }, maxRetries: 0, n: 2 });
  await assert.rejects(lc.invoke([new HumanMessage('hi')]), (e) => {
    assert.match(e.message, new RegExp(cause));
    return true;
  });
});

test('without JSON in Accept the body stays plain text', kTestLimit, async () => {
  const res = await fetch(`${gw.baseURL}/chat/completions`, {
    method: 'POST',
    body: JSON.stringify({ model: 'qwen', n: 2, messages: [{ role: 'user', content: 'hi' }] }),
  });
  assert.equal(res.status, 400);
  assert.match(res.headers.get('content-type'), /^text\/plain/);
  assert.equal(await res.text(), 'n must be 1: only one choice is supported\n');
});

test('a final upstream failure is not retried by the SDK on top of tavrin', kTestLimit, async () => {
  // Every join fails; tavrin makes its own 5 attempts, then answers 502.
  await gw.script({ joinStatus: 500 });
  const retrying = gw.client({ maxRetries: 2 });
  let failure;
  try {
    await retrying.chat.completions.create({ model: 'qwen', messages: [{ role: 'user', content: 'hi' }] });
  } catch (e) {
    failure = e;
  }
  assert.ok(failure, 'the call failed');
  assert.equal(failure.status, 502);
  assert.match(failure.message, /Upstream gateway error/);
  assert.equal(failure.headers.get('x-should-retry'), 'false');
  const joins = (await gw.requests()).filter((r) => r.method === 'POST');
  assert.equal(joins.length, 5, 'tavrin\'s own attempts only');

  // The same on the Responses route, read by the AI SDK's default provider.
  // The AI SDK retries every 5xx whatever the header says (its own
  // maxRetries decides), so it is asked for none here.
  await gw.script({ joinStatus: 500 });
  const openai = createOpenAI({ baseURL: gw.baseURL, apiKey: 'sk-dummy' });
  await assert.rejects(generateText({ model: openai('qwen'), prompt: 'hi', maxRetries: 0 }), (e) => {
    assert.ok(APICallError.isInstance(e), String(e));
    assert.equal(e.statusCode, 502);
    assert.match(e.message, /Upstream gateway error: upstream join error/);
    assert.equal(e.responseHeaders['x-should-retry'], 'false');
    return true;
  });
  assert.equal(joinsOf(await gw.requests()).length, 5);
});
