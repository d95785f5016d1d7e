// simfs-view page, following the image a change at a time: /api/delta tells
// what changed since the state on show (the blocks and inodes whose entries
// differ, the bytes of the bitmaps, the rows of the tree taken out and put
// in), and the page puts that into the documents it holds and draws only
// those cells again. What it ends with is what loading the documents whole
// gives; when the server cannot tell the change piece by piece, or the page
// cannot place a piece, the documents are loaded whole.
"use strict";

// The text with these bytes, [index, value], put in: two hex digits a byte.
function withBytes(hex, bytes) {
  const parts = [];
  let from = 0;
  for (const [at, value] of [...bytes].sort((a, b) => a[0] - b[0])) {
    parts.push(hex.slice(from * 2, at * 2), value.toString(16).padStart(2, "0"));
    from = at + 1;
  }
  parts.push(hex.slice(from * 2));
  return parts.join("");
}

// The sorted list with ids taken out, and those of them that pass `keep` put back.
function withMembers(list, ids, keep) {
  const gone = new Set(ids);
  const out = list.filter((n) => !gone.has(n));
  for (const n of gone) if (keep(n)) out.push(n);
  return out.sort((a, b) => a - b);
}

// The rows below a row, which go with it.
function rowsEnd(tree, i) {
  let j = i + 1;
  while (j < tree.length && tree[j].depth > tree[i].depth) j++;
  return j;
}

// Takes out and puts in the rows of the tree; false when a row it names is not there.
function applyTreeOps(tree, ops) {
  const rowOf = (key) => tree.findIndex((r) => r.key === key);
  for (const op of ops) {
    if ("remove" in op) {
      const i = rowOf(op.remove);
      if (i < 0) return false;
      tree.splice(i, rowsEnd(tree, i) - i);
    } else {
      const i = rowOf("after" in op ? op.after : op.in);
      if (i < 0) return false;
      tree.splice("after" in op ? rowsEnd(tree, i) : i + 1, 0, ...op.insert);
    }
  }
  return true;
}

// Puts the delta into the documents held; returns the cells to draw again,
// or null when the maps are to be drawn whole, or false when it cannot be put in.
function applyDelta(d) {
  const { blocks, inodes, bitmaps, findings } = view;
  const marked = findings.bit_clear.length || findings.shared.length;
  if (!applyTreeOps(view.tree, d.tree)) return false;
  const kinds = blocks.kinds.split(""), bits = blocks.bits.split("");
  const changedBlocks = [];
  for (const [b, role, kind, owner, index, bit] of d.blocks) {
    blocks.roles[b] = role;
    blocks.owners[b] = owner;
    blocks.index[b] = index;
    kinds[b] = kind;
    bits[b] = String(bit);
    changedBlocks.push(b);
  }
  blocks.kinds = kinds.join("");
  blocks.bits = bits.join("");

  const types = inodes.types.split(""), fields = new Map(), changedInodes = [];
  for (const [id, code, type, size, link_count, count, names] of d.inodes) {
    types[id] = code;
    changedInodes.push(id);
    if (code === ".") { delete inodes.records[id]; continue; }
    inodes.records[id] = { type, size, link_count, blocks: count, name: names[0] || "", names: names.length };
    fields.set(id, { type, size, link_count, names });
  }
  inodes.types = types.join("");
  for (const row of view.tree) {
    const f = fields.get(row.id);
    if (f) Object.assign(row, f);
  }

  bitmaps.block_bitmap = withBytes(bitmaps.block_bitmap, d.block_bits);
  bitmaps.inode_bitmap = withBytes(bitmaps.inode_bitmap, d.inode_bits);
  const bitsOf = (bytes) => bytes.flatMap(([at]) => [0, 1, 2, 3, 4, 5, 6, 7].map((i) => at * 8 + i));
  const blockBits = bitsOf(d.block_bits);
  const inodeBits = bitsOf(d.inode_bits);

  findings.clean = d.clean;
  findings.problems = d.problems;
  findings.unowned = withMembers(findings.unowned, changedBlocks, (b) => blocks.kinds[b] === "u");
  findings.bit_clear = withMembers(findings.bit_clear, changedBlocks, (b) => blocks.owners[b] >= 0 && blocks.bits[b] === "0");
  findings.orphans = withMembers(findings.orphans, changedInodes, (id) => inodes.types[id] === "o");
  findings.inode_bit_clear = withMembers(findings.inode_bit_clear, changedInodes, (id) => inodes.types[id] === "x");
  // Marks drawn around cells reach past them: the maps are drawn whole.
  const stillMarked = findings.bit_clear.length || findings.shared.length;
  return marked || stillMarked ? null : { blocks: changedBlocks, inodes: changedInodes, blockBits, inodeBits };
}

// Waits for the change (or changes) after the state on show, which is the
// newest, and follows them.
async function followDelta() {
  const d = await fetchJson(`/api/delta?since=${view.generation}&wait=1`);
  const began = performance.now();
  showStatus(d.summary);
  if (d.generation === view.generation) {
    if (view.at === null) showSummary(d.summary);
    return;
  }
  takeHistory(d.history);
  if (view.at !== null) return;  // gone to the past meanwhile
  const changed = d.whole ? false : applyDelta(d);
  view.followed[changed === false ? "whole" : "delta"]++;
  if (changed === false) {
    view.imageGeneration = -1;  // what is held may be half changed: all of it is loaded anew
    await loadState(null);
  } else {
    view.imageGeneration = d.summary.image_generation;
    await showState(d.summary, began, changed || undefined);
  }
  const changes = d.history.changes;
  // When the maps, tables and tree show it: against time_ms, the page's delay.
  const drawn = Date.now();
  for (const c of changes) if (changeOf(c.generation)) changeOf(c.generation).drawn_ms = drawn;
  if (changes.length) flashChange(changes[changes.length - 1]);
}
