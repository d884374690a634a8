// The chat page: conversations on the left, the open one in the middle, the
// composer below. Answers stream from tavrin's /v1/chat/completions.
import { ChatError, authHeaders, errorFromResponse, streamChat } from './chat_stream.js';
import { renderMarkdown } from './markdown.js';
import * as store from './store.js';
import './style.css';

const $ = (id) => document.getElementById(id);
const el = {
  sidebar: $('sidebar'), newChat: $('new-chat'), chatList: $('chat-list'), menu: $('menu'),
  model: $('model'), settingsToggle: $('settings-toggle'), settings: $('settings'),
  system: $('system'), thinking: $('thinking'), temperature: $('temperature'),
  messages: $('messages'), notice: $('notice'), keyForm: $('key-form'), keyInput: $('key-input'),
  composer: $('composer'), input: $('input'), send: $('send'), stop: $('stop'),
};

const state = {
  chats: store.loadChats(),
  currentId: null,
  settings: store.loadSettings(),
  accessKey: store.loadAccessKey(),
  running: null,       // { controller, msg } while an answer streams
  afterKey: [],        // what to do once an access key is given
  answerWaitsForKey: false,  // an answer was refused for its key: no other may start
};

function currentChat() {
  return state.chats.find((c) => c.id === state.currentId) ?? null;
}

function node(tag, className, text) {
  const n = document.createElement(tag);
  if (className) n.className = className;
  if (text !== undefined) n.textContent = text;
  return n;
}

// ---- plain words for what went wrong

function formatWait(seconds) {
  if (seconds < 60) return `${seconds} s`;
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  return [h ? `${h} h` : '', m ? `${m} min` : '', s ? `${s} s` : ''].filter(Boolean).join(' ');
}

function describeError(e) {
  switch (e.kind) {
    case 'quota':
      return e.retryAfter != null
        ? `The Space's quota is used up for now. Try again in ${formatWait(e.retryAfter)}. (${e.message})`
        : `The Space's quota is used up or its queue is full; try again later. (${e.message})`;
    case 'unreachable':
      return 'tavrin cannot be reached: check that it is running and that this page was opened from it.';
    case 'upstream':
      return `The Space could not be reached or failed before answering. (${e.message})`;
    case 'refused':
      return `tavrin refused the request: ${e.message}`;
    case 'stream':
      return e.code === 'timeout'
        ? `The Space took too long; the answer stopped here. (${e.message})`
        : `The answer stopped: ${e.message}`;
    case 'cut':
      return 'The connection broke before the answer was complete.';
    case 'key':
      return 'That access key was not accepted.';
    default:
      return String(e.message ?? e);
  }
}

function showNotice(text) {
  el.notice.textContent = text;
  el.notice.hidden = !text;
}

// ---- the access key (asked for on a 401, kept for this tab)

function askForKey(then, rejected) {
  state.afterKey.push(then);
  showNotice(rejected ? 'That access key was not accepted: enter another one.' : '');
  el.keyForm.hidden = false;
  el.keyInput.value = '';
  el.keyInput.focus();
}

el.keyForm.addEventListener('submit', (ev) => {
  ev.preventDefault();
  const key = el.keyInput.value.trim();
  if (!key) return;
  state.accessKey = key;
  store.saveAccessKey(key);
  el.keyForm.hidden = true;
  showNotice('');
  const pending = state.afterKey;
  state.afterKey = [];
  for (const then of pending) then();
});

// ---- models

async function loadModels() {
  let res;
  try {
    res = await fetch('/v1/models', { headers: authHeaders(state.accessKey) });
  } catch {
    showNotice(describeError(new ChatError('unreachable', '')));
    return;
  }
  if (res.status === 401) {
    askForKey(loadModels, Boolean(state.accessKey));
    return;
  }
  if (!res.ok) {
    showNotice(describeError(await errorFromResponse(res)));
    return;
  }
  const list = await res.json().catch(() => ({ data: [] }));
  const ids = (list.data ?? []).map((m) => m.id).filter((id) => typeof id === 'string');
  const chosen = state.settings.model;
  if (chosen && !ids.includes(chosen)) ids.push(chosen);
  el.model.replaceChildren(...ids.map((id) => {
    const o = node('option', '', id);
    o.value = id;
    return o;
  }));
  el.model.value = chosen && ids.includes(chosen) ? chosen : (ids[0] ?? '');
}

// ---- settings

function showSettings() {
  const s = state.settings;
  el.system.value = s.system;
  el.thinking.checked = s.thinking;
  el.temperature.value = s.temperature;
}

function readSettings() {
  state.settings = {
    model: el.model.value,
    system: el.system.value,
    thinking: el.thinking.checked,
    temperature: el.temperature.value,
  };
  store.saveSettings(state.settings);
}

for (const input of [el.model, el.system, el.thinking, el.temperature]) {
  input.addEventListener('change', readSettings);
}
el.settingsToggle.addEventListener('click', () => {
  el.settings.hidden = !el.settings.hidden;
  el.settingsToggle.setAttribute('aria-expanded', String(!el.settings.hidden));
});

