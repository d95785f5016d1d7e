// simfs-view page, the maps: the whole image to scale, the data blocks, the
// inode table and both bitmaps, one cell each, with what is selected or lit
// drawn above the rest. The cells can be made larger (the zoom); a map with
// the focus has a cursor cell moved by the arrow keys, told as the mouse's
// hover tells it, and Enter selects it.
"use strict";

const GRIDS = {
  blocks: { canvas: "block-map", cols: 200, count: LAYOUT.dataBlocks, scale: 1 },
  inodes: { canvas: "inode-map", cols: 256, count: LAYOUT.inodes, scale: 0.8 },
  blockBits: { canvas: "block-bits", cols: 512, count: 16384, scale: 0.4 },
  inodeBits: { canvas: "inode-bits", cols: 512, count: 8192, scale: 0.4 },
};
// Cell sizes of the data blocks map; the other maps scale with it.
const ZOOMS = [5, 8, 10, 12, 16];
let cellOfBlocks = 5;

const REGIONS = [
  { name: "super block", term: "super", start: 0, end: 1024, color: "#0f766e" },
  { name: "block bitmap", term: "bitmaps", start: 1024, end: 3072, color: "#6d28d9" },
  { name: "inode bitmap", term: "bitmaps", start: 3072, end: 4096, color: "#a21caf" },
  { name: "inode table", term: "inodes", start: 4096, end: 528384, color: "#92400e" },
  { name: "data area: 15868 blocks of 1024 bytes", term: "blocks", start: 528384, end: 16777216, color: "#475569" },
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

function cellOf(grid) { return Math.max(2, Math.round(cellOfBlocks * grid.scale)); }

function setupCanvas(grid) {
  const canvas = $(grid.canvas), cell = cellOf(grid);
  canvas.width = grid.cols * cell;
  canvas.height = Math.ceil(grid.count / grid.cols) * cell;
  canvas.style.width = canvas.width + "px";
}

function cellAt(grid, event) {
  const canvas = $(grid.canvas), r = canvas.getBoundingClientRect(), cell = cellOf(grid);
  const x = Math.floor((event.clientX - r.left) * canvas.width / r.width / cell);
  const y = Math.floor((event.clientY - r.top) * canvas.height / r.height / cell);
  if (x < 0 || x >= grid.cols || y < 0) return -1;
  const n = y * grid.cols + x;
  return n < grid.count ? n : -1;
}

function fillCells(grid, colorOf) {
  const ctx = $(grid.canvas).getContext("2d"), c = cellOf(grid), gap = c > 3 ? 1 : 0;
  ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);  // dimmed colours must not pile up
  for (let n = 0; n < grid.count; n++) {
    ctx.fillStyle = colorOf(n);
    ctx.fillRect((n % grid.cols) * c, Math.floor(n / grid.cols) * c, c - gap, c - gap);
  }
}

function markCells(grid, ids, color, width) {
  const ctx = $(grid.canvas).getContext("2d"), c = cellOf(grid);
  ctx.strokeStyle = color;
  ctx.lineWidth = width;
  for (const n of ids) ctx.strokeRect((n % grid.cols) * c + 0.5, Math.floor(n / grid.cols) * c + 0.5, c - 1, c - 1);
}

const FLASH_PHASE_MS = 300, FLASH_MS = 2400;
const flashing = () => (view.flash && performance.now() - view.flash.at < FLASH_MS ? view.flash : null);
const flashOn = () => { const f = flashing(); return f && Math.floor((performance.now() - f.at) / FLASH_PHASE_MS) % 2 === 0; };

function bitSet(hex, n) {
  const byte = parseInt(hex.substr(2 * (n >> 3), 2), 16);
  return (byte >> (n & 7)) & 1;
}

// A few lit cells get a frame to be found; many are told by their colour.
function frameLit(grid, ids) { if (ids.size > 0 && ids.size <= 16) markCells(grid, ids, "#111827", 1); }

// The colour of each cell; a lit cell stands out, the others are dimmed.
function blockColor(n, flash) {
  if (flash && flash.has(n)) return "#facc15";
  const color = BLOCK_KINDS[view.blocks.kinds[n]].color;
  return view.lit.size > 0 && !view.lit.has(n) ? color + "55" : color;
}

