#!/usr/bin/env node
// Turns the pages' build output into a C++ source holding the compiled-in pages table:
// every file brotli-compressed on its own under the key "/" + its path relative to the
// build folder, the SHA-256 hashes of the script files, and the hashes of each HTML
// file's inline scripts (for the pages' Content-Security-Policy).
//
//   node generate.mjs <pages build folder> <output .cpp> [function name]
//
// The function name (default compiled_pages) lets tests build tables of their own.
// An empty or missing build folder gives an empty table.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const [, , buildDir, outFile, fnName = 'compiled_pages'] = process.argv;
if (!buildDir || !outFile || !/^[A-Za-z_][A-Za-z0-9_]*$/.test(fnName)) {
  console.error('usage: node generate.mjs <pages build folder> <output .cpp> [function name]');
  process.exit(2);
}

const SCRIPT_EXTENSIONS = ['.js', '.mjs'];

function walk(dir) {
  const files = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = join(dir, entry.name);
    if (entry.isDirectory()) files.push(...walk(full));
    else if (entry.isFile() || (entry.isSymbolicLink() && statSync(full).isFile())) files.push(full);
  }
  return files;
}

function cspHash(bytes) {
  return `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;
}

// The text of every inline <script> element (one without a src attribute), exactly as
// it stands between the tags: that is what the browser hashes.
function inlineScripts(html) {
  const scripts = [];
  const re = /<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi;
  for (let m; (m = re.exec(html)); ) {
    if (/(^|\s)src\s*=/i.test(m[1])) continue;
    scripts.push(m[2]);
  }
  return scripts;
}

// A C++ string literal of arbitrary bytes. Printable ASCII stays as it is, everything
// else becomes a three-digit octal escape (never ambiguous with what follows).
function cppBytes(buf) {
  const lines = [];
  let line = '';
  for (const b of buf) {
    if (b >= 0x20 && b < 0x7f && b !== 0x22 && b !== 0x5c && b !== 0x3f) line += String.fromCharCode(b);
    else line += '\\' + b.toString(8).padStart(3, '0');
    if (line.length >= 120) {
      lines.push(`"${line}"`);
      line = '';
    }
  }
  if (line.length || !lines.length) lines.push(`"${line}"`);
  return lines.join('\n    ');
}

const files = existsSync(buildDir) ? walk(buildDir) : [];
const entries = files
  .map((full) => ({ key: '/' + relative(buildDir, full).split(sep).join('/'), bytes: readFileSync(full) }))
  .sort((a, b) => Buffer.compare(Buffer.from(a.key), Buffer.from(b.key)));

const scriptHashes = [];
const pageHashes = [];
let rawTotal = 0;
let packedTotal = 0;
const out = [];
out.push('// Generated from the pages\' build output by framework/pages_table/generate.mjs. Do not edit.');
out.push('#include "framework/pages_table/pages.hpp"');
out.push('');
out.push('namespace framework::pages {');
out.push('namespace {');
out.push('using namespace std::string_view_literals;');
entries.forEach((e, i) => {
  const packed = brotliCompressSync(e.bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
      [constants.BROTLI_PARAM_SIZE_HINT]: e.bytes.length
    }
  });
  rawTotal += e.bytes.length;
  packedTotal += packed.length;
  e.index = i;
  out.push(`// ${e.key.replace(/[^\x20-\x7e]/g, '?').replace(/\*\//g, '* /')} (${e.bytes.length} bytes)`);
  out.push(`constexpr unsigned char d${i}[] =\n    ${cppBytes(packed)};`);
  if (SCRIPT_EXTENSIONS.some((x) => e.key.endsWith(x))) scriptHashes.push(cspHash(e.bytes));
  if (e.key.endsWith('.html')) {
    const hashes = inlineScripts(e.bytes.toString('utf8')).map((s) => cspHash(Buffer.from(s, 'utf8')));
    if (hashes.length) pageHashes.push({ key: e.key, hashes });
  }
});

const key = (k) => `${cppBytes(Buffer.from(k, 'utf8'))}sv`;
if (entries.length) {
  out.push('constexpr PageEntry kEntries[] = {');
  for (const e of entries) out.push(`    {${key(e.key)}, d${e.index}, sizeof(d${e.index}) - 1},`);
  out.push('};');
}
if (scriptHashes.length) {
  out.push('constexpr std::string_view kScriptHashes[] = {');
  for (const h of scriptHashes) out.push(`    ${key(h)},`);
  out.push('};');
}
pageHashes.forEach((p, i) => {
  out.push(`constexpr std::string_view kPage${i}[] = {${p.hashes.map(key).join(', ')}};`);
});
if (pageHashes.length) {
  out.push('constexpr PageHashes kPageHashes[] = {');
  pageHashes.forEach((p, i) => out.push(`    {${key(p.key)}, kPage${i}, ${p.hashes.length}},`));
  out.push('};');
}
out.push('}  // namespace');
out.push('');
out.push(`const PageTable& ${fnName}() {`);
out.push('  static constexpr PageTable table{');
out.push(entries.length ? `      kEntries, ${entries.length},` : '      nullptr, 0,');
out.push(scriptHashes.length ? `      kScriptHashes, ${scriptHashes.length},` : '      nullptr, 0,');
out.push(pageHashes.length ? `      kPageHashes, ${pageHashes.length},` : '      nullptr, 0,');
out.push('  };');
out.push('  return table;');
out.push('}');
out.push('');
out.push('}  // namespace framework::pages');
out.push('');

mkdirSync(dirname(outFile), { recursive: true });
const tmp = `${outFile}.tmp${process.pid}`;
writeFileSync(tmp, out.join('\n'));
renameSync(tmp, outFile);
console.log(
  `pages table: ${entries.length} files, ${rawTotal} bytes -> ${packedTotal} compressed, ` +
    `${scriptHashes.length} script hashes, ${pageHashes.length} pages with inline scripts`
);
