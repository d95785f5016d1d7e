// simfs-view page, the core every part uses: the layout of the volume, the
// page's state, the API (of the state now or, when a change of the past is
// selected, of the state after it), a few helpers to build the page, and the
// keyboard pattern of its lists.
//
// Each part of the page is a script of its own (maps.js, tree.js, ...): it
// registers what it does when the shown state changes with onShown(), and
// what it does when something is selected with onSelect(). With
// window.SIMFS_SNAPSHOT set (a snapshot file), the documents come from that
// object and nothing is fetched.
"use strict";

const LAYOUT = { blockSize: 1024, dataAreaOffset: 528384, inodeTableOffset: 4096, inodeSlot: 64, inodeRecord: 44,
  blockBitmapOffset: 1024, inodeBitmapOffset: 3072, imageSize: 16777216, dataBlocks: 15868, inodes: 8192,
  slotsPerBlock: 32, slotSize: 32, addressesPerBlock: 512 };

const snapshot = window.SIMFS_SNAPSHOT || null;

// What the page shows. `at` is the generation of the past on show, null for
// the state now; `live` the newest generation the server has.
const view = {
  generation: -1, imageGeneration: -1, live: -1, at: null, oldest: 1,
  summary: null, blocks: null, inodes: null, tree: null, findings: null, bitmaps: null,
  selected: null,               // {kind: "inode" | "block" | "block-bit" | "inode-bit", id}
  lit: new Set(), litInodes: new Set(), litBlockBits: new Set(), litInodeBits: new Set(),
  flash: null, drawMs: null, firstDrawMs: null,
  changes: [],                  // every change the page has heard of, oldest first
  followed: { delta: 0, whole: 0 },  // changes followed a piece at a time, and by loading the documents whole
};
window.simfsView = view;  // for the tests and the benchmark

const $ = (id) => document.getElementById(id);

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") node.className = v;
    else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children.flat()) if (c !== undefined && c !== null) node.append(c instanceof Node ? c : String(c));
  return node;
}

const escapeHtml = (text) => String(text).replace(/[&<>"']/g,
  (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);

// "7–9, 12, 15–40" for a list of ids, at most `most` pieces.
function runs(ids, most = 12) {
  const parts = [];
  for (let i = 0; i < ids.length;) {
    let j = i;
    while (j + 1 < ids.length && ids[j + 1] === ids[j] + 1) j++;
    parts.push(j > i ? `${ids[i]}–${ids[j]}` : `${ids[i]}`);
    i = j + 1;
  }
  return parts.length > most ? parts.slice(0, most).join(", ") + ", …" : parts.join(", ");
}

// ---- the API

async function fetchJson(url) {
  if (snapshot) {
    const key = url.replace(/[?&]at=\d+/, "");
    if (key in snapshot) return snapshot[key];
    throw new Error("this snapshot holds no " + key);
  }
  const res = await fetch(url, { cache: "no-store" });
  const body = await res.json();
  if (!res.ok) throw new Error(body.error || res.statusText);
  return body;
}

// A route of the state on show: the state now, or after the change selected.
function api(path) {
  if (view.at === null) return fetchJson(path);
  return fetchJson(path + (path.includes("?") ? "&" : "?") + "at=" + view.at);
}

// ---- the parts of the page

const shownHooks = [], selectHooks = [];
// fn(changed) after a state has been loaded and is on show: changed, when
// given, holds the blocks, inodes and bits a change followed touched, and
// nothing else differs from the state drawn before.
function onShown(fn) { shownHooks.push(fn); }
// fn(selected) when a block, an inode or a bit is selected.
function onSelect(fn) { selectHooks.push(fn); }
function shown(changed) { for (const fn of shownHooks) fn(changed); }

// Lights these blocks, inodes and bits on the maps, and nothing else.
function light({ blocks = [], inodes = [], blockBits = [], inodeBits = [] } = {}) {
  view.lit = new Set(blocks);
  view.litInodes = new Set(inodes);
  view.litBlockBits = new Set(blockBits);
  view.litInodeBits = new Set(inodeBits);
  if (typeof redrawMaps === "function") redrawMaps();
}

// A word of the page that the help explains: a link to its paragraph.
function term(name, text) {
  return el("a", { class: "term", href: "#help-" + name, "data-term": name }, text || name);
}

// ---- lists driven by the keyboard

// A list whose items are reached with the arrow keys, Home and End: one item
// at a time holds the focus (tabindex 0), so Tab passes over the list in one
// step. choose(item) runs when an item is chosen by a move, Enter or a click.
// With across false, Left and Right are left to the page (the history's).
function keyList(list, choose, { itemSelector = "[data-key]", follow = true, across = true } = {}) {
  const items = () => Array.from(list.querySelectorAll(itemSelector));
  const move = (item, choosing) => {
    if (!item) return;
    for (const other of items()) other.tabIndex = -1;
    item.tabIndex = 0;
    item.focus();
    if (choosing) choose(item);
  };
  list.addEventListener("keydown", (e) => {
    const all = items(), at = all.indexOf(document.activeElement);
    let next = null;
    if (e.key === "ArrowDown" || (across && e.key === "ArrowRight")) next = all[Math.min(at + 1, all.length - 1)];
    else if (e.key === "ArrowUp" || (across && e.key === "ArrowLeft")) next = all[Math.max(at - 1, 0)];
    else if (e.key === "Home") next = all[0];
    else if (e.key === "End") next = all[all.length - 1];
    else if (e.key === "Enter" && at >= 0) { e.preventDefault(); choose(all[at]); return; }
    else return;
    e.preventDefault();
    e.stopPropagation();
    move(next, follow);
  });
  list.addEventListener("click", (e) => {
    const item = e.target.closest(itemSelector);
    if (item && list.contains(item)) move(item, true);
  });
  return { move };
}

// Makes the first item of a list the one Tab reaches, unless one is already.
function tabbable(list, itemSelector = "[data-key]") {
  const all = Array.from(list.querySelectorAll(itemSelector));
  if (all.length && !all.some((i) => i.tabIndex === 0)) all[0].tabIndex = 0;
}

// True when a key press is for the field or control that has the focus.
function typing(e) {
  const t = e.target;
  return t && (t.tagName === "INPUT" || t.tagName === "SELECT" || t.tagName === "TEXTAREA" || t.isContentEditable);
}
