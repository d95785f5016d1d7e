// simfs-view page: draws the maps from /api/ documents and follows the image.
// With window.SIMFS_SNAPSHOT set (a snapshot file), the same documents come
// from that object and nothing is fetched.
"use strict";

const GRID = {
  blocks: { cols: 200, cell: 5, count: 15868 },
  inodes: { cols: 256, cell: 4, count: 8192 },
  blockBits: { cols: 512, cell: 2, count: 16384 },
  inodeBits: { cols: 512, cell: 2, count: 8192 },
};
const LAYOUT = { blockSize: 1024, dataAreaOffset: 528384, inodeTableOffset: 4096, inodeSlot: 64,
  blockBitmapOffset: 1024, inodeBitmapOffset: 3072, imageSize: 16777216 };
const REGIONS = [
  { name: "super block", start: 0, end: 1024, color: "#0f766e" },
  { name: "block bitmap", start: 1024, end: 3072, color: "#7c3aed" },
  { name: "inode bitmap", start: 3072, end: 4096, color: "#c026d3" },
  { name: "inode table", start: 4096, end: 528384, color: "#b45309" },
  { name: "data area: 15868 blocks of 1024 bytes", start: 528384, end: 16777216, color: "#475569" },
];
const BLOCK_KINDS = {
  ".": { color: "#e5e7eb", words: "free" },
  e: { color: "#3b82f6", words: "directory entries" },
  d: { color: "#22c55e", words: "file data" },
  s: { color: "#f59e0b", words: "single-indirect address block" },
  i: { color: "#a855f7", words: "double-indirect address block" },
  t: { color: "#ec4899", words: "second-level address block" },
  u: { color: "#dc2626", words: "unowned: set in the bitmap, reached by nothing" },
};
const INODE_KINDS = {
  ".": { color: "#e5e7eb", words: "free" },
  f: { color: "#22c55e", words: "file" },
  d: { color: "#3b82f6", words: "directory" },
  o: { color: "#dc2626", words: "allocated, named by nothing" },
  x: { color: "#f97316", words: "named, but free in the bitmap" },
  "?": { color: "#7f1d1d", words: "damaged type" },
};
const snapshot = window.SIMFS_SNAPSHOT || null;
const view = {
  generation: -1, summary: null, blocks: null, inodes: null, tree: null, findings: null, bitmaps: null,
  selected: null, lit: new Set(), litInodes: new Set(), flash: null, drawMs: null, firstDrawMs: null, changes: [],
};
window.simfsView = view;  // for the tests and the benchmark

async function api(url) {
  if (snapshot) {
    if (url in snapshot) return snapshot[url];
    throw new Error("this snapshot holds no " + url);
  }
  const res = await fetch(url, { cache: "no-store" });
  const body = await res.json();
  if (!res.ok) throw new Error(body.error || res.statusText);
  return body;
}

const $ = (id) => document.getElementById(id);
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") node.className = v;
    else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c instanceof Node ? c : String(c));
  return node;
}

// ---- maps

function setupCanvas(canvas, grid) {
  const rows = Math.ceil(grid.count / grid.cols);
  canvas.width = grid.cols * grid.cell;
  canvas.height = rows * grid.cell;
}

function cellAt(canvas, grid, event) {
  const r = canvas.getBoundingClientRect();
  const x = Math.floor((event.clientX - r.left) * canvas.width / r.width / grid.cell);
  const y = Math.floor((event.clientY - r.top) * canvas.height / r.height / grid.cell);
  if (x < 0 || x >= grid.cols || y < 0) return -1;
  const n = y * grid.cols + x;
  return n < grid.count ? n : -1;
}

function fillCells(ctx, grid, colorOf) {
  const c = grid.cell;
  ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);  // dimmed colours must not pile up
  for (let n = 0; n < grid.count; n++) {
    ctx.fillStyle = colorOf(n);
    ctx.fillRect((n % grid.cols) * c, Math.floor(n / grid.cols) * c, c - (c > 3 ? 1 : 0), c - (c > 3 ? 1 : 0));
  }
}

