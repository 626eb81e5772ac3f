'use strict';
// Times Y.mergeUpdates on the same update bundles as bench_yjs_bench:
//   node yjs_bench.js ORACLE_DIR SCENARIO BUNDLE... 
// SCENARIO "all": merge every update of each bundle at once;
// "save": fold the last 100 updates of each bundle, one merge each, into the
// merge of the others (what a text save does).
// Prints the best of three runs in milliseconds.
const path = require('path');
const [, , oracleDir, scenario, ...bundles] = process.argv;
const Y = require(path.join(oracleDir, 'node_modules', 'yjs'));
const { readBundle } = require(path.join(oracleDir, 'common.js'));

const sets = bundles.map(readBundle);
const prepared = scenario === 'save'
  ? sets.map((u) => ({ state: Y.mergeUpdates(u.slice(0, Math.max(0, u.length - 100))), tail: u.slice(-100) }))
  : null;

function once() {
  const t0 = process.hrtime.bigint();
  if (scenario === 'save') {
    for (const p of prepared) {
      let state = p.state;
      for (const u of p.tail) state = Y.mergeUpdates([state, u]);
    }
  } else {
    for (const u of sets) Y.mergeUpdates(u);
  }
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

let best = Infinity;
for (let i = 0; i < 3; i++) best = Math.min(best, once());
console.log(best.toFixed(2));
