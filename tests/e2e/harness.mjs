// Runs the fake Space and the tavrin binary as child processes on 127.0.0.1
// for the end-to-end tests, and gives the tests an OpenAI client pointed at
// tavrin plus the fake Space's control endpoints.
//
//   TAVRIN_BIN         the tavrin executable (CTest passes the built target)
//   TAVRIN_FAKE_SPACE  the fake_space executable (CTest passes the built target;
//                      its scripts are told in tests/support/fake_space.hpp)
//
// Both children are stopped by PID when the tests end, also when they fail or
// the test process is interrupted.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

const here = path.dirname(fileURLToPath(import.meta.url));

if (!existsSync(path.join(here, 'node_modules', 'openai'))) {
  throw new Error(`the openai package is not installed: run "npm ci" in ${here}`);
}
export const { default: OpenAI } = await import('openai');

const kStartLimitMs = 20000;  // a sanitizer build starts slowly
const kBindAttempts = 5;

// Settings that tavrin reads from its environment on every request; the
// tests choose every credential themselves.
const kScrubbedEnv = ['HF_TOKEN', 'OPENAI_API_KEY', 'QWEN_API_KEY', 'OPENAI_BASE_URL', 'QWEN_BASE_URL',
  'ALL_PROXY', 'all_proxy', 'SOCKS5_PROXY', 'socks5_proxy', 'SOCKS_PROXY', 'socks_proxy'];

function childEnv() {
  const env = { ...process.env };
  for (const name of kScrubbedEnv) delete env[name];
  return env;
}

const running = new Set();  // children not yet reaped

function launch(command, args) {
  const child = spawn(command, args, { env: childEnv(), stdio: ['ignore', 'pipe', 'pipe'] });
  const proc = { child, stdout: '', stderr: '', exited: null };
  child.stdout.setEncoding('utf8').on('data', (s) => { proc.stdout += s; });
  child.stderr.setEncoding('utf8').on('data', (s) => { proc.stderr += s; });
  proc.exit = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      proc.exited = { code, signal };
      running.delete(proc);
      resolve(proc.exited);
    });
    child.on('error', (e) => {
      proc.exited = { code: null, signal: null, error: e };
      running.delete(proc);
      resolve(proc.exited);
    });
  });
  running.add(proc);
  return proc;
}

function killNow(proc) {
  if (proc.exited === null && proc.child.pid !== undefined) {
    try {
      process.kill(proc.child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

async function stop(proc) {
  if (proc.exited !== null || proc.child.pid === undefined) return;
  process.kill(proc.child.pid, 'SIGTERM');
  const exited = await Promise.race([proc.exit, sleep(3000, null)]);
  if (exited === null) {
    killNow(proc);
    await proc.exit;
  }
}

process.on('exit', () => { for (const proc of running) killNow(proc); });
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    for (const proc of running) killNow(proc);
    process.exit(1);
  });
}

async function withDeadline(what, promise, ms) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([promise, deadline]);
  } finally {
    clearTimeout(timer);
  }
}

async function startFakeSpace(bin) {
  const proc = launch(bin, ['--port', '0']);
  const port = await withDeadline('fake Space start', new Promise((resolve, reject) => {
    const onData = () => {
      const m = /^listening (\d+)\n/.exec(proc.stdout);
      if (m) resolve(Number(m[1]));
    };
    proc.child.stdout.on('data', onData);
    proc.exit.then((e) => reject(new Error(`fake Space exited (${JSON.stringify(e)}): ${proc.stderr}`)));
  }), kStartLimitMs);
  return { proc, port };
}

// A port that was free a moment ago; tavrin may still lose it to another
// process, so startTavrin tries again with a new one when tavrin exits.
function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function healthy(port) {
  try {
    const res = await fetch(`http://127.0.0.1:${port}/healthz`, { signal: AbortSignal.timeout(1000) });
    await res.arrayBuffer();
    return res.status === 200;
  } catch {
    return false;
  }
}

async function startTavrin(bin, endpoint, extraArgs) {
  const failures = [];
  for (let attempt = 0; attempt < kBindAttempts; attempt++) {
    const port = await freePort();
    const proc = launch(bin, ['-port', String(port), '-endpoint', endpoint, ...extraArgs]);
    const until = Date.now() + kStartLimitMs;
    while (proc.exited === null && Date.now() < until) {
      if (await healthy(port)) return { proc, port };
      await sleep(25);
    }
    if (proc.exited === null) {
      await stop(proc);
      throw new Error(`tavrin did not answer /healthz on port ${port} within ${kStartLimitMs} ms: ${proc.stderr}`);
    }
    failures.push(`port ${port}: ${JSON.stringify(proc.exited)} ${proc.stderr.trim()}`);
  }
  throw new Error(`tavrin did not start:\n${failures.join('\n')}`);
}

// The controls of one fake Space at url.
function spaceControls(url) {
  const control = async (method, p, body) => {
    const res = await fetch(url + p, {
      method,
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(5000),
    });
    if (res.status !== 200) throw new Error(`fake Space ${method} ${p}: status ${res.status}`);
    return res.json();
  };
  return {
    url,
    async script(s) {
      await control('POST', '/__reset');
      await control('POST', '/__script', s);
    },
    requests: () => control('GET', '/__requests'),
    streams: () => control('GET', '/__streams'),
    release: () => control('POST', '/__release'),
  };
}

