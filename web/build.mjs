// Builds the chat page for embedding: bundles and minifies src/ with
// esbuild, names the script and the style sheet by their content's hash (so
// they can be cached for good), gzips every file and writes files.txt, the
// list the CMake step (web/embed.cmake) turns into C++.
//
//   node build.mjs --out DIR [--modules NODE_MODULES]
//
// NODE_MODULES is where "npm ci" installed package-lock.json's packages
// (default: web/node_modules).
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';
import { constants, gzipSync } from 'node:zlib';

const here = path.dirname(fileURLToPath(import.meta.url));
const { values: args } = parseArgs({
  options: { out: { type: 'string' }, modules: { type: 'string', default: path.join(here, 'node_modules') } },
});
if (!args.out) throw new Error('usage: node build.mjs --out DIR [--modules NODE_MODULES]');
const out = path.resolve(args.out);
const modules = path.resolve(args.modules);

const require = createRequire(path.join(modules, 'noop.js'));
const esbuild = await import(pathToFileURL(require.resolve('esbuild')).href);

const result = await esbuild.build({
  entryPoints: [path.join(here, 'src', 'main.js')],
  bundle: true,
  minify: true,
  format: 'esm',
  target: ['chrome111', 'firefox113', 'safari16.4'],
  nodePaths: [modules],
  outdir: out,
  entryNames: 'app',
  write: false,
  metafile: true,
  logLevel: 'warning',
});

const kHashChars = 16;
const hashed = (name, bytes) => {
  const h = createHash('sha256').update(bytes).digest('hex').slice(0, kHashChars);
  const ext = path.extname(name);
  return `${path.basename(name, ext)}-${h}${ext}`;
};

// A fresh folder: files of an earlier build (other hashes) must not linger.
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
const files = [];  // [url, content type, caching, file name]
const names = {};
for (const f of result.outputFiles) {
  const base = path.basename(f.path);
  const name = hashed(base, f.contents);
  names[base] = name;
  const type = base.endsWith('.css') ? 'text/css; charset=utf-8' : 'text/javascript; charset=utf-8';
  writeFileSync(path.join(out, name), f.contents);
  files.push([`/chat/${name}`, type, 'immutable', name]);
}

let html = readFileSync(path.join(here, 'src', 'index.html'), 'utf8');
html = html.replace(/\{\{([\w.]+)\}\}/g, (_, base) => {
  if (!names[base]) throw new Error(`index.html names ${base}, which the build did not make`);
  return names[base];
});
html = html.replace(/>\s+</g, '><').trim() + '\n';
writeFileSync(path.join(out, 'chat.html'), html);
files.unshift(['/chat', 'text/html; charset=utf-8', 'revalidate', 'chat.html']);

let compressed = 0;
for (const [, , , name] of files) {
  const gz = gzipSync(readFileSync(path.join(out, name)), { level: constants.Z_BEST_COMPRESSION });
  writeFileSync(path.join(out, `${name}.gz`), gz);
  compressed += gz.length;
}
// The page is meant to load at once on a slow line: the whole of it, gzipped,
// stays within this.
const kBudgetBytes = 150 * 1024;
if (compressed > kBudgetBytes) {
  throw new Error(`the chat page is ${compressed} bytes gzipped, more than its ${kBudgetBytes}`);
}
writeFileSync(path.join(out, 'files.txt'), files.map((f) => f.join('\t')).join('\n') + '\n');
console.log(`chat page: ${files.length} files, ${compressed} bytes gzipped`);
