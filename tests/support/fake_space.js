#!/usr/bin/env node
// A fake Gradio Space for tavrin's tests and benchmarks: a dependency-free HTTP
// server on 127.0.0.1 that serves the two Gradio call endpoints of the Space's
// chat_response function the way Gradio 4.x/5.x does, with replies chosen by
// the test.
//
//   node fake_space.js [--port 0] [--heartbeat-ms 15000]
//
// prints "listening PORT\n" on stdout once it accepts connections, and runs
// until it is killed.
//
// Gradio endpoints (any path prefix, so "/x/gradio_api/..." works too):
//   POST {prefix}/gradio_api/call/chat_response   body {"data": [13 inputs]}
//   GET  {prefix}/gradio_api/call/chat_response/{event_id}
//
// Control endpoints (not recorded):
//   POST /__script    body: a script (below); replaces the current one and
//                     restarts its join and stream counters.
//   GET  /__requests  the recorded requests, oldest first, as a JSON list of
//                     {"method", "path", "headers": {lower-case name: value},
//                      "rawHeaders": [[name as sent, value], ...], "body"}.
//   POST /__reset     forgets the script, the requests and the pending events,
//                     and drops every open stream.
//
// Script (every member optional):
//   pieces          list of strings: the assistant text, one generating event
//                   per piece, each appended to the text so far. Without
//                   pieces the reply echoes the new user message:
//                   ["Echo: ", <message text>].
//   delayMs         pause before every piece (heartbeats flow meanwhile).
//   contentAs       "string" (default) or "parts": the assistant content as
//                   a string or as [{"type": "text", "text": ...}].
//   extraOutputs    the output list elements after the message list; default
//                   ["", null] (the cleared text box and the state).
//   joinStatuses    statuses for the first join requests, e.g. [503, 503];
//                   later ones get 200. 503 carries Gradio's queue-full body.
//   joinBody        the raw body of a 200 join reply, in place of
//                   {"event_id":"..."} (an unreadable reply; the event is
//                   still created under its id).
//   eventId         the event id to hand out, in place of a random one.
//   streamStatuses  statuses for the first stream requests; later ones 200.
//   errorAfter      after this many pieces send an error event and end.
//   errorData       the error event's data: null (default) or a text.
//   cutAfter        after this many pieces drop the connection (the chunked
//                   body is left unfinished).
//   stallAfter      after this many pieces send nothing more but heartbeats
//                   until the client goes away or /__reset.
//   heartbeatMs     quiet time before a heartbeat event; 0 turns them off.
//                   Default: --heartbeat-ms, else Gradio's 15 s.
//   noFinalNewline  end with the complete event's data line lacking its line
//                   feed (and the blank line after it).
//   raw             the whole stream body as given, in place of the events.
'use strict';

const http = require('node:http');
const crypto = require('node:crypto');

function parseArgs(argv) {
  const args = { port: 0, heartbeatMs: 15000 };
  for (let i = 0; i < argv.length; i += 2) {
    const value = Number(argv[i + 1]);
    if (argv[i] === '--port' && Number.isInteger(value)) args.port = value;
    else if (argv[i] === '--heartbeat-ms' && Number.isInteger(value)) args.heartbeatMs = value;
    else {
      process.stderr.write(`usage: fake_space.js [--port N] [--heartbeat-ms N]\n`);
      process.exit(2);
    }
  }
  return args;
}

const args = parseArgs(process.argv.slice(2));

// JSON as Python's json.dumps writes it, which is how Gradio writes each data
// line: ", " and ": " separators, every character outside printable ASCII as a
// lower-case \uXXXX escape (UTF-16 units, so surrogate pairs beyond the BMP).
// Two limits of doing this from JavaScript: a float that is whole prints
// without ".0", and object keys that look like integers come first.
const kPythonEscapes = { '"': '\\"', '\\': '\\\\', '\n': '\\n', '\r': '\\r', '\t': '\\t',
  '\b': '\\b', '\f': '\\f' };

function pyString(s) {
  return '"' + s.replace(/[\\"]|[^ -~]/g, (c) =>
    kPythonEscapes[c] ?? '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0')) + '"';
}

function pyDumps(v) {
  if (v === null || v === undefined) return 'null';
  if (typeof v === 'string') return pyString(v);
  if (typeof v === 'number') return Number.isFinite(v) ? String(v) : v > 0 ? 'Infinity' : v < 0 ? '-Infinity' : 'NaN';
  if (typeof v === 'boolean') return v ? 'true' : 'false';
  if (Array.isArray(v)) return '[' + v.map(pyDumps).join(', ') + ']';
  return '{' + Object.entries(v).map(([k, x]) => pyString(k) + ': ' + pyDumps(x)).join(', ') + '}';
}

// Gradio's chat message as it leaves the Chatbot component.
function chatMessage(role, content) {
  return { role, metadata: null, content, options: null };
}

let script = {};
let joins = 0;    // join requests since the script was set
let streams = 0;  // stream requests since the script was set
let requests = [];
const events = new Map();      // event id -> { inputs, script }
const openStreams = new Set();  // responses still streaming

function record(req, body) {
  const headers = {};
  for (const [name, value] of Object.entries(req.headers)) {
    headers[name] = Array.isArray(value) ? value.join(', ') : value;
  }
  const rawHeaders = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) {
    rawHeaders.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  }
  requests.push({ method: req.method, path: req.url, headers, rawHeaders, body: body.toString('utf8') });
}