// ---- the conversation list

function chatTitle(chat) {
  const first = chat.messages.find((m) => m.role === 'user');
  return first ? first.content.slice(0, 60) : 'New chat';
}

function renderChatList() {
  el.chatList.replaceChildren(...state.chats.map((chat) => {
    const li = node('li', chat.id === state.currentId ? 'current' : '');
    const open = node('button', 'open', chatTitle(chat));
    open.type = 'button';
    open.addEventListener('click', () => openChat(chat.id));
    const del = node('button', 'delete', '\u00d7');
    del.type = 'button';
    del.title = 'Delete this conversation';
    del.setAttribute('aria-label', `Delete "${chatTitle(chat)}"`);
    del.addEventListener('click', () => deleteChat(chat.id));
    li.append(open, del);
    return li;
  }));
}

function openChat(id) {
  if (state.running) return;
  state.currentId = id;
  document.body.classList.remove('menu-open');
  renderChatList();
  renderMessages();
  el.input.focus();
}

function newChat() {
  if (state.running) return;
  const existing = state.chats.find((c) => c.messages.length === 0);
  if (existing) return openChat(existing.id);
  state.chats.unshift({ id: store.newChatId(), messages: [] });
  store.saveChats(state.chats);
  openChat(state.chats[0].id);
}

function deleteChat(id) {
  if (state.running && state.currentId === id) return;
  state.chats = state.chats.filter((c) => c.id !== id);
  store.saveChats(state.chats);
  if (state.currentId === id) state.currentId = state.chats[0]?.id ?? null;
  if (!state.currentId) return newChat();
  renderChatList();
  renderMessages();
}

el.newChat.addEventListener('click', newChat);
el.menu.addEventListener('click', () => document.body.classList.toggle('menu-open'));

// ---- messages

function usageText(u) {
  return `${u.prompt_tokens} prompt + ${u.completion_tokens} completion = ${u.total_tokens} tokens`;
}

function toolCallView(call) {
  const box = node('div', 'tool-call');
  box.append(node('div', 'tool-name', `Tool call: ${call.name || '(unnamed)'}`));
  let args = call.arguments;
  try {
    args = JSON.stringify(JSON.parse(call.arguments), null, 2);
  } catch {
    // shown as it came
  }
  box.append(node('pre', 'tool-args', args));
  return box;
}

// Draws msg into view (made on the first call and kept, so the reasoning
// block keeps its open state while the answer streams).
function drawMessage(msg, view) {
  if (!view) {
    view = node('article', `msg ${msg.role}`);
    view.msg = msg;
  }
  if (msg.role === 'user') {
    view.replaceChildren(node('div', 'text', msg.content));
    return view;
  }
  let details = view.querySelector(':scope > details.reasoning');
  if (msg.reasoning && !details) {
    details = node('details', 'reasoning');
    details.append(node('summary', '', 'Thinking'), node('div', 'reasoning-text'));
    details.open = msg.reasoningOpen ?? true;
    details.addEventListener('toggle', () => { msg.reasoningOpen = details.open; });
    view.prepend(details);
  }
  if (details) {
    details.querySelector('.reasoning-text').textContent = msg.reasoning;
    details.classList.toggle('streaming', Boolean(msg.streaming && !msg.content));
    if (msg.reasoningOpen !== undefined && details.open !== msg.reasoningOpen) details.open = msg.reasoningOpen;
  }
  const parts = [];
  if (msg.content) {
    const content = node('div', 'content');
    content.innerHTML = renderMarkdown(msg.content);
    parts.push(content);
  }
  if (msg.toolCalls?.length) parts.push(...msg.toolCalls.filter(Boolean).map(toolCallView));
  if (msg.streaming && !msg.content && !msg.reasoning && !msg.toolCalls?.length) {
    parts.push(node('div', 'waiting', 'Waiting for the Space\u2026'));
  }
  if (msg.stopped) parts.push(node('div', 'stopped', 'Stopped.'));
  if (msg.error) parts.push(node('div', 'error', msg.error));
  if (msg.usage) parts.push(node('div', 'usage', usageText(msg.usage)));
  for (const old of view.querySelectorAll(':scope > :not(details.reasoning)')) old.remove();
  view.append(...parts);
  return view;
}

function renderMessages() {
  const chat = currentChat();
  el.messages.replaceChildren(...(chat?.messages ?? []).map((m) => drawMessage(m)));
  el.messages.scrollTop = el.messages.scrollHeight;
}

// Redraws msg where it is shown; a reader at the bottom stays there.
function redraw(msg) {
  const view = [...el.messages.children].find((v) => v.msg === msg);
  if (!view) return;
  const atBottom = el.messages.scrollHeight - el.messages.scrollTop - el.messages.clientHeight < 40;
  drawMessage(msg, view);
  if (atBottom) el.messages.scrollTop = el.messages.scrollHeight;
}

