'use strict';
// Applies one update to a fresh document and prints its content as JSON:
//   node show.js UPDATE_FILE
const fs = require('fs');
const Y = require('yjs');
const { content } = require('./common.js');

const doc = new Y.Doc();
try {
  Y.applyUpdate(doc, new Uint8Array(fs.readFileSync(process.argv[2])));
} catch (e) {
  console.log('yjs refused the update: ' + e);
  process.exit(1);
}
if (doc.store.pendingStructs !== null) {
  console.log('update left pending structs');
  process.exit(1);
}
console.log(JSON.stringify(content(doc)));
