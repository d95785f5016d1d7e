// simfs-view page, the detail of what is selected: an inode (its record as
// stat prints it, its anatomy, its block list in order), a block (its owner,
// its entry slots or address entries, its bytes) or a bit of a bitmap, in
// the state on show.
"use strict";

function chip(block, label, cls) {
  // The name read out begins with the text shown, as the eye reads it.
  return el("button", { type: "button", class: "chip " + (cls || ""), "data-block": block,
    "aria-label": label !== undefined ? `${label}:${block}, block ${block} at index ${label}` : `block ${block}`,
    onclick: () => selectBlock(block) },
  label !== undefined ? el("small", {}, label + ":") : "", String(block));
}

const CHIPS_SHOWN = 1200;

function blockListView(d) {
  const box = el("div", {});
  const cls = d.type === "d" ? "dentries" : "";
  box.append(el("h4", {}, `Block list: ${d.blocks.length} ${d.type === "d" ? "entry" : "data"} blocks in order`));
  const chips = el("div", { class: "chips", id: "detail-blocks" });
  d.blocks.slice(0, CHIPS_SHOWN).forEach((b, i) => chips.append(chip(b, i, cls)));
  if (d.blocks.length > CHIPS_SHOWN) chips.append(el("span", { class: "hint" }, ` … and ${d.blocks.length - CHIPS_SHOWN} more`));
  box.append(chips);
  if (d.address.length) {
    box.append(el("h4", {}, "Address blocks: ", term("address", `${d.address.length}, in the order the list uses them`)));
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

function showInode(d) {
  const box = $("detail");
  box.innerHTML = "";
  box.append(el("h3", {}, term("inodes", `Inode ${d.id}`), d.names.length ? " — " + d.names[0] : ""));
  if (d.names.length > 1) box.append(el("p", {}, `${d.names.length} names: `, d.names.join(", ")));
  if (!d.allocated) box.append(el("p", { class: "fault" }, "free in the inode bitmap"));
  if (d.allocated && !d.reached) box.append(el("p", { class: "fault" }, "allocated, but no entry names it"));
  for (const f of d.faults) box.append(el("p", { class: "fault" }, f));
  box.append(anatomyView(d));
  box.append(el("p", { class: "hint" }, `As stat prints the record:`));
  box.append(el("pre", { id: "detail-stat", tabindex: 0, "aria-label": "the record as stat prints it" }, d.stat));
  box.append(blockListView(d));
}

function hexDump(hex, base, marks) {
  const lines = [];
  for (let row = 0; row < hex.length / 32; row++) {
    const bytes = [], text = [];
    for (let i = 0; i < 16; i++) {
      const at = row * 16 + i, h = hex.substr(at * 2, 2), v = parseInt(h, 16);
      const mark = marks && marks.has(at);
      bytes.push(mark ? `<mark>${h}</mark>` : h);
      const c = v >= 32 && v < 127 ? escapeHtml(String.fromCharCode(v)) : ".";
      text.push(mark ? `<mark>${c}</mark>` : c);
    }
    lines.push(`${(base + row * 16).toString(16).padStart(7, "0")}  ${bytes.slice(0, 8).join(" ")}  ${bytes.slice(8).join(" ")}  |${text.join("")}|`);
  }
  return lines.join("\n");
}

function showBlock(d) {
  const box = $("detail");
  box.innerHTML = "";
  box.append(el("h3", {}, `Block ${d.id}: `, term(d.kind === "directory entries" ? "entries" : d.role === "address" ? "address" : "blocks", d.kind)));
  box.append(el("p", {}, `bytes ${d.offset}–${d.offset + 1023} of the image; bitmap bit ${d.bit ? "set" : "clear"}`));
  if (d.owner >= 0) {
    box.append(el("p", {}, "owner: ", el("button", { type: "button", class: "link", onclick: () => selectInode(d.owner) }, `inode ${d.owner}`),
      d.index >= 0 ? `, index ${d.index} of its block list` : `, address block ${d.address_index} of its list`));
    box.append(el("p", {}, "reached by: " + (d.paths.length ? d.paths.join(", ") : "no path")));
  }
  if (d.also_owner >= 0) box.append(el("p", { class: "fault" }, "also in the block list of ",
    el("button", { type: "button", class: "link", onclick: () => selectInode(d.also_owner) }, `inode ${d.also_owner}`)));
  if (d.slots) {
    const table = el("table", { id: "detail-slots" },
      el("caption", {}, "The 32 ", term("entries", "entry slots")),
      el("tr", {}, el("th", { scope: "col" }, "slot"), el("th", { scope: "col" }, "inode"), el("th", { scope: "col" }, "name")));
    d.slots.forEach(([id, name], i) => table.append(el("tr", { class: id === -1 ? "free-slot" : "" },
      el("td", {}, i), el("td", {}, id), el("td", {}, id === -1 ? `(free) ${name}` : name))));
    box.append(table);
  }
  if (d.entries) box.append(el("h4", {}, term("address", `Address entries used: ${d.entries.length} of 512`)),
    el("p", {}, d.entries.length ? runs(d.entries.map((e) => e[1])) : "none"));
  const pre = el("pre", { id: "detail-hex", tabindex: 0, "aria-label": `the bytes of block ${d.id}` });
  pre.innerHTML = hexDump(d.hex, d.offset);
  box.append(el("h4", {}, "Bytes"), pre);
}

function showBit(kind, n) {
  const box = $("detail");
  box.innerHTML = "";
  const offset = (kind === "block" ? LAYOUT.blockBitmapOffset : LAYOUT.inodeBitmapOffset) + (n >> 3);
  const hex = kind === "block" ? view.bitmaps.block_bitmap : view.bitmaps.inode_bitmap;
  const byte = parseInt(hex.substr(2 * (n >> 3), 2), 16);
  box.append(el("h3", {}, term("bitmaps", `${kind} bitmap`), `, bit ${n}`));
  box.append(el("p", {}, `byte ${offset} of the image holds 0x${byte.toString(16).padStart(2, "0")} ` +
    `(${byte.toString(2).padStart(8, "0")}); this is its bit ${n & 7} (value ${1 << (n & 7)}): ${bitSet(hex, n) ? "set" : "clear"}`));
  if (kind === "block" && n >= view.blocks.count) {
    box.append(el("p", {}, "No block has this id: the data area has 15868 blocks. The bit must stay clear."));
  } else {
    box.append(el("p", {}, "It stands for ", el("button", { type: "button", class: "link",
      onclick: () => (kind === "block" ? selectBlock(n) : selectInode(n)) }, `${kind} ${n}`),
    ": " + (kind === "block" ? blockWords(n) : inodeWords(n)).split("\n").slice(1).join("; ")));
  }
}

function showError(message) {
  $("detail").innerHTML = "";
  $("detail").append(el("p", { class: "fault" }, message));
}

function selected(kind, id) {
  view.selected = { kind, id };
  for (const fn of selectHooks) fn(view.selected);
}

async function selectInode(id) {
  selected("inode", id);
  try {
    const d = await api(`/api/inode/${id}`);
    light({ blocks: [...d.blocks, ...d.address_blocks], inodes: [id] });
    showInode(d);
  } catch (e) {
    light({ inodes: [id] });
    showError(e.message);
  }
}

async function selectBlock(id) {
  selected("block", id);
  try {
    const d = await api(`/api/block/${id}`);
    light({ blocks: [id], inodes: d.owner >= 0 ? [d.owner] : [] });
    showBlock(d);
  } catch (e) {
    light({ blocks: [id] });
    showError(e.message);
  }
}

function selectBit(kind, n) {
  selected(kind + "-bit", n);
  light({ blocks: kind === "block" && n < view.blocks.count ? [n] : [], inodes: kind === "inode" ? [n] : [],
    blockBits: kind === "block" ? [n] : [], inodeBits: kind === "inode" ? [n] : [] });
  showBit(kind, n);
}

// What was selected is shown again in the state now on show.
async function showSelectedAgain() {
  const s = view.selected;
  if (!s) return;
  if (s.kind === "inode") await selectInode(s.id);
  else if (s.kind === "block") await selectBlock(s.id);
  else selectBit(s.kind === "block-bit" ? "block" : "inode", s.id);
}