function markCells(ctx, grid, ids, color, width) {
  const c = grid.cell;
  ctx.strokeStyle = color;
  ctx.lineWidth = width;
  for (const n of ids) ctx.strokeRect((n % grid.cols) * c + 0.5, Math.floor(n / grid.cols) * c + 0.5, c - 1, c - 1);
}

const FLASH_PHASE_MS = 300, FLASH_MS = 2400;

function flashing() {
  return view.flash && performance.now() - view.flash.at < FLASH_MS ? view.flash : null;
}

function flashOn() {
  const f = flashing();
  return f && Math.floor((performance.now() - f.at) / FLASH_PHASE_MS) % 2 === 0;
}

function drawBlocks() {
  const canvas = $("block-map"), ctx = canvas.getContext("2d");
  const kinds = view.blocks.kinds, dim = view.lit.size > 0;
  const flash = flashOn() ? view.flash.blocks : null;
  fillCells(ctx, GRID.blocks, (n) => {
    if (flash && flash.has(n)) return "#facc15";
    const color = BLOCK_KINDS[kinds[n]].color;
    return dim && !view.lit.has(n) ? color + "55" : color;
  });
  if (view.findings) {
    markCells(ctx, GRID.blocks, view.findings.bit_clear, "#f97316", 2);
    markCells(ctx, GRID.blocks, view.findings.shared.map((s) => s[0]), "#dc2626", 2);
  }
  // A few lit cells get a frame to be found; many are told by their colour.
  if (dim && view.lit.size <= 16) markCells(ctx, GRID.blocks, view.lit, "#111827", 1);
}

function drawInodes() {
  const canvas = $("inode-map"), ctx = canvas.getContext("2d");
  const types = view.inodes.types, dim = view.litInodes.size > 0;
  const flash = flashOn() ? view.flash.inodes : null;
  fillCells(ctx, GRID.inodes, (n) => {
    if (flash && flash.has(n)) return "#facc15";
    const color = INODE_KINDS[types[n]].color;
    return dim && !view.litInodes.has(n) ? color + "55" : color;
  });
  if (dim) markCells(ctx, GRID.inodes, view.litInodes, "#111827", 1);
}

function bitSet(hex, n) {
  const byte = parseInt(hex.substr(2 * (n >> 3), 2), 16);
  return (byte >> (n & 7)) & 1;
}

// A set bit is dark; a set bit that nothing owns is red, an owned block with
// a clear bit orange; bits past the data area are grey.
function drawBits() {
  const b = view.bitmaps, blocks = view.blocks, inodes = view.inodes;
  const ctx = $("block-bits").getContext("2d");
  fillCells(ctx, GRID.blockBits, (n) => {
    const set = bitSet(b.block_bitmap, n);
    if (n >= blocks.count) return set ? "#dc2626" : "#cbd5e1";
    const kind = blocks.kinds[n];
    if (set && kind === "u") return "#dc2626";
    if (!set && kind !== "." && kind !== "u") return "#f97316";
    return set ? "#1e293b" : "#f1f5f9";
  });
  const ictx = $("inode-bits").getContext("2d");
  fillCells(ictx, GRID.inodeBits, (n) => {
    const set = bitSet(b.inode_bitmap, n), t = inodes.types[n];
    if (t === "o") return "#dc2626";
    if (t === "x") return "#f97316";
    return set ? "#1e293b" : "#f1f5f9";
  });
}

function drawAll() {
  const start = performance.now();
  drawBlocks();
  drawInodes();
  drawBits();
  view.drawMs = performance.now() - start;
  if (view.firstDrawMs === null) view.firstDrawMs = view.drawMs;
  document.body.dataset.drawMs = view.drawMs.toFixed(1);
}

// The cells of a change blink a few times: one redraw per phase, not per
// frame, so that the page stays free to answer while they do.
function animate() {
  if (!view.blocks) return;
  drawBlocks();
  drawInodes();
  clearTimeout(view.flashTimer);
  if (flashing()) view.flashTimer = setTimeout(animate, FLASH_PHASE_MS);
  else view.flash = null;
}