// Starts the fake Space and tavrin in front of it, tavrin with tavrinArgs
// after its port and endpoint. The returned object holds the tavrin base URL,
// a client factory and the fake Space's controls. With fallbacks, that many
// more fake Spaces are started and named by -fallback-endpoints, in order;
// spaces holds the controls of all of them, the -endpoint's first.
export async function startGateway({ tavrinArgs = [], fallbacks = 0 } = {}) {
  const bin = process.env.TAVRIN_BIN;
  if (!bin || !existsSync(bin)) throw new Error(`TAVRIN_BIN must name the tavrin executable (got ${JSON.stringify(bin)})`);
  const fakeBin = process.env.TAVRIN_FAKE_SPACE;
  if (!fakeBin || !existsSync(fakeBin)) {
    throw new Error(`TAVRIN_FAKE_SPACE must name the fake_space executable (got ${JSON.stringify(fakeBin)})`);
  }

  const space = await startFakeSpace(fakeBin);
  const extra = [];  // further instances (another())
  const others = [];  // the fallback Spaces
  let tavrin;
  try {
    for (let i = 0; i < fallbacks; i++) others.push(await startFakeSpace(fakeBin));
    const fallbackArgs = others.length === 0 ? []
      : ['-fallback-endpoints', others.map((o) => `http://127.0.0.1:${o.port}`).join(',')];
    tavrin = await startTavrin(bin, `http://127.0.0.1:${space.port}`, [...fallbackArgs, ...tavrinArgs]);
  } catch (e) {
    for (const o of [space, ...others]) await stop(o.proc);
    throw e;
  }
  const spaceURL = `http://127.0.0.1:${space.port}`;
  const controls = spaceControls(spaceURL);

  return {
    baseURL: `http://127.0.0.1:${tavrin.port}/v1`,
    // An SDK client for tavrin. No retries, so every failure shows; the time
    // limit keeps a stuck answer from hanging the suite.
    client(options = {}) {
      return new OpenAI({ baseURL: this.baseURL, apiKey: 'sk-dummy', maxRetries: 0, timeout: 15000, ...options });
    },
    // Sets the fake Space's reply for the next requests and forgets what it
    // recorded before.
    script: controls.script,
    // What the fake Space received since the last script, oldest first.
    requests: controls.requests,
    // The event streams it served since the last script, with how each ended.
    streams: controls.streams,
    // Lets held streams and stalled requests go on.
    release: controls.release,
    // Another tavrin in front of the same fake Space (an instance of a
    // scale-out), with args after its port and endpoint; stopped with the rest.
    async another(args = []) {
      const other = await startTavrin(bin, spaceURL, args);
      extra.push(other);
      return {
        baseURL: `http://127.0.0.1:${other.port}/v1`,
        client: (options = {}) => new OpenAI({
          baseURL: `http://127.0.0.1:${other.port}/v1`, apiKey: 'sk-dummy', maxRetries: 0, timeout: 15000, ...options,
        }),
        log: () => other.proc.stderr,
        stop: () => stop(other.proc),
      };
    },
    // tavrin's standard error so far.
    tavrinLog: () => tavrin.proc.stderr,
    tavrinExited: () => tavrin.proc.exited,
    // Every fake Space, the -endpoint's first, then the fallbacks in order.
    spaces: [controls, ...others.map((o) => spaceControls(`http://127.0.0.1:${o.port}`))],
    // tavrin's /readyz: its status and JSON body.
    async readyz() {
      const res = await fetch(`http://127.0.0.1:${tavrin.port}/readyz`, { signal: AbortSignal.timeout(5000) });
      return { status: res.status, body: await res.json() };
    },
    async stop() {
      for (const other of extra) await stop(other.proc);
      await stop(tavrin.proc);
      for (const o of [space, ...others]) await stop(o.proc);
    },
  };
}

// Debian's redis-server on 127.0.0.1 and a free port, without persistence,
// stopped by PID. stop() kills it (as a crash would); start() brings it back
// on the same port, empty. With a password, it takes commands only after
// AUTH (--requirepass), and url names it.
export async function startRedis({ password = '' } = {}) {
  const port = await freePort();
  let proc = null;
  const answers = async () => new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.setTimeout(500, () => { socket.destroy(); resolve(false); });
    socket.on('error', () => resolve(false));
    socket.on('connect', () => socket.write('PING\r\n'));
    socket.on('data', (d) => {
      socket.destroy();
      resolve(d.toString().startsWith('+PONG') || d.toString().startsWith('-NOAUTH'));
    });
  });
  const redis = {
    port,
    url: `redis://${password ? `:${encodeURIComponent(password)}@` : ''}127.0.0.1:${port}/0`,
    async start() {
      proc = launch('/usr/bin/redis-server', ['--bind', '127.0.0.1', '--port', String(port), '--save', '',
        '--appendonly', 'no', '--daemonize', 'no', '--logfile', '',
        ...(password ? ['--requirepass', password] : [])]);
      const until = Date.now() + kStartLimitMs;
      while (proc.exited === null && Date.now() < until) {
        if (await answers()) return;
        await sleep(20);
      }
      throw new Error(`redis-server did not answer on port ${port}: ${proc.stderr}`);
    },
    async stop() {
      if (proc === null) return;
      killNow(proc);
      await proc.exit;
      proc = null;
    },
  };
  await redis.start();
  return redis;
}

// The join request (POST) of a recorded call and its 13 inputs.
export function joinOf(requests) {
  const joins = requests.filter((r) => r.method === 'POST');
  if (joins.length !== 1) throw new Error(`expected one join request, got ${joins.length}`);
  return { ...joins[0], inputs: JSON.parse(joins[0].body).data };
}

// Every join request (POST) of the recorded calls with its 13 inputs, oldest
// first: one per chat, for agents that call more than once.
export function joinsOf(requests) {
  return requests.filter((r) => r.method === 'POST').map((j) => ({ ...j, inputs: JSON.parse(j.body).data }));
}

// Reads every chunk of a raw SDK stream (create({stream: true})).
export async function collect(stream) {
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return chunks;
}