function inodeColor(n, flash) {
  if (flash && flash.has(n)) return "#facc15";
  const color = INODE_KINDS[view.inodes.types[n]].color;
  return view.litInodes.size > 0 && !view.litInodes.has(n) ? color + "55" : color;
}

// A set bit is dark; a set bit that nothing owns is red, an owned block with
// a clear bit orange; bits past the data area are grey. Lit bits stand out.
function blockBitColor(n) {
  const set = bitSet(view.bitmaps.block_bitmap, n), kinds = view.blocks.kinds;
  let color;
  if (n >= view.blocks.count) color = set ? "#dc2626" : "#cbd5e1";
  else if (set && kinds[n] === "u") color = "#dc2626";
  else if (!set && kinds[n] !== "." && kinds[n] !== "u") color = "#f97316";
  else color = set ? "#1e293b" : "#f1f5f9";
  return view.litBlockBits.size > 0 && !view.litBlockBits.has(n) ? color + "55" : color;
}

function inodeBitColor(n) {
  const set = bitSet(view.bitmaps.inode_bitmap, n), t = view.inodes.types[n];
  const color = t === "o" ? "#dc2626" : t === "x" ? "#f97316" : set ? "#1e293b" : "#f1f5f9";
  return view.litInodeBits.size > 0 && !view.litInodeBits.has(n) ? color + "55" : color;
}

function drawBlocks() {
  const flash = flashOn() ? view.flash.blocks : null;
  fillCells(GRIDS.blocks, (n) => blockColor(n, flash));
  if (view.findings) {
    markCells(GRIDS.blocks, view.findings.bit_clear, "#f97316", 2);
    markCells(GRIDS.blocks, view.findings.shared.map((s) => s[0]), "#dc2626", 2);
  }
  frameLit(GRIDS.blocks, view.lit);
  drawCursor(GRIDS.blocks);
}

function drawInodes() {
  const flash = flashOn() ? view.flash.inodes : null;
  fillCells(GRIDS.inodes, (n) => inodeColor(n, flash));
  frameLit(GRIDS.inodes, view.litInodes);
  drawCursor(GRIDS.inodes);
}

function drawBits() {
  fillCells(GRIDS.blockBits, blockBitColor);
  frameLit(GRIDS.blockBits, view.litBlockBits);
  drawCursor(GRIDS.blockBits);
  fillCells(GRIDS.inodeBits, inodeBitColor);
  frameLit(GRIDS.inodeBits, view.litInodeBits);
  drawCursor(GRIDS.inodeBits);
}

function redrawMaps() {
  if (!view.blocks) return;
  drawBlocks();
  drawInodes();
  drawBits();
}

function drawAll() {
  const start = performance.now();
  redrawMaps();
  view.drawMs = performance.now() - start;
  if (view.firstDrawMs === null) view.firstDrawMs = view.drawMs;
  document.body.dataset.drawMs = view.drawMs.toFixed(1);
}

// Some cells drawn again, each whole.
function fillSomeCells(grid, ids, colorOf) {
  const ctx = $(grid.canvas).getContext("2d"), c = cellOf(grid), gap = c > 3 ? 1 : 0;
  for (const n of ids) {
    if (n < 0 || n >= grid.count) continue;
    const x = (n % grid.cols) * c, y = Math.floor(n / grid.cols) * c;
    ctx.clearRect(x, y, c, c);
    ctx.fillStyle = colorOf(n);
    ctx.fillRect(x, y, c - gap, c - gap);
  }
}

// Whether cells may be drawn one by one: not while anything is lit, framed
// or under a cursor, whose marks reach past a cell.
function cellsAlone() {
  const f = view.findings;
  return view.lit.size + view.litInodes.size + view.litBlockBits.size + view.litInodeBits.size === 0 &&
    (!f || (!f.bit_clear.length && !f.shared.length)) &&
    !Object.values(GRIDS).some((g) => document.activeElement === $(g.canvas));
}

