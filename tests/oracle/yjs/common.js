'use strict';
// Shared helpers of the Yjs oracle scripts: update bundles and a canonical
// view of a document's content.
const fs = require('fs');
const Y = require('yjs');

// Bundle: a sequence of [u32 little-endian length][update bytes].
function writeBundle(file, updates) {
  const parts = [];
  for (const u of updates) {
    const len = Buffer.alloc(4);
    len.writeUInt32LE(u.length, 0);
    parts.push(len, Buffer.from(u));
  }
  fs.writeFileSync(file, Buffer.concat(parts));
}

function readBundle(file) {
  const buf = fs.readFileSync(file);
  const out = [];
  let pos = 0;
  while (pos < buf.length) {
    const len = buf.readUInt32LE(pos);
    pos += 4;
    out.push(new Uint8Array(buf.subarray(pos, pos + len)));
    pos += len;
  }
  return out;
}

// Loose mode writes every character outside the BMP as two U+FFFD. Yjs
// replaces both halves of a surrogate pair with U+FFFD when an item is cut
// between them, and whether a replica cuts there depends on the order in
// which it received the updates: replicas (and yjs's own sequential and
// merged application) can differ in exactly this and nothing else.
let loose = false;
const ASTRAL = /[\u{10000}-\u{10FFFF}]/gu;

function norm(v) {
  if (v === undefined) return { undef: true };
  if (v === null || typeof v === 'boolean' || typeof v === 'string') return v;
  if (typeof v === 'number') {
    if (Object.is(v, -0)) return { num: '-0' };
    if (!Number.isFinite(v)) return { num: String(v) };
    return v;
  }
  if (typeof v === 'bigint') return { big: v.toString() };
  if (v instanceof Uint8Array) return { bin: Array.from(v) };
  if (v instanceof Y.Doc) return { doc: v.guid };
  if (v instanceof Y.XmlText) return { xmltext: normDelta(v.toDelta()) };
  if (v instanceof Y.Text) return { text: normDelta(v.toDelta()) };
  if (v instanceof Y.XmlElement) {
    return { el: v.nodeName, attrs: normObject(v.getAttributes()), children: v.toArray().map(norm) };
  }
  if (v instanceof Y.XmlHook) return { hook: v.hookName, map: normObject(Object.fromEntries(v.entries())) };
  if (v instanceof Y.XmlFragment) return { frag: v.toArray().map(norm) };
  if (v instanceof Y.Map) return { map: normObject(Object.fromEntries(v.entries())) };
  if (v instanceof Y.Array) return { arr: v.toArray().map(norm) };
  if (Array.isArray(v)) return v.map(norm);
  if (typeof v === 'object') return { obj: normObject(v) };
  return { other: String(v) };
}

function normObject(o) {
  const out = {};
  for (const k of Object.keys(o).sort()) out[k] = norm(o[k]);
  return out;
}

function normDelta(delta) {
  return delta.map((op) => {
    const ins = typeof op.insert === 'string' && loose ? op.insert.replace(ASTRAL, '\uFFFD\uFFFD') : op.insert;
    const r = { insert: norm(ins) };
    if (op.attributes) r.attributes = normObject(op.attributes);
    return r;
  });
}

const ROOTS = { t: 'text', m: 'map', a: 'array', x: 'xml' };

function root(doc, name) {
  switch (ROOTS[name]) {
    case 'text': return doc.getText(name);
    case 'map': return doc.getMap(name);
    case 'array': return doc.getArray(name);
    default: return doc.getXmlFragment(name);
  }
}

function content(doc, looseMode = false) {
  loose = looseMode;
  const out = {};
  for (const name of Object.keys(ROOTS)) out[name] = norm(root(doc, name));
  return out;
}

module.exports = { writeBundle, readBundle, content, root, ROOTS };
