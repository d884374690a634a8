// One chat request to tavrin's /v1/chat/completions, streamed: the chunks go
// to onChunk as they arrive; a failure is thrown as a ChatError whose kind
// tells the page what to say.
import { createParser } from 'eventsource-parser';

export class ChatError extends Error {
  // kind: 'key' (401), 'quota' (429, retryAfter in seconds or null),
  // 'refused' (another 4xx), 'upstream' (5xx), 'unreachable' (no answer at
  // all), 'stream' (the stream's own error event), 'cut' (the stream ended
  // before its end), 'aborted' (the user stopped it).
  constructor(kind, message, { retryAfter = null, code = null } = {}) {
    super(message);
    this.kind = kind;
    this.retryAfter = retryAfter;
    this.code = code;
  }
}

// Seconds from a Retry-After value (delta-seconds or an HTTP date), or null.
export function parseRetryAfter(value, now = Date.now()) {
  if (value == null || value === '') return null;
  if (/^\d+$/.test(value.trim())) return Number(value.trim());
  const when = Date.parse(value);
  return Number.isNaN(when) ? null : Math.max(0, Math.ceil((when - now) / 1000));
}

export function authHeaders(key) {
  return key ? { Authorization: `Bearer ${key}` } : {};
}

// The message of an error answer: OpenAI's {"error": {"message"}} or the
// plain text tavrin writes.
async function errorMessage(res) {
  const text = await res.text().catch(() => '');
  try {
    const body = JSON.parse(text);
    if (body?.error?.message) return body.error.message;
  } catch {
    // plain text
  }
  return text.trim() || `HTTP ${res.status}`;
}

export async function errorFromResponse(res) {
  const message = await errorMessage(res);
  if (res.status === 401) return new ChatError('key', message);
  if (res.status === 429) {
    return new ChatError('quota', message, { retryAfter: parseRetryAfter(res.headers.get('Retry-After')) });
  }
  if (res.status >= 500) return new ChatError('upstream', message);
  return new ChatError('refused', message);
}

// The wait a Space's quota refusal names in its text ("... retry in
// 0:09:48"), in seconds, or null.
export function waitInText(text) {
  const m = /retry in (?:(\d+):)?(\d+):(\d\d)\b/i.exec(text ?? '');
  return m ? Number(m[1] ?? 0) * 3600 + Number(m[2]) * 60 + Number(m[3]) : null;
}

function streamError(error) {
  const code = error?.code ?? null;
  const message = error?.message ?? 'the answer failed';
  if (code === 'rate_limit_exceeded') return new ChatError('quota', message, { code, retryAfter: waitInText(message) });
  return new ChatError('stream', message, { code });
}

export async function streamChat({ body, key, signal, onChunk }) {
  let res;
  try {
    res = await fetch('/v1/chat/completions', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...authHeaders(key) },
      body: JSON.stringify(body),
      signal,
    });
  } catch (e) {
    if (signal?.aborted) throw new ChatError('aborted', 'stopped');
    throw new ChatError('unreachable', String(e?.message ?? e));
  }
  if (!res.ok) throw await errorFromResponse(res);

  let done = false;
  let failure = null;
  const parser = createParser({
    onEvent(event) {
      if (event.data === '[DONE]') {
        done = true;
        return;
      }
      let chunk;
      try {
        chunk = JSON.parse(event.data);
      } catch {
        failure ??= new ChatError('stream', 'an unreadable event in the answer');
        return;
      }
      if (chunk.error) {
        failure ??= streamError(chunk.error);
        return;
      }
      onChunk(chunk);
    },
  });
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  try {
    for (;;) {
      const { value, done: end } = await reader.read();
      if (end) break;
      parser.feed(value);
    }
  } catch (e) {
    if (signal?.aborted) throw new ChatError('aborted', 'stopped');
    throw new ChatError('cut', String(e?.message ?? e));
  }
  if (failure) throw failure;
  if (!done) throw new ChatError('cut', 'the answer ended before its end');
}