// FastAPI's JSON replies are compact (separators "," and ":").
function sendJson(res, status, value) {
  const body = typeof value === 'string' ? value : JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

function detailFor(status) {
  return status === 503 ? 'Queue is full. Max size is 1 and size is 1.' : http.STATUS_CODES[status] ?? 'Error';
}

function handleJoin(res, body) {
  let parsed;
  try {
    parsed = JSON.parse(body.toString('utf8'));
  } catch (e) {
    // FastAPI's request validation: an unreadable body or one without "data" is 422.
    return sendJson(res, 422, { detail: [{ type: 'json_invalid', loc: ['body', 0], msg: 'JSON decode error' }] });
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed) || !('data' in parsed)) {
    return sendJson(res, 422, { detail: [{ type: 'missing', loc: ['body', 'data'], msg: 'Field required', input: parsed }] });
  }
  const status = (script.joinStatuses ?? [])[joins++] ?? 200;
  if (status !== 200) return sendJson(res, status, { detail: detailFor(status) });
  // Gradio's event ids are uuid4().hex.
  const id = script.eventId ?? crypto.randomUUID().replaceAll('-', '');
  events.set(id, { inputs: Array.isArray(parsed.data) ? parsed.data : [], script });
  sendJson(res, 200, script.joinBody ?? { event_id: id });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function handleStream(req, res, id) {
  const status = (script.streamStatuses ?? [])[streams++] ?? 200;
  if (status !== 200) return sendJson(res, status, { detail: detailFor(status) });

  // Starlette's StreamingResponse for the event stream; the body is chunked.
  res.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8' });
  const event = events.get(id);
  // An event id the queue does not know is answered 200 with an error event.
  if (event === undefined) return res.end('event: error\ndata: "404: Not Found"\n\n');
  events.delete(id);  // an event is streamed once

  const s = event.script;
  let closed = false;
  openStreams.add(res);
  res.on('close', () => { closed = true; openStreams.delete(res); });

  let lastWrite = Date.now();
  let flushed = Promise.resolve();  // settles once the last write reached the socket
  const send = (name, data) => {
    if (closed) return;
    flushed = new Promise((resolve) => res.write(`event: ${name}\ndata: ${data}\n\n`, resolve));
    lastWrite = Date.now();
  };
  // Gradio's queue sends a heartbeat whenever the event has been quiet for
  // heartbeat_rate (15 s), also between generating events.
  const heartbeatMs = s.heartbeatMs ?? args.heartbeatMs;
  const pause = async (ms) => {
    const until = Date.now() + ms;
    while (!closed && Date.now() < until) {
      await sleep(Math.min(50, until - Date.now()));
      if (heartbeatMs > 0 && Date.now() - lastWrite >= heartbeatMs) send('heartbeat', 'null');
    }
  };

  if (s.raw !== undefined) {
    await pause(s.delayMs ?? 0);
    if (!closed) res.end(s.raw);
    return;
  }

  // Element 0 is the chat: the history the client sent (slot 1), the new
  // user message (slot 0) and the assistant message growing piece by piece.
  const [message, history] = event.inputs;
  const userText = typeof message === 'string' ? message : message?.text ?? '';
  const chat = (Array.isArray(history) ? history : []).map((m) => chatMessage(m?.role ?? null, m?.content ?? null));
  chat.push(chatMessage('user', userText));
  const pieces = s.pieces ?? ['Echo: ', userText];
  const extra = s.extraOutputs ?? ['', null];
  let text = '';
  const outputs = () => {
    const content = s.contentAs === 'parts' ? [{ type: 'text', text }] : text;
    return pyDumps([[...chat, chatMessage('assistant', content)], ...extra]);
  };

  // Every generating event carries the whole output so far, never a diff.
  for (let i = 0; ; i++) {
    if (i === s.errorAfter) {
      send('error', pyDumps(s.errorData ?? null));
      if (!closed) res.end();
      return;
    }
    if (i === s.cutAfter) {
      await flushed;  // the pieces before the cut do reach the client
      return res.destroy();
    }
    if (i === s.stallAfter) return pause(Infinity);
    if (i === pieces.length) break;
    await pause(s.delayMs ?? 0);
    if (closed) return;
    text += pieces[i];
    send('generating', outputs());
  }
  // complete repeats the last output, then the response simply ends.
  if (closed) return;
  res.end(s.noFinalNewline ? `event: complete\ndata: ${outputs()}` : `event: complete\ndata: ${outputs()}\n\n`);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

const kJoinPath = /^(.*)\/gradio_api\/call\/chat_response\/?$/;
const kStreamPath = /^(.*)\/gradio_api\/call\/chat_response\/([^/]+)$/;

async function handle(req, res) {
  const body = await readBody(req);
  const path = req.url.split('?')[0];

  if (path === '/__script' && req.method === 'POST') {
    try {
      script = JSON.parse(body.toString('utf8')) ?? {};
    } catch (e) {
      return sendJson(res, 400, { detail: `bad script: ${e.message}` });
    }
    joins = 0;
    streams = 0;
    return sendJson(res, 200, { ok: true });
  }
  if (path === '/__requests' && req.method === 'GET') return sendJson(res, 200, requests);
  if (path === '/__reset' && req.method === 'POST') {
    script = {};
    joins = 0;
    streams = 0;
    requests = [];
    events.clear();
    for (const r of openStreams) r.destroy();
    return sendJson(res, 200, { ok: true });
  }

  record(req, body);
  if (req.method === 'POST' && kJoinPath.test(path)) return handleJoin(res, body);
  const m = kStreamPath.exec(path);
  if (req.method === 'GET' && m) {
    let id;
    try {
      id = decodeURIComponent(m[2]);
    } catch (e) {
      id = m[2];
    }
    return handleStream(req, res, id);
  }
  sendJson(res, 404, { detail: 'Not Found' });
}

const server = http.createServer((req, res) => {
  handle(req, res).catch((e) => {
    process.stderr.write(`fake_space: ${e.stack}\n`);
    res.destroy();
  });
});
server.listen(args.port, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
