// Headless editor used by the C++ tests as an outside check of the rich-text
// documents the converters read and write.
//
//   node editor.mjs roundtrip FILE   FILE holds [{"name":..., "document": "<json text>"}, ...];
//                                    prints one JSON line per case: {"name","ok","error"}
//   node editor.mjs documents        prints {"name": <document>, ...} written by the editor itself

import { readFileSync } from 'node:fs';

import { createHeadlessEditor } from '@lexical/headless';
import { HeadingNode, QuoteNode, $createHeadingNode, $createQuoteNode } from '@lexical/rich-text';
import { ListNode, ListItemNode, $createListNode, $createListItemNode } from '@lexical/list';
import { CodeNode, CodeHighlightNode, $createCodeNode } from '@lexical/code';
import { LinkNode, AutoLinkNode, $createLinkNode } from '@lexical/link';
import { HorizontalRuleNode, $createHorizontalRuleNode } from '@lexical/extension';
import {
  $applyNodeReplacement,
  $createLineBreakNode,
  $createParagraphNode,
  $createTabNode,
  $createTextNode,
  $getRoot,
  DecoratorNode,
} from 'lexical';

// No package ships an equation node; this one has the serialised shape the
// application writes: type, version, equation, inline.
class EquationNode extends DecoratorNode {
  static getType() {
    return 'equation';
  }
  static clone(node) {
    return new EquationNode(node.__equation, node.__inline, node.__key);
  }
  static importJSON(json) {
    return $createEquationNode(json.equation, json.inline);
  }
  constructor(equation = '', inline = false, key) {
    super(key);
    this.__equation = equation;
    this.__inline = inline;
  }
  exportJSON() {
    return { type: 'equation', version: 1, equation: this.getLatest().__equation, inline: this.getLatest().__inline };
  }
  createDOM() {
    return document.createElement(this.__inline ? 'span' : 'div');
  }
  updateDOM() {
    return false;
  }
  decorate() {
    return null;
  }
}

function $createEquationNode(equation, inline) {
  return $applyNodeReplacement(new EquationNode(equation, inline));
}

function newEditor() {
  return createHeadlessEditor({
    namespace: 'drelva-oracle',
    nodes: [
      HeadingNode,
      QuoteNode,
      ListNode,
      ListItemNode,
      CodeNode,
      CodeHighlightNode,
      LinkNode,
      AutoLinkNode,
      HorizontalRuleNode,
      EquationNode,
    ],
    onError: (error) => {
      throw error;
    },
  });
}

// Compares two exported trees without regard to member order. The editor
// recomputes `indent` of list items from their nesting, so that member of
// list items is not compared.
function difference(ours, theirs, path) {
  if (Array.isArray(ours) || Array.isArray(theirs)) {
    if (!Array.isArray(ours) || !Array.isArray(theirs)) return `${path}: array against non-array`;
    if (ours.length !== theirs.length) return `${path}: ${ours.length} children against ${theirs.length}`;
    for (let i = 0; i < ours.length; i++) {
      const d = difference(ours[i], theirs[i], `${path}[${i}]`);
      if (d) return d;
    }
    return null;
  }
  if (ours !== null && theirs !== null && typeof ours === 'object' && typeof theirs === 'object') {
    const skip = new Set();
    if (ours.type === 'listitem') {
      skip.add('indent');
      // An item that only wraps a nested list carries no check box of its
      // own; the editor writes `checked: false` for it inside a check list.
      const wrapsList = Array.isArray(ours.children) && ours.children.length === 1 && ours.children[0].type === 'list';
      if (wrapsList && !('checked' in ours) && theirs.checked === false) skip.add('checked');
    }
    // When the editor renders an element it takes the paragraph's typing
    // format from the first text inside it.
    if ('textFormat' in ours && ours.textFormat === 0 && theirs.textFormat === firstTextFormat(ours)) {
      skip.add('textFormat');
    }
    const keys = new Set([...Object.keys(ours), ...Object.keys(theirs)]);
    for (const key of keys) {
      if (skip.has(key)) continue;
      if (!(key in ours)) return `${path}.${key}: missing in ours, editor has ${JSON.stringify(theirs[key])}`;
      if (!(key in theirs)) return `${path}.${key}: editor dropped ${JSON.stringify(ours[key])}`;
      const d = difference(ours[key], theirs[key], `${path}.${key}`);
      if (d) return d;
    }
    return null;
  }
  return Object.is(ours, theirs) ? null : `${path}: ${JSON.stringify(ours)} against ${JSON.stringify(theirs)}`;
}

function firstTextFormat(node) {
  const stack = [node];
  while (stack.length) {
    const n = stack.shift();
    if (n && n.type === 'text') return n.format;
    if (n && Array.isArray(n.children)) stack.unshift(...n.children);
  }
  return undefined;
}

