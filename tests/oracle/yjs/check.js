'use strict';
// Checks a merged update against applying the bundle's updates one by one:
//   node check.js BUNDLE MERGED [STATE_VECTOR]
// Prints "ok" or the first difference, exit status 0 / 1.
const fs = require('fs');
const Y = require('yjs');
const { readBundle, content } = require('./common.js');

const [, , bundleFile, mergedFile, svFile] = process.argv;
const updates = readBundle(bundleFile);
const merged = new Uint8Array(fs.readFileSync(mergedFile));

function fail(msg) {
  console.log(msg);
  process.exit(1);
}

function svObject(sv) {
  const m = Y.decodeStateVector(sv);
  return JSON.stringify(Array.from(m.entries()).sort((a, b) => a[0] - b[0]));
}

function dsObject(doc) {
  const ds = Y.createDeleteSetFromStructStore(doc.store);
  const out = [];
  for (const [client, items] of ds.clients) {
    // Adjacent ranges are joined so that only the deleted clocks count.
    const rs = [];
    for (const it of [...items].sort((a, b) => a.clock - b.clock)) {
      const last = rs[rs.length - 1];
      if (last && last[0] + last[1] >= it.clock) last[1] = Math.max(last[1], it.clock + it.len - last[0]);
      else rs.push([it.clock, it.len]);
    }
    out.push([client, rs]);
  }
  out.sort((a, b) => a[0] - b[0]);
  return JSON.stringify(out);
}

function applyAll(list) {
  const d = new Y.Doc();
  for (const u of list) Y.applyUpdate(d, u);
  return d;
}

// Content (see common.js for loose), state vector and delete set.
function view(doc, loose) {
  return { content: JSON.stringify(content(doc, loose)), sv: svObject(Y.encodeStateVector(doc)), ds: dsObject(doc) };
}
const same = (a, b) => a.content === b.content && a.sv === b.sv && a.ds === b.ds;

const expected = applyAll(updates);
const actual = new Y.Doc();
try {
  Y.applyUpdate(actual, merged);
} catch (e) {
  fail('yjs refused the merged update: ' + e);
}
if (actual.store.pendingStructs !== null || actual.store.pendingDs !== null) {
  if (expected.store.pendingStructs === null && expected.store.pendingDs === null) {
    fail('merged update leaves pending structs or deletes');
  }
}

const sve = svObject(Y.encodeStateVector(expected));
if (svObject(Y.encodeStateVector(actual)) !== sve) {
  fail('state vector differs\nexpected: ' + sve + '\nactual:   ' + svObject(Y.encodeStateVector(actual)));
}
if (svObject(Y.encodeStateVectorFromUpdate(merged)) !== sve) {
  fail('state vector of the merged update differs: ' + svObject(Y.encodeStateVectorFromUpdate(merged)));
}
if (svFile) {
  const svc = svObject(new Uint8Array(fs.readFileSync(svFile)));
  if (svc !== sve) fail('state vector computed from the merged update differs\nexpected: ' + sve + '\nactual:   ' + svc);
}

const ve = view(expected, false);
const va = view(actual, false);
if (!same(ve, va)) {
  const le = view(expected, true);
  const la = view(actual, true);
  if (same(le, la)) {
    console.log('note: surrogate pairs replaced by U+FFFD differ (order-dependent in yjs)');
  } else {
    // Yjs's own result can depend on the order in which a replica receives
    // updates (formatting clean-up after remote changes). Then the merge must
    // give what some order of application gives.
    let s = 12345;
    const rnd = () => { s = (s * 1103515245 + 12345) % 2147483648; return s / 2147483648; };
    const others = [applyAll([...updates].reverse()), applyAll([Y.mergeUpdates(updates)])];
    for (let i = 0; i < 6; i++) {
      const sh = [...updates];
      for (let j = sh.length - 1; j > 0; j--) { const k = Math.floor(rnd() * (j + 1)); [sh[j], sh[k]] = [sh[k], sh[j]]; }
      others.push(applyAll(sh));
    }
    const views = others.map((d) => view(d, true));
    const orderDependent = views.some((v) => !same(v, le));
    if (!orderDependent || !views.some((v) => same(v, la))) {
      for (const k of ['content', 'sv', 'ds']) {
        if (le[k] !== la[k]) fail(k + ' differs\nexpected: ' + le[k] + '\nactual:   ' + la[k]);
      }
    }
    console.log('note: yjs gives different documents for different orders; the merge matches one of them');
  }
}

// The merged update must also merge cleanly with yjs and re-encode to the same document.
const again = new Y.Doc();
Y.applyUpdate(again, Y.mergeUpdates([merged, Y.encodeStateAsUpdate(actual)]));
if (!same(view(again, true), view(actual, true))) fail('yjs merge of the merged update with the state differs');
console.log('ok');
