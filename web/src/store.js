// What the page keeps: the conversations and the settings in localStorage
// (this browser, every tab), the access key in sessionStorage (this tab only,
// gone when it closes).
const kChatsKey = 'tavrin.chats';
const kSettingsKey = 'tavrin.settings';
const kAccessKey = 'tavrin.accessKey';

function read(storage, key, fallback) {
  try {
    const v = JSON.parse(storage.getItem(key));
    return v ?? fallback;
  } catch {
    return fallback;
  }
}

function write(storage, key, value) {
  try {
    storage.setItem(key, JSON.stringify(value));
  } catch {
    // storage full or refused: the page goes on without keeping it
  }
}

export const defaultSettings = { model: '', system: '', thinking: true, temperature: '' };

export function loadChats() {
  const chats = read(localStorage, kChatsKey, []);
  return Array.isArray(chats) ? chats : [];
}

export function saveChats(chats) {
  write(localStorage, kChatsKey, chats);
}

export function loadSettings() {
  return { ...defaultSettings, ...read(localStorage, kSettingsKey, {}) };
}

export function saveSettings(settings) {
  write(localStorage, kSettingsKey, settings);
}

export function loadAccessKey() {
  return sessionStorage.getItem(kAccessKey) ?? '';
}

export function saveAccessKey(key) {
  sessionStorage.setItem(kAccessKey, key);
}

export function newChatId() {
  return `${Date.now().toString(36)}-${crypto.getRandomValues(new Uint32Array(1))[0].toString(36)}`;
}