// Draws again the cells of what changed, or every cell when marks are on show.
function drawChanged({ blocks = [], inodes = [], blockBits = [], inodeBits = [] }) {
  if (!view.blocks) return;
  if (!cellsAlone()) { drawAll(); return; }
  const start = performance.now();
  const flash = flashOn() ? view.flash : null;
  fillSomeCells(GRIDS.blocks, blocks, (n) => blockColor(n, flash && flash.blocks));
  fillSomeCells(GRIDS.inodes, inodes, (n) => inodeColor(n, flash && flash.inodes));
  fillSomeCells(GRIDS.blockBits, [...blocks, ...blockBits], blockBitColor);
  fillSomeCells(GRIDS.inodeBits, [...inodes, ...inodeBits], inodeBitColor);
  view.drawMs = performance.now() - start;
  document.body.dataset.drawMs = view.drawMs.toFixed(1);
}

// The cells of a change blink a few times: one redraw of them per phase, not
// of the maps per frame, so that the page stays free to answer while they do.
function animate() {
  if (!view.blocks) return;
  const f = view.flash;
  if (cellsAlone()) {
    const on = flashOn();
    fillSomeCells(GRIDS.blocks, f.blocks, (n) => blockColor(n, on ? f.blocks : null));
    fillSomeCells(GRIDS.inodes, f.inodes, (n) => inodeColor(n, on ? f.inodes : null));
  } else {
    drawBlocks();
    drawInodes();
  }
  clearTimeout(view.flashTimer);
  if (flashing()) view.flashTimer = setTimeout(animate, FLASH_PHASE_MS);
  else view.flash = null;
}

function flashChange(c) {
  const before = view.flash;
  view.flash = { at: performance.now(),
    blocks: new Set([...c.blocks_taken, ...c.blocks_freed, ...c.blocks_written]),
    inodes: new Set([...c.inodes_taken, ...c.inodes_freed, ...c.inodes_changed]) };
  // The cells of a blink cut short are drawn as they are.
  if (before && cellsAlone()) drawChanged({ blocks: [...before.blocks], inodes: [...before.inodes] });
  animate();
}

// The regions of the image to scale; each is named in the line below the bar,
// where its words have room.
function drawRegions() {
  const bar = $("regions"), labels = $("region-labels");
  bar.innerHTML = "";
  labels.innerHTML = "";
  for (const r of REGIONS) {
    const share = (r.end - r.start) / LAYOUT.imageSize;
    bar.append(el("div", { style: `flex: ${share} 0 0; min-width: ${share < 0.01 ? 4 : 0}px; background: ${r.color}`,
      title: `${r.name}: bytes ${r.start}–${r.end - 1}` }));
    labels.append(el("span", { class: "region-label" }, el("span", { class: "swatch", style: `background:${r.color}` }),
      term(r.term, r.name), ` bytes ${r.start}–${r.end - 1}`));
  }
}

// The kinds with their counts; when the same kinds are shown, only the
// counts are written again.
function legend(target, kinds, counts) {
  const box = $(target);
  const shown = Object.entries(kinds).filter(([code]) => !counts || counts[code] || code === ".");
  const words = shown.map(([code, k]) => `${k.words} ${counts ? counts[code] || 0 : ""}`);
  const items = box.querySelectorAll(".legend-item");
  if (items.length === shown.length && shown.every(([code], i) => items[i].dataset.code === code)) {
    items.forEach((item, i) => { if (item.lastChild.data !== words[i]) item.lastChild.data = words[i]; });
    return;
  }
  box.innerHTML = "";
  shown.forEach(([code, k], i) => box.append(el("span", { class: "legend-item", "data-code": code },
    el("span", { class: "swatch", style: `background:${k.color}` }), words[i])));
}

function countCodes(text) {
  const counts = {};
  for (const c of text) counts[c] = (counts[c] || 0) + 1;
  return counts;
}

// ---- what a cell is, for the hover and the cursor

function inodeName(id) {
  const r = view.inodes && view.inodes.records[id];
  return r && r.name ? r.name : "";
}

