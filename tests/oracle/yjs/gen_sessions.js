'use strict';
// Writes a random concurrent editing session as an update bundle:
//   node gen_sessions.js OUT_FILE SEED [clients] [rounds] [opsPerRound] [mode]
// mode "mixed" edits every kind of shared type; "long" mostly types and
// deletes in one text. Besides each transaction's update, the bundle holds
// full states and diffs of replicas (with garbage-collected ranges and
// deleted content) and merges of random subsets (with skipped ranges).
const Y = require('yjs');
const { writeBundle, root } = require('./common.js');

const [, , outFile, seedArg, clientsArg, roundsArg, opsArg, modeArg] = process.argv;
if (!outFile) {
  console.error('usage: gen_sessions.js OUT_FILE SEED [clients] [rounds] [opsPerRound] [mode]');
  process.exit(2);
}
let seed = Number(seedArg || 1) >>> 0;
const nClients = Number(clientsArg || 3);
const rounds = Number(roundsArg || 20);
const opsPerRound = Number(opsArg || 4);
const mode = modeArg || 'mixed';

function rand() {  // mulberry32
  seed = (seed + 0x6D2B79F5) >>> 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const int = (n) => Math.floor(rand() * n);
const pick = (arr) => arr[int(arr.length)];
const chance = (p) => rand() < p;

const PIECES = ['a', 'b', 'xyz', ' ', '\n', 'é', 'ß', '中文', '😀', '👍🏽', '𝄞', 'naïve', 'hello ', 'Ω', '🇩🇪'];
function randomText(max = 4) {
  let s = '';
  const n = 1 + int(max);
  for (let i = 0; i < n; i++) s += pick(PIECES);
  return s;
}

function randomAny(depth = 0) {
  const k = int(depth > 2 ? 9 : 12);
  switch (k) {
    case 0: return int(1000) - 500;
    case 1: return 2 ** 40 + int(1000);  // beyond 32 bits: a float on the wire
    case 2: return 0.5 + int(10);        // float32
    case 3: return 0.1 * (1 + int(100)); // float64
    case 4: return pick([true, false]);
    case 5: return null;
    case 6: return randomText(2);
    case 7: return -0;
    case 8: return new Uint8Array([int(256), int(256), 0, 255]);
    case 9: return [randomAny(depth + 1), randomAny(depth + 1)];
    case 10: return { k: randomAny(depth + 1), 'ü': randomAny(depth + 1) };
    default: {
      const big = BigInt(int(1e9)) * 1000000007n;  // only nested: yjs refuses a bare BigInt
      return depth === 0 ? [big] : big;
    }
  }
}

const ATTRS = [{ bold: true }, { bold: null }, { italic: true }, { link: 'https://example.org/x' },
  { color: '#ff0000', size: 12 }, { code: { lang: 'js' } }];

function editText(t) {
  const len = t.length;
  const r = rand();
  if (r < 0.45 || len === 0) {
    const attrs = chance(0.3) ? pick(ATTRS) : undefined;
    t.insert(int(len + 1), randomText(), attrs);
  } else if (r < 0.75) {
    const at = int(len);
    t.delete(at, 1 + int(Math.min(6, len - at)));
  } else if (r < 0.9) {
    const at = int(len);
    t.format(at, 1 + int(Math.min(8, len - at)), pick(ATTRS));
  } else {
    t.insertEmbed(int(len + 1), pick([{ image: 'a.png' }, { formula: 'e=mc^2' }, { mention: { id: int(100) } }]),
      chance(0.5) ? { width: 100 } : undefined);
  }
}

function nestedType() {
  switch (int(5)) {
    case 0: { const t = new Y.Text(); t.insert(0, randomText()); return t; }
    case 1: { const a = new Y.Array(); a.insert(0, [randomAny(), randomAny()]); return a; }
    case 2: { const m = new Y.Map(); m.set('k', randomAny()); return m; }
    case 3: { const e = new Y.XmlElement('span'); e.setAttribute('class', 'c' + int(9)); return e; }
    default: return new Y.XmlFragment();
  }
}

function editNested(v) {
  if (v instanceof Y.XmlText) return editText(v);
  if (v instanceof Y.Text) return editText(v);
  if (v instanceof Y.Array) {
    if (v.length > 0 && chance(0.4)) { const at = int(v.length); v.delete(at, 1 + int(Math.min(3, v.length - at))); }
    else v.insert(int(v.length + 1), [randomAny(), randomAny()]);
    return;
  }
  if (v instanceof Y.Map) {
    if (chance(0.3) && v.size > 0) v.delete(pick(Array.from(v.keys())));
    else v.set('n' + int(5), randomAny());
  }
}

let subdocs = 0;
function editMap(m) {
  const keys = Array.from(m.keys());
  const r = rand();
  if (r < 0.35) m.set('k' + int(8), randomAny());
  else if (r < 0.45) m.set('bin' + int(3), new Uint8Array([int(256), int(256), int(256)]));
  else if (r < 0.6) m.set('t' + int(4), nestedType());
  else if (r < 0.65) m.set('doc' + int(2), new Y.Doc({ guid: 'sub-' + (subdocs++) + '-' + int(1e6), meta: { n: int(9) } }));
  else if (r < 0.8 && keys.length > 0) m.delete(pick(keys));  // a deleted nested type gets collected
  else if (keys.length > 0) editNested(m.get(pick(keys)));
  else m.set('k0', randomAny());
}

function editArray(a) {
  const r = rand();
  if (r < 0.4 || a.length === 0) {
    const vals = [];
    for (let i = 0, n = 1 + int(4); i < n; i++) vals.push(randomAny());
    a.insert(int(a.length + 1), vals);
  } else if (r < 0.55) {
    a.insert(int(a.length + 1), [nestedType()]);
  } else if (r < 0.85) {
    const at = int(a.length);
    a.delete(at, 1 + int(Math.min(5, a.length - at)));
  } else {
    editNested(a.get(int(a.length)));
  }
}

function xmlChildren(node, out) {
  for (const c of node.toArray()) {
    out.push(c);
    if (c instanceof Y.XmlElement) xmlChildren(c, out);
  }
  return out;
}

function editXml(frag) {
  const nodes = xmlChildren(frag, []);
  const elements = [frag, ...nodes.filter((n) => n instanceof Y.XmlElement)];
  const texts = nodes.filter((n) => n instanceof Y.XmlText);
  const r = rand();
  if (r < 0.25) {
    const parent = pick(elements);
    const e = new Y.XmlElement(pick(['p', 'h1', 'li', 'blockquote']));
    e.setAttribute('id', 'n' + int(100));
    const t = new Y.XmlText();
    t.insert(0, randomText(), chance(0.3) ? { bold: true } : undefined);
    e.insert(0, [t]);
    parent.insert(int(parent.length + 1), [e]);
  } else if (r < 0.35) {
    const parent = pick(elements);
    const t = new Y.XmlText();
    t.insert(0, randomText());
    parent.insert(int(parent.length + 1), [chance(0.8) ? t : new Y.XmlHook('hook' + int(3))]);
  } else if (r < 0.65 && texts.length > 0) {
    editText(pick(texts));
  } else if (r < 0.75 && elements.length > 1) {
    pick(elements.slice(1)).setAttribute(pick(['id', 'class', 'data-x']), randomText(1));
  } else if (r < 0.85 && elements.length > 1) {
    pick(elements.slice(1)).removeAttribute('class');
  } else {
    const parent = pick(elements);
    if (parent.length > 0) parent.delete(int(parent.length), 1);  // drops a subtree
  }
}

const cursors = new Map();
function edit(doc) {
  if (mode === 'long') {
    // Typing: mostly at the replica's cursor, sometimes a backspace or a jump.
    const t = root(doc, 't');
    let at = Math.min(cursors.get(doc) || 0, t.length);
    const r = rand();
    if (r < 0.01) at = int(t.length + 1);
    if (r < 0.12 && at > 0) {
      t.delete(at - 1, 1);
      at -= 1;
    } else if (r < 0.122 && t.length > 3) {
      t.format(Math.max(0, at - 3), 3, pick(ATTRS));
    } else {
      const s = pick(PIECES);
      t.insert(at, s);
      at += s.length;
    }
    cursors.set(doc, at);
    return;
  }
  switch (int(4)) {
    case 0: return editText(root(doc, 't'));
    case 1: return editMap(root(doc, 'm'));
    case 2: return editArray(root(doc, 'a'));
    default: return editXml(root(doc, 'x'));
  }
}

const docs = [];
const inbox = [];
const updates = [];
for (let i = 0; i < nClients; i++) {
  const d = new Y.Doc();
  d.clientID = 1 + int(0xFFFFFFF0);
  const idx = i;
  d.on('update', (u, origin) => {
    if (origin === 'remote') return;
    updates.push(u);
    for (let j = 0; j < nClients; j++) if (j !== idx) inbox[j].push(u);
  });
  docs.push(d);
  inbox.push([]);
}

const oldStates = docs.map(() => []);
for (let r = 0; r < rounds; r++) {
  for (let i = 0; i < nClients; i++) {
    const d = docs[i];
    if (mode === 'long') {
      // One transaction per round: a burst of typing.
      d.transact(() => { for (let k = 0; k < opsPerRound; k++) edit(d); });
    } else {
      for (let k = 0; k < opsPerRound; k++) {
        if (chance(0.5)) d.transact(() => edit(d));
        else d.transact(() => { edit(d); edit(d); });
      }
    }
    // Deliver part of what the others did, so edits overlap.
    const box = inbox[i];
    const n = mode === 'long' ? box.length : int(box.length + 1);
    for (const u of box.splice(0, n)) Y.applyUpdate(d, u, 'remote');
    if (mode !== 'long' || r % 50 === 0) oldStates[i].push(Y.encodeStateVector(d));
  }
  if (mode !== 'long' && chance(0.2)) {
    const i = int(nClients);
    updates.push(Y.encodeStateAsUpdate(docs[i]));
  }
  if (mode !== 'long' && chance(0.2)) {
    const i = int(nClients);
    const olds = oldStates[i];
    updates.push(Y.encodeStateAsUpdate(docs[i], pick(olds)));
  }
  if (mode !== 'long' && chance(0.15) && updates.length > 3) {
    const subset = [];
    for (let k = 0, n = 2 + int(4); k < n; k++) subset.push(pick(updates));
    updates.push(Y.mergeUpdates(subset));
  }
}
for (let i = 0; i < nClients; i++) {
  for (const u of inbox[i].splice(0)) Y.applyUpdate(docs[i], u, 'remote');
}
if (mode !== 'long') {
  updates.push(Y.encodeStateAsUpdate(docs[int(nClients)]));
  // Mix the order: full states before the updates they contain.
  for (let i = updates.length - 1; i > 0; i--) {
    if (chance(0.3)) { const j = int(i + 1); [updates[i], updates[j]] = [updates[j], updates[i]]; }
  }
}
writeBundle(outFile, updates);