function drawRegions() {
  const bar = $("regions");
  bar.innerHTML = "";
  for (const r of REGIONS) {
    const share = (r.end - r.start) / LAYOUT.imageSize;
    bar.append(el("div", { style: `flex: ${share} 0 0; min-width: ${share < 0.01 ? 3 : 0}px; background: ${r.color}`,
      title: `${r.name}: bytes ${r.start}–${r.end - 1} (${r.end - r.start} bytes)` }, share > 0.02 ? r.name : ""));
  }
  const labels = el("div", { id: "region-labels" });
  labels.textContent = REGIONS.map((r) => `${r.name} ${r.start}–${r.end - 1}`).join(" · ");
  bar.after(labels);
}

function legend(target, kinds, counts) {
  const box = $(target);
  box.innerHTML = "";
  for (const [code, k] of Object.entries(kinds)) {
    if (counts && !counts[code] && code !== ".") continue;
    box.append(el("span", { class: "legend-item" }, el("span", { class: "swatch", style: `background:${k.color}` }),
      `${k.words}${counts ? " " + (counts[code] || 0) : ""}`));
  }
}

function countCodes(text) {
  const counts = {};
  for (const c of text) counts[c] = (counts[c] || 0) + 1;
  return counts;
}

// ---- hover

function inodeName(id) {
  const r = view.inodes && view.inodes.records[id];
  return r && r.name ? r.name : "";
}

function blockHover(n) {
  const kind = view.blocks.kinds[n], owner = view.blocks.owners[n], index = view.blocks.index[n];
  const lines = [`block ${n} at byte ${LAYOUT.dataAreaOffset + LAYOUT.blockSize * n}`, BLOCK_KINDS[kind].words];
  if (owner >= 0) {
    lines.push(`owner: inode ${owner} ${inodeName(owner)}`);
    lines.push(index >= 0 ? `index ${index} in its block list` : "an address block of its list");
  }
  if (!bitSet(view.bitmaps.block_bitmap, n) && owner >= 0) lines.push("its bitmap bit is clear!");
  const shared = view.findings.shared.find((s) => s[0] === n);
  if (shared) lines.push(`owned twice: inodes ${shared[1]} and ${shared[2]}`);
  return lines.join("\n");
}

function inodeHover(n) {
  const r = view.inodes.records[n], t = view.inodes.types[n];
  const lines = [`inode ${n} at byte ${LAYOUT.inodeTableOffset + LAYOUT.inodeSlot * n}`, INODE_KINDS[t].words];
  if (r) {
    lines.push(`type ${r.type || "none"}, size ${r.size}, link count ${r.link_count}, ${r.blocks} blocks`);
    if (r.name) lines.push(r.name + (r.names > 1 ? ` (+${r.names - 1} more names)` : ""));
  }
  return lines.join("\n");
}

function bitHover(kind, n) {
  const offset = (kind === "block" ? LAYOUT.blockBitmapOffset : LAYOUT.inodeBitmapOffset) + (n >> 3);
  const hex = kind === "block" ? view.bitmaps.block_bitmap : view.bitmaps.inode_bitmap;
  const set = bitSet(hex, n);
  let what = `${kind} ${n}`;
  if (kind === "block" && n >= view.blocks.count) what = `no block (past the data area)`;
  return `byte ${offset}, bit ${n & 7}: ${set ? "set" : "clear"}\nstands for ${what}`;
}

function hookCanvas(id, grid, hover, click) {
  const canvas = $(id), tip = $("hover");
  canvas.addEventListener("mousemove", (e) => {
    const n = cellAt(canvas, grid, e);
    if (n < 0 || !view.blocks) { tip.style.display = "none"; return; }
    tip.textContent = hover(n);
    tip.style.display = "block";
    tip.style.left = e.clientX + 14 + "px";
    tip.style.top = e.clientY + 14 + "px";
  });
  canvas.addEventListener("mouseleave", () => { tip.style.display = "none"; });
  canvas.addEventListener("click", (e) => {
    const n = cellAt(canvas, grid, e);
    if (n >= 0 && view.blocks) click(n);
  });
}

// ---- tree