function blockWords(n) {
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

function inodeWords(n) {
  const r = view.inodes.records[n], t = view.inodes.types[n];
  const lines = [`inode ${n} at byte ${LAYOUT.inodeTableOffset + LAYOUT.inodeSlot * n}`, INODE_KINDS[t].words];
  if (r) {
    lines.push(`type ${r.type || "none"}, size ${r.size}, link count ${r.link_count}, ${r.blocks} blocks`);
    if (r.name) lines.push(r.name + (r.names > 1 ? ` (+${r.names - 1} more names)` : ""));
  }
  return lines.join("\n");
}

function bitWords(kind, n) {
  const offset = (kind === "block" ? LAYOUT.blockBitmapOffset : LAYOUT.inodeBitmapOffset) + (n >> 3);
  const hex = kind === "block" ? view.bitmaps.block_bitmap : view.bitmaps.inode_bitmap;
  const what = kind === "block" && n >= view.blocks.count ? "no block (past the data area)" : `${kind} ${n}`;
  return `${kind} bitmap, byte ${offset}, bit ${n & 7}: ${bitSet(hex, n) ? "set" : "clear"}\nstands for ${what}`;
}

// ---- the mouse and the keyboard on a map

const cursors = new Map();  // grid → the cell the keyboard is on

function drawCursor(grid) {
  const n = cursors.get(grid);
  if (n === undefined || document.activeElement !== $(grid.canvas)) return;
  markCells(grid, [n], "#000000", 2);
}

function showTip(text, x, y) {
  const tip = $("hover");
  tip.textContent = text;
  tip.style.display = "block";
  tip.style.left = x + 14 + "px";
  tip.style.top = y + 14 + "px";
}

function hookMap(grid, words, select) {
  const canvas = $(grid.canvas);
  canvas.addEventListener("mousemove", (e) => {
    const n = cellAt(grid, e);
    if (n < 0 || !view.blocks) { $("hover").style.display = "none"; return; }
    showTip(words(n), e.clientX, e.clientY);
  });
  canvas.addEventListener("mouseleave", () => { $("hover").style.display = "none"; });
  canvas.addEventListener("click", (e) => {
    const n = cellAt(grid, e);
    if (n >= 0 && view.blocks) { cursors.set(grid, n); select(n); }
  });
  const moves = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -grid.cols, ArrowDown: grid.cols,
    PageUp: -grid.cols * 10, PageDown: grid.cols * 10 };
  canvas.addEventListener("keydown", (e) => {
    if (!view.blocks) return;
    const at = cursors.get(grid) ?? 0;
    if (e.key in moves) {
      e.preventDefault();
      e.stopPropagation();
      const n = Math.min(grid.count - 1, Math.max(0, at + moves[e.key]));
      cursors.set(grid, n);
      $("cursor-info").textContent = words(n).replace(/\n/g, "; ");
      const r = canvas.getBoundingClientRect(), c = cellOf(grid);
      showTip(words(n), r.left + (n % grid.cols) * c * r.width / canvas.width,
        r.top + Math.floor(n / grid.cols) * c * r.height / canvas.height);
      redrawMaps();
    } else if (e.key === "Enter") {
      e.preventDefault();
      select(at);
    }
  });
  canvas.addEventListener("focus", () => {
    if (!cursors.has(grid)) cursors.set(grid, 0);
    $("cursor-info").textContent = view.blocks ? words(cursors.get(grid)).replace(/\n/g, "; ") : "";
    redrawMaps();
  });
  canvas.addEventListener("blur", () => { $("hover").style.display = "none"; redrawMaps(); });
}

function setZoom(cell) {
  cellOfBlocks = cell;
  for (const grid of Object.values(GRIDS)) setupCanvas(grid);
  redrawMaps();
}

function setupMaps() {
  for (const grid of Object.values(GRIDS)) setupCanvas(grid);
  drawRegions();
  const zoom = $("zoom");
  for (const z of ZOOMS) zoom.append(el("option", { value: z, selected: z === cellOfBlocks }, `${z} px`));
  zoom.addEventListener("change", () => setZoom(Number(zoom.value)));
  hookMap(GRIDS.blocks, blockWords, (n) => selectBlock(n));
  hookMap(GRIDS.inodes, inodeWords, (n) => selectInode(n));
  hookMap(GRIDS.blockBits, (n) => bitWords("block", n), (n) => selectBit("block", n));
  hookMap(GRIDS.inodeBits, (n) => bitWords("inode", n), (n) => selectBit("inode", n));
}

// changed: the cells a change followed touched; without it, every cell.
onShown((changed) => {
  legend("blocks-legend", BLOCK_KINDS, countCodes(view.blocks.kinds));
  legend("inodes-legend", INODE_KINDS, countCodes(view.inodes.types));
  if (changed) drawChanged(changed);
  else drawAll();
});