// Redraws the streaming message at most once a frame.
let redrawPending = false;
function scheduleRedraw() {
  if (redrawPending) return;
  redrawPending = true;
  requestAnimationFrame(() => {
    redrawPending = false;
    if (state.running) redraw(state.running.msg);
  });
}

// ---- sending

// The history as the API takes it: the system prompt, then every turn with
// something in it (an answer that failed before any text is left out).
function requestMessages(chat) {
  const out = [];
  if (state.settings.system.trim()) out.push({ role: 'system', content: state.settings.system });
  for (const m of chat.messages) {
    if (m.role === 'user') {
      out.push({ role: 'user', content: m.content });
    } else if (m.content || m.toolCalls?.length) {
      const turn = { role: 'assistant', content: m.content };
      if (m.toolCalls?.length) {
        turn.tool_calls = m.toolCalls.filter(Boolean).map((c) => ({
          id: c.id, type: 'function', function: { name: c.name, arguments: c.arguments },
        }));
      }
      out.push(turn);
    }
  }
  return out;
}

function requestBody(chat) {
  const s = state.settings;
  const body = {
    model: s.model || undefined,
    messages: requestMessages(chat),
    stream: true,
    stream_options: { include_usage: true },
    reasoning_effort: s.thinking ? 'medium' : 'none',
  };
  const t = Number.parseFloat(s.temperature);
  if (s.temperature !== '' && Number.isFinite(t)) body.temperature = t;
  return body;
}

function applyChunk(msg, chunk) {
  if (chunk.usage) msg.usage = chunk.usage;
  const delta = chunk.choices?.[0]?.delta;
  if (!delta) return;
  if (delta.reasoning_content) msg.reasoning = (msg.reasoning ?? '') + delta.reasoning_content;
  if (delta.content) {
    // The answer has begun: the thinking folds away (a click opens it).
    if (!msg.content && msg.reasoning) msg.reasoningOpen = false;
    msg.content += delta.content;
  }
  for (const tc of delta.tool_calls ?? []) {
    msg.toolCalls ??= [];
    const i = tc.index ?? msg.toolCalls.length;
    const call = (msg.toolCalls[i] ??= { id: tc.id ?? '', name: '', arguments: '' });
    if (tc.id) call.id = tc.id;
    if (tc.function?.name) call.name += tc.function.name;
    if (tc.function?.arguments) call.arguments += tc.function.arguments;
  }
}

function setRunning(running) {
  state.running = running;
  el.send.hidden = Boolean(running);
  el.stop.hidden = !running;
  document.body.classList.toggle('answering', Boolean(running));
}

async function answer(chat) {
  const msg = { role: 'assistant', content: '', streaming: true };
  const body = requestBody(chat);
  chat.messages.push(msg);
  const controller = new AbortController();
  setRunning({ controller, msg });
  renderMessages();
  showNotice('');
  try {
    await streamChat({ body, key: state.accessKey, signal: controller.signal, onChunk: (chunk) => {
      applyChunk(msg, chunk);
      scheduleRedraw();
    } });
  } catch (thrown) {
    const e = thrown instanceof ChatError ? thrown : new ChatError('stream', String(thrown?.message ?? thrown));
    if (e.kind === 'key') {
      chat.messages.pop();
      setRunning(null);
      renderMessages();
      state.answerWaitsForKey = true;
      askForKey(() => {
        state.answerWaitsForKey = false;
        answer(chat);
      }, Boolean(state.accessKey));
      return;
    }
    if (e.kind === 'aborted') msg.stopped = true;
    else msg.error = describeError(e);
  } finally {
    msg.streaming = false;
  }
  setRunning(null);
  store.saveChats(state.chats);
  renderChatList();
  redraw(msg);
}

function send() {
  const text = el.input.value;
  if (!text.trim() || state.running) return;
  if (state.answerWaitsForKey) {
    el.keyInput.focus();
    return;
  }
  let chat = currentChat();
  if (!chat) {
    newChat();
    chat = currentChat();
  }
  readSettings();
  chat.messages.push({ role: 'user', content: text });
  el.input.value = '';
  store.saveChats(state.chats);
  renderChatList();
  answer(chat);
}

el.composer.addEventListener('submit', (ev) => {
  ev.preventDefault();
  send();
});
el.input.addEventListener('keydown', (ev) => {
  // Enter sends; Shift+Enter (and Enter while an input method composes) breaks the line.
  if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
    ev.preventDefault();
    send();
  }
});
el.stop.addEventListener('click', () => state.running?.controller.abort());

// ---- start

// An answer the page was streaming when it was closed stays as far as it got.
for (const chat of state.chats) for (const m of chat.messages ?? []) delete m.streaming;
showSettings();
state.currentId = state.chats[0]?.id ?? null;
if (!state.currentId) newChat();
else openChat(state.currentId);
loadModels();