const escapeHtml = (text) => String(text).replace(/[&<>"']/g,
  (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);

// Only the rows in sight are in the page, each at its place in a box as tall
// as the whole tree: a volume may hold 8000 names, and the tree is redrawn
// after every command.
const TREE_ROW = 17, TREE_MARGIN = 30;

function treeRow(node, index) {
  const multi = node.names && node.names.length > 1;
  const dir = node.type === "d";
  const title = multi ? "names: " + node.names.join(", ") : node.path;
  return `<div class="node" data-id="${node.id}" data-path="${escapeHtml(node.path)}" ` +
    `style="top:${index * TREE_ROW}px;padding-left:${node.depth * 14 + 2}px" title="${escapeHtml(title)}">` +
    `<span class="${dir ? "dir-name" : "file-name"}">${escapeHtml(node.name)}${dir && node.id !== 0 ? "/" : ""}</span> ` +
    `<span class="meta">#${node.id} · ${node.size ?? "?"} B · links ${node.link_count ?? "?"}</span>` +
    (multi ? ` <span class="multi">${node.names.length} names</span>` : "") +
    (!node.entered && dir && node.id !== 0 ? ' <span class="meta">(named again)</span>' : "") + "</div>";
}

function drawTree() {
  $("tree").style.height = view.tree.length * TREE_ROW + "px";
  drawTreeRows();
}

function drawTreeRows() {
  if (!view.tree) return;
  const panel = $("tree-panel"), box = $("tree");
  const first = Math.max(0, Math.floor((panel.scrollTop - box.offsetTop) / TREE_ROW) - TREE_MARGIN);
  const last = Math.min(view.tree.length, first + Math.ceil(panel.clientHeight / TREE_ROW) + 2 * TREE_MARGIN);
  const rows = [];
  for (let i = first; i < last; i++) rows.push(treeRow(view.tree[i], i));
  box.innerHTML = rows.join("");
  markSelectedInTree();
}

function markSelectedInTree() {
  for (const row of document.querySelectorAll("#tree .node.selected")) row.classList.remove("selected");
  if (view.selected && view.selected.kind === "inode")
    for (const row of document.querySelectorAll(`#tree .node[data-id="${view.selected.id}"]`)) row.classList.add("selected");
}

// ---- detail

function chip(block, label, cls) {
  return el("span", { class: "chip " + (cls || ""), "data-block": block, title: `block ${block}`,
    onclick: () => selectBlock(block) }, label !== undefined ? el("small", {}, label + ":") : "", String(block));
}

const CHIPS_SHOWN = 1200;

function blockListView(d) {
  const box = el("div", {});
  const cls = d.type === "d" ? "dentries" : "";
  const direct = d.blocks.slice(0, Math.min(d.blocks.length, d.direct.filter((b) => b >= 0).length));
  box.append(el("h3", {}, `Block list: ${d.blocks.length} ${d.type === "d" ? "dentry" : "data"} blocks in order`));
  const chips = el("div", { class: "chips", id: "detail-blocks" });
  d.blocks.slice(0, CHIPS_SHOWN).forEach((b, i) => chips.append(chip(b, i, cls)));
  if (d.blocks.length > CHIPS_SHOWN) chips.append(el("span", { class: "hint" }, ` … and ${d.blocks.length - CHIPS_SHOWN} more`));
  box.append(chips);
  const where = el("p", { class: "hint" },
    `indexes 0–${Math.max(direct.length - 1, 0)} come from the direct addresses` +
    (d.indirect >= 0 ? `, 10–521 through the single-indirect block ${d.indirect}` : "") +
    (d.double_indirect >= 0 ? `, 522 and on through the double-indirect block ${d.double_indirect}` : ""));
  box.append(where);
  if (d.address.length) {
    box.append(el("h3", {}, `Address blocks: ${d.address.length}, in the order the list uses them`));
    const list = el("div", { id: "detail-address" });
    for (const a of d.address) {
      const used = a.entries;
      const text = used.length ? `entries ${used[0][0]}–${used[used.length - 1][0]} used (${used.length}): blocks ` +
        runs(used.map((e) => e[1])) : "no entry used";
      list.append(el("div", {}, chip(a.block, undefined, "address"), ` ${a.role}: ${text}`));
    }
    box.append(list);
  }
  return box;
}

function runs(ids) {
  const parts = [];
  for (let i = 0; i < ids.length;) {
    let j = i;
    while (j + 1 < ids.length && ids[j + 1] === ids[j] + 1) j++;
    parts.push(j > i ? `${ids[i]}–${ids[j]}` : `${ids[i]}`);
    i = j + 1;
  }
  return parts.length > 12 ? parts.slice(0, 12).join(", ") + ", …" : parts.join(", ");
}

function showInode(d) {
  const box = $("detail");
  box.innerHTML = "";
  box.append(el("h3", {}, `Inode ${d.id}` + (d.names.length ? " — " + d.names[0] : "")));
  if (d.names.length > 1) box.append(el("p", {}, `${d.names.length} names: `, d.names.join(", ")));
  if (!d.allocated) box.append(el("p", { class: "fault" }, "free in the inode bitmap"));
  if (d.allocated && !d.reached) box.append(el("p", { class: "fault" }, "allocated, but no entry names it"));
  box.append(el("p", { class: "hint" }, `record at bytes ${d.offset}–${d.offset + 43} of the image; as stat shows it:`));
  box.append(el("pre", { id: "detail-stat" }, d.stat));
  for (const f of d.faults) box.append(el("p", { class: "fault" }, f));
  box.append(blockListView(d));
}

function hexDump(hex, base) {
  const lines = [];
  for (let row = 0; row < 64; row++) {
    const bytes = [], text = [];
    for (let i = 0; i < 16; i++) {
      const h = hex.substr((row * 16 + i) * 2, 2), v = parseInt(h, 16);
      bytes.push(h);
      text.push(v >= 32 && v < 127 ? String.fromCharCode(v) : ".");
    }
    lines.push(`${(base + row * 16).toString(16).padStart(7, "0")}  ${bytes.slice(0, 8).join(" ")}  ${bytes.slice(8).join(" ")}  |${text.join("")}|`);
  }
  return lines.join("\n");
}

function showBlock(d) {
  const box = $("detail");
  box.innerHTML = "";
  box.append(el("h3", {}, `Block ${d.id}: ${d.kind}`));
  box.append(el("p", {}, `bytes ${d.offset}–${d.offset + 1023} of the image; bitmap bit ${d.bit ? "set" : "clear"}`));
  if (d.owner >= 0) {
    box.append(el("p", {}, "owner: ", el("span", { class: "link", onclick: () => selectInode(d.owner) }, `inode ${d.owner}`),
      d.index >= 0 ? `, index ${d.index} of its block list` : `, address block ${d.address_index} of its list`));
    box.append(el("p", {}, "reached by: " + (d.paths.length ? d.paths.join(", ") : "no path")));
  }
  if (d.also_owner >= 0) box.append(el("p", { class: "fault" }, "also in the block list of ",
    el("span", { class: "link", onclick: () => selectInode(d.also_owner) }, `inode ${d.also_owner}`)));
  if (d.slots) {
    const table = el("table", { id: "detail-slots" }, el("tr", {}, el("th", {}, "slot"), el("th", {}, "inode"), el("th", {}, "name")));
    d.slots.forEach(([id, name], i) => table.append(el("tr", { class: id === -1 ? "free-slot" : "" },
      el("td", {}, i), el("td", {}, id), el("td", {}, id === -1 ? `(free) ${name}` : name))));
    box.append(el("h3", {}, "The 32 slots"), table);
  }
  if (d.entries) box.append(el("h3", {}, `Address entries used: ${d.entries.length} of 512`),
    el("p", {}, d.entries.length ? runs(d.entries.map((e) => e[1])) : "none"));
  box.append(el("h3", {}, "Bytes"), el("pre", { id: "detail-hex" }, hexDump(d.hex, d.offset)));
}

function showBit(kind, n) {
  const box = $("detail");
  box.innerHTML = "";
  const offset = (kind === "block" ? LAYOUT.blockBitmapOffset : LAYOUT.inodeBitmapOffset) + (n >> 3);
  const hex = kind === "block" ? view.bitmaps.block_bitmap : view.bitmaps.inode_bitmap;
  const byte = parseInt(hex.substr(2 * (n >> 3), 2), 16);
  box.append(el("h3", {}, `${kind} bitmap, bit ${n}`));
  box.append(el("p", {}, `byte ${offset} of the image holds 0x${byte.toString(16).padStart(2, "0")} ` +
    `(${byte.toString(2).padStart(8, "0")}); this is its bit ${n & 7} (value ${1 << (n & 7)}): ${bitSet(hex, n) ? "set" : "clear"}`));
  if (kind === "block" && n >= view.blocks.count) {
    box.append(el("p", {}, "No block has this id: the data area has 15868 blocks. The bit must stay clear."));
  } else {
    box.append(el("p", {}, `It stands for `, el("span", { class: "link",
      onclick: () => (kind === "block" ? selectBlock(n) : selectInode(n)) }, `${kind} ${n}`),
      ": " + (kind === "block" ? blockHover(n) : inodeHover(n)).split("\n").slice(1).join("; ")));
  }
}

function showError(message) {
  $("detail").innerHTML = "";
  $("detail").append(el("p", { class: "fault" }, message));
}

async function selectInode(id) {
  view.selected = { kind: "inode", id };
  markSelectedInTree();
  try {
    const d = await api(`/api/inode/${id}`);
    view.lit = new Set([...d.blocks, ...d.address_blocks]);
    view.litInodes = new Set([id]);
    showInode(d);
  } catch (e) {
    view.lit = new Set();
    view.litInodes = new Set([id]);
    showError(e.message);
  }
  drawBlocks();
  drawInodes();
}

async function selectBlock(id) {
  view.selected = { kind: "block", id };
  markSelectedInTree();
  try {
    const d = await api(`/api/block/${id}`);
    view.lit = new Set([id]);
    view.litInodes = new Set(d.owner >= 0 ? [d.owner] : []);
    showBlock(d);
  } catch (e) {
    view.lit = new Set([id]);
    showError(e.message);
  }
  drawBlocks();
  drawInodes();
}

function selectBit(kind, n) {
  view.selected = { kind: kind + "-bit", id: n };
  view.lit = new Set(kind === "block" && n < view.blocks.count ? [n] : []);
  view.litInodes = new Set(kind === "inode" ? [n] : []);
  showBit(kind, n);
  drawBlocks();
  drawInodes();
}

// ---- header, findings, changes

function showSummary(s) {
  $("blocks-free").textContent = s.blocks_free;
  $("blocks-total").textContent = s.blocks_total;
  $("inodes-free").textContent = s.inodes_free;
  $("inodes-total").textContent = s.inodes_total;
  $("generation").textContent = s.generation;
  $("image-name").textContent = s.image || "";
  const status = $("status");
  const words = { current: "live", waiting: "a command is running", journal: "a command did not finish (journal)",
    missing: "image missing", snapshot: "snapshot", starting: "starting" };
  status.textContent = words[s.status] || s.status;
  status.className = "status " + s.status;
  const check = $("check");
  check.textContent = s.error ? s.error : s.clean ? "simfs-check: clean" : "simfs-check: problems (see below)";
  check.className = "check" + (s.clean && !s.error ? "" : " bad");
}

function showFindings(f) {
  const box = $("findings");
  box.innerHTML = "";
  if (!f.problems.length && !f.faults.length) return;
  box.append(el("h2", {}, `simfs-check finds ${f.problems.length} problem${f.problems.length === 1 ? "" : "s"}`));
  const list = el("ul", { id: "problems" });
  for (const p of f.problems.slice(0, 200)) list.append(el("li", {}, p));
  if (f.problems.length > 200) list.append(el("li", {}, `… and ${f.problems.length - 200} more`));
  for (const x of f.faults.slice(0, 50)) list.append(el("li", {}, (x.inode >= 0 ? `inode ${x.inode}: ` : "") + "cannot follow: " + x.text));
  box.append(list);
}

function addChanges(changes) {
  const list = $("changes");
  for (const c of changes) {
    c.shown_ms = Date.now();  // against time_ms, when the server saw it: the page's delay
    view.changes.push(c);
    const when = new Date(c.time_ms).toLocaleTimeString();
    const item = el("li", { class: "fresh", "data-generation": c.generation, onclick: () => flashChange(c) },
      el("span", { class: "when" }, when), c.summary);
    list.prepend(item);
    setTimeout(() => item.classList.remove("fresh"), 4000);
  }
  if (changes.length) {
    $("changes-hint").textContent = "newest first; click one to see it again";
    flashChange(changes[changes.length - 1]);
  }
}

function flashChange(c) {
  view.flash = { at: performance.now(),
    blocks: new Set([...c.blocks_taken, ...c.blocks_freed, ...c.blocks_written]),
    inodes: new Set([...c.inodes_taken, ...c.inodes_freed, ...c.inodes_changed]) };
  animate();
}

// ---- loading and following

async function loadAll(summary) {
  const began = performance.now();
  const [blocks, inodes, tree, findings, bitmaps] = await Promise.all(
    ["/api/blocks", "/api/inodes", "/api/tree", "/api/findings", "/api/bitmaps"].map(api));
  const previous = view.generation;
  Object.assign(view, { summary, blocks, inodes, tree, findings, bitmaps });
  view.generation = summary.generation;
  showSummary(summary);
  legend("blocks-legend", BLOCK_KINDS, countCodes(blocks.kinds));
  legend("inodes-legend", INODE_KINDS, countCodes(inodes.types));
  drawTree();
  showFindings(findings);
  drawAll();
  if (!snapshot && previous >= 0) {
    const changes = await api(`/api/changes?since=${previous}`);
    addChanges(changes.changes);
  }
  if (view.selected && view.selected.kind === "inode") await selectInode(view.selected.id);
  else if (view.selected && view.selected.kind === "block") await selectBlock(view.selected.id);
  document.body.dataset.generation = view.generation;
  view.loadMs = performance.now() - began;
}

async function poll() {
  try {
    const summary = await api("/api/summary");
    if (summary.generation !== view.generation) await loadAll(summary);
    else showSummary(summary);
  } catch (e) {
    $("status").textContent = "server gone";
    $("status").className = "status missing";
  }
  setTimeout(poll, 250);
}

// The glossary of the trace's step tags is docs/trace.md, compiled into the
// program: its table rows are shown as they are written there.
async function setupHelp() {
  $("help-button").addEventListener("click", () => { $("help").hidden = false; });
  $("help-close").addEventListener("click", () => { $("help").hidden = true; });
  $("help").addEventListener("click", (e) => { if (e.target.id === "help") $("help").hidden = true; });
  const text = snapshot ? snapshot["/trace.md"] : await (await fetch("/trace.md")).text();
  const body = document.querySelector("#glossary tbody");
  for (const line of text.split("\n").filter((l) => l.startsWith("| `"))) {
    const cells = line.split("|").slice(1, -1).map((c) => c.trim().replace(/`/g, ""));
    body.append(el("tr", {}, ...cells.map((c) => el("td", {}, c))));
  }
}

function start() {
  setupCanvas($("block-map"), GRID.blocks);
  setupCanvas($("inode-map"), GRID.inodes);
  setupCanvas($("block-bits"), GRID.blockBits);
  setupCanvas($("inode-bits"), GRID.inodeBits);
  drawRegions();
  setupHelp();
  let treeFrame = 0;
  $("tree-panel").addEventListener("scroll", () => {
    cancelAnimationFrame(treeFrame);
    treeFrame = requestAnimationFrame(drawTreeRows);
  });
  $("tree").addEventListener("click", (e) => {
    const row = e.target.closest(".node");
    if (row) selectInode(Number(row.dataset.id));
  });
  hookCanvas("block-map", GRID.blocks, blockHover, selectBlock);
  hookCanvas("inode-map", GRID.inodes, inodeHover, selectInode);
  hookCanvas("block-bits", GRID.blockBits, (n) => bitHover("block", n), (n) => selectBit("block", n));
  hookCanvas("inode-bits", GRID.inodeBits, (n) => bitHover("inode", n), (n) => selectBit("inode", n));
  if (snapshot) {
    loadAll(snapshot["/api/summary"]);
    $("changes-hint").textContent = "a snapshot: it does not follow the image";
  } else {
    poll();
  }
}