// What the editor normalises when it loads a document, applied to ours
// before the comparison: adjacent lists of one type become one list, empty
// text nodes go, and an empty code language reads as none.
function asTheEditorLoadsIt(node) {
  if (Array.isArray(node)) {
    const out = [];
    for (const child of node.map(asTheEditorLoadsIt)) {
      if (child && child.type === 'text' && child.text === '') continue;
      const last = out[out.length - 1];
      if (child && last && child.type === 'list' && last.type === 'list' && child.listType === last.listType) {
        last.children = last.children.concat(child.children);
        // The editor then numbers the items again from the list's start; an
        // item that only wraps a nested list takes no number of its own.
        let value = last.start;
        for (const item of last.children) {
          item.value = value;
          const wrapsList = item.children.length === 1 && item.children[0].type === 'list';
          if (!wrapsList) value++;
        }
        continue;
      }
      out.push(child);
    }
    return out;
  }
  if (node === null || typeof node !== 'object') return node;
  const out = {};
  for (const [key, value] of Object.entries(node)) out[key] = asTheEditorLoadsIt(value);
  if (out.type === 'code' && out.language === '') delete out.language;
  return out;
}

function roundtrip(file) {
  const cases = JSON.parse(readFileSync(file, 'utf8'));
  for (const { name, document } of cases) {
    let result;
    try {
      const ours = asTheEditorLoadsIt(JSON.parse(document));
      const editor = newEditor();
      editor.setEditorState(editor.parseEditorState(document));
      // Through JSON text, as the application stores it (drops undefined members).
      const theirs = JSON.parse(JSON.stringify(editor.getEditorState().toJSON()));
      const d = difference(ours, theirs, 'document');
      result = d ? { name, ok: false, error: d } : { name, ok: true, error: '' };
    } catch (error) {
      result = { name, ok: false, error: `editor refused the document: ${error && error.message}` };
    }
    process.stdout.write(JSON.stringify(result) + '\n');
  }
}

function text(content, format = 0) {
  const node = $createTextNode(content);
  node.setFormat(format);
  return node;
}

function paragraph(...children) {
  const node = $createParagraphNode();
  node.append(...children);
  return node;
}

// Each entry fills the root of a fresh editor.
const EDITOR_DOCUMENTS = {
  marks: () => [paragraph(text('plain '), text('bold', 1), text(' '), text('all', 1 | 2 | 4), text(' '), text('code', 16 | 1), text(' '), text('under', 8))],
  blank_bold: () => [paragraph(text('a'), text('   ', 1))],
  headings: () => ['h1', 'h3', 'h6'].map((tag) => {
    const h = $createHeadingNode(tag);
    h.append(text(tag.toUpperCase()));
    return h;
  }),
  quote: () => {
    const q = $createQuoteNode();
    q.append(text('one'), $createLineBreakNode(), text('two', 2));
    return [q];
  },
  code: () => {
    const c = $createCodeNode('python');
    c.append(text('def f():'), $createLineBreakNode(), $createTabNode(), text('return 1'));
    return [c];
  },
  link: () => {
    const l = $createLinkNode('https://example.com/a', { rel: 'noreferrer' });
    l.append(text('site', 1));
    return [paragraph(text('see '), l)];
  },
  numbered: () => {
    const list = $createListNode('number', 3);
    const a = $createListItemNode();
    a.append(text('a'));
    const b = $createListItemNode();
    b.append(text('b'));
    const wrap = $createListItemNode();
    const inner = $createListNode('bullet');
    const c = $createListItemNode();
    c.append(text('c'));
    inner.append(c);
    wrap.append(inner);
    const d = $createListItemNode();
    d.append(text('d'), $createLineBreakNode(), text('more'));
    list.append(a, b, wrap, d);
    return [list];
  },
  check: () => {
    const list = $createListNode('check');
    const a = $createListItemNode(true);
    a.append(text('done'));
    const b = $createListItemNode(false);
    b.append(text('open'));
    list.append(a, b);
    return [list];
  },
  rule: () => [paragraph(text('above')), $createHorizontalRuleNode(), paragraph(text('below'))],
  equations: () => [
    paragraph($createEquationNode('x^2', false)),
    paragraph(text('inline '), $createEquationNode('y', true), text(' and '), $createEquationNode('z', false)),
  ],
  empty_paragraphs: () => [paragraph(), paragraph()],
  markdown_characters: () => [paragraph(text('a * b # c _ d'))],
};

function documents() {
  const out = {};
  for (const [name, build] of Object.entries(EDITOR_DOCUMENTS)) {
    const editor = newEditor();
    editor.update(
      () => {
        const root = $getRoot();
        root.clear();
        root.append(...build());
      },
      { discrete: true },
    );
    out[name] = editor.getEditorState().toJSON();
  }
  process.stdout.write(JSON.stringify(out));
}

const [command, arg] = process.argv.slice(2);
if (command === 'roundtrip') roundtrip(arg);
else if (command === 'documents') documents();
else {
  process.stderr.write('usage: node editor.mjs roundtrip FILE | documents\n');
  process.exit(2);
}
