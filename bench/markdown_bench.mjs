// Converts a Markdown file with @lexical/markdown's $convertFromMarkdownString
// in a headless editor and prints the median time of several runs as JSON:
//   node bench/markdown_bench.mjs FILE [RUNS]   ->   {"median_ms": ..., "runs": ..., "blocks": ...}
// With a third argument `export`, FILE is a stored document (JSON text) and each run reads it
// into the editor and writes it out with $convertToMarkdownString, the editor's own export.
// Uses the packages pinned for the tests in tests/oracle/lexical.

import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/oracle/lexical/package.json', import.meta.url));
const { createHeadlessEditor } = require('@lexical/headless');
const { HeadingNode, QuoteNode } = require('@lexical/rich-text');
const { ListNode, ListItemNode } = require('@lexical/list');
const { CodeNode, CodeHighlightNode } = require('@lexical/code');
const { LinkNode, AutoLinkNode } = require('@lexical/link');
const { $convertFromMarkdownString, $convertToMarkdownString, TRANSFORMERS } = require('@lexical/markdown');
const { $getRoot } = require('lexical');

const [file, runsArg, mode] = process.argv.slice(2);
const markdown = readFileSync(file, 'utf8');
const runs = Number(runsArg || 5);

function newEditor() {
  return createHeadlessEditor({
    nodes: [HeadingNode, QuoteNode, ListNode, ListItemNode, CodeNode, CodeHighlightNode, LinkNode, AutoLinkNode],
    onError: (error) => {
      throw error;
    },
  });
}

function exportOnce() {
  const editor = newEditor();
  const start = process.hrtime.bigint();
  editor.setEditorState(editor.parseEditorState(markdown));
  const text = editor.getEditorState().read(() => $convertToMarkdownString(TRANSFORMERS));
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  return { ms, blocks: 0, bytes: text.length };
}

function convertOnce() {
  if (mode === 'export') return exportOnce();
  const editor = newEditor();
  const start = process.hrtime.bigint();
  editor.update(() => $convertFromMarkdownString(markdown, TRANSFORMERS), { discrete: true });
  // The document as JSON text, as our converter delivers it.
  const json = JSON.stringify(editor.getEditorState().toJSON());
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  let blocks = 0;
  editor.getEditorState().read(() => {
    blocks = $getRoot().getChildrenSize();
  });
  return { ms, blocks, bytes: json.length };
}

convertOnce(); // warm-up
const times = [];
let last;
for (let i = 0; i < runs; i++) {
  last = convertOnce();
  times.push(last.ms);
}
times.sort((a, b) => a - b);
process.stdout.write(JSON.stringify({ median_ms: times[Math.floor(times.length / 2)], runs, blocks: last.blocks }) + '\n');
