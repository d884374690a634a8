// A reply's Markdown as safe HTML: marked renders it, with any HTML the reply
// itself holds escaped so that it shows as text, and DOMPurify cleans the
// result, so no markup of the model's can run script or load anything.
import DOMPurify from 'dompurify';
import { Marked } from 'marked';

const kEscapes = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => kEscapes[c]);
}

const marked = new Marked({
  gfm: true,
  renderer: {
    // Raw HTML in a reply (a block or an inline tag) is shown as written.
    html({ text, block }) {
      return block ? `<p class="raw-html">${escapeHtml(text.trim())}</p>\n` : escapeHtml(text);
    },
  },
});

// Links open apart from the page and tell the target nothing about it.
DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A' && node.hasAttribute('href')) {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  }
});

const kPurifyConfig = {
  USE_PROFILES: { html: true },
  // The page's style sheet is its only style (style-src 'self'), and nothing
  // in a reply may take input or submit.
  FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select'],
  FORBID_ATTR: ['style'],
};

export function renderMarkdown(text) {
  return DOMPurify.sanitize(marked.parse(text, { async: false }), kPurifyConfig);
}
