// LangChain (@langchain/openai's ChatOpenAI) against tavrin and the fake
// Space: streaming, structured output both ways LangChain asks for it, and a
// tool loop that answers with a ToolMessage.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { HumanMessage, SystemMessage } from '@langchain/core/messages';
import { tool } from '@langchain/core/tools';
import { ChatOpenAI } from '@langchain/openai';
import { z } from 'zod';
import { joinsOf, startGateway } from './harness.mjs';

const kTestLimit = { timeout: 30000 };

let gw;
before(async () => { gw = await startGateway(); }, { timeout: 60000 });
after(async () => { await gw?.stop(); });

function chat(options = {}) {
  return new ChatOpenAI({
    model: 'qwen', apiKey: 'sk-dummy', configuration: { baseURL: gw.baseURL }, maxRetries: 0, timeout: 15000,
    ...options,
  });
}

test('stream() yields the answer in pieces, reasoning kept apart', kTestLimit, async () => {
  await gw.script({ pieces: ['<think>A greeting.</think>', 'Hello', ' from', ' LangChain'] });
  const pieces = [];
  for await (const chunk of await chat().stream([new SystemMessage('Be brief.'), new HumanMessage('Say hello')])) {
    if (typeof chunk.content === 'string' && chunk.content !== '') pieces.push(chunk.content);
  }
  assert.ok(pieces.length >= 3, `pieces: ${JSON.stringify(pieces)}`);
  assert.equal(pieces.join(''), 'Hello from LangChain');
  const [join] = joinsOf(await gw.requests());
  assert.equal(join.inputs[9], 'Be brief.');
  assert.equal(join.inputs[0].text, 'Say hello');
});

const getWeather = tool(async ({ city }) => JSON.stringify({ city, sky: 'sunny', temp_c: 21 }), {
  name: 'get_weather',
  description: 'Current weather in a city',
  schema: z.object({ city: z.string() }),
});

test('a tool loop: the AIMessage tool call runs, and its ToolMessage turn gets the answer', kTestLimit, async () => {
  await gw.script({ sequence: [
    { pieces: ['<tool_call>\n{"name": "get_weather", ', '"arguments": {"city": "Paris"}}\n</tool_call>'] },
    { pieces: ['It is sunny in Paris.'] },
  ] });
  const llm = chat().bindTools([getWeather]);
  const question = new HumanMessage('What is the weather in Paris?');
  const ai = await llm.invoke([question]);
  assert.equal(ai.tool_calls.length, 1);
  assert.equal(ai.tool_calls[0].name, 'get_weather');
  assert.deepEqual(ai.tool_calls[0].args, { city: 'Paris' });
  assert.match(ai.tool_calls[0].id, /^call_[0-9a-f]{8}$/);

  const toolMessage = await getWeather.invoke(ai.tool_calls[0]);
  assert.equal(toolMessage.tool_call_id, ai.tool_calls[0].id);
  const answer = await llm.invoke([question, ai, toolMessage]);
  assert.equal(answer.content, 'It is sunny in Paris.');
  assert.deepEqual(answer.tool_calls, []);

  const [, second] = joinsOf(await gw.requests());
  assert.equal(second.inputs[0].text,
    '<tool_response name="get_weather">\n{"city":"Paris","sky":"sunny","temp_c":21}\n</tool_response>');
  assert.deepEqual(second.inputs[1].map((t) => [t.role, t.content[0]?.text]), [
    ['user', 'What is the weather in Paris?'],
    ['assistant', '<tool_call>\n{"name": "get_weather", "arguments": {"city":"Paris"}}\n</tool_call>'],
  ]);
});

const person = z.object({ name: z.string(), age: z.number().int() });

test('withStructuredOutput, method functionCalling: the forced tool call is the object', kTestLimit, async () => {
  await gw.script({ pieces: ['<tool_call>\n{"name": "person", "arguments": {"name": "Ada", "age": 36}}\n</tool_call>'] });
  const got = await chat().withStructuredOutput(person, { name: 'person', method: 'functionCalling' })
    .invoke('Ada Lovelace, 36.');
  assert.deepEqual(got, { name: 'Ada', age: 36 });
  const [join] = joinsOf(await gw.requests());
  assert.match(join.inputs[9], /"name": "person"/, 'the schema reaches the Space as a tool');
});

test('withStructuredOutput, LangChain\'s default (json_schema): the object out of a chatty reply',
  kTestLimit, async () => {
    await gw.script({ pieces: ['Here you go: {"name": "Ada", ', '"age": 36} Anything else?'] });
    const got = await chat().withStructuredOutput(person, { name: 'person' }).invoke('Ada Lovelace, 36.');
    assert.deepEqual(got, { name: 'Ada', age: 36 });
    const [join] = joinsOf(await gw.requests());
    assert.match(join.inputs[9], /"age"/, 'the schema reaches the system prompt');
  });

// tavrin's counts with the Qwen3 tokenizer: the system and user turns in the
// chat template and the assistant's opening are 18 tokens; the answer as the
// model wrote it, "<think>\nA greeting.\n</think>\n\nHello from LangChain", 11.
test('usage_metadata carries tavrin\'s counts, invoked and streamed', kTestLimit, async () => {
  const messages = [new SystemMessage('Be brief.'), new HumanMessage('Say hello')];
  const want = { input_tokens: 18, output_tokens: 11, total_tokens: 29 };
  const script = { pieces: ['<think>A greeting.</think>', 'Hello', ' from', ' LangChain'] };
  await gw.script(script);
  const answer = await chat().invoke(messages);
  assert.deepEqual(pickCounts(answer.usage_metadata), want);

  // ChatOpenAI asks for stream_options.include_usage; the usage chunk comes last.
  await gw.script(script);
  let whole;
  for await (const chunk of await chat().stream(messages)) whole = whole ? whole.concat(chunk) : chunk;
  assert.equal(whole.content, 'Hello from LangChain');
  assert.deepEqual(pickCounts(whole.usage_metadata), want);
});

function pickCounts(u) {
  return u && { input_tokens: u.input_tokens, output_tokens: u.output_tokens, total_tokens: u.total_tokens };
}
