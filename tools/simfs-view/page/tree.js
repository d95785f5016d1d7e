// simfs-view page, the tree: every name of the volume in walk order. Only
// the rows in sight are in the page, each at its place in a box as tall as
// the whole tree: a volume may hold 8000 names, and the tree is drawn again
// after every command. The arrow keys move through it, Enter selects a name.
"use strict";

const TREE_ROW = 20, TREE_MARGIN = 30;
let treeFocus = 0;  // the row that Tab reaches and the arrows move from

function treeRow(node, index) {
  const multi = node.names && node.names.length > 1;
  const dir = node.type === "d";
  const title = multi ? "names: " + node.names.join(", ") : node.path;
  return `<div class="node" role="option" data-key="${index}" data-id="${node.id}" data-path="${escapeHtml(node.path)}" ` +
    `tabindex="${index === treeFocus ? 0 : -1}" aria-selected="${Boolean(view.selected && view.selected.kind === "inode" && view.selected.id === node.id)}" ` +
    `style="top:${index * TREE_ROW}px;padding-left:${node.depth * 14 + 2}px" title="${escapeHtml(title)}">` +
    `<span class="${dir ? "dir-name" : "file-name"}">${escapeHtml(node.name)}${dir && node.id !== 0 ? "/" : ""}</span> ` +
    `<span class="meta">#${node.id} · ${node.size ?? "?"} B · links ${node.link_count ?? "?"}</span>` +
    (multi ? ` <span class="multi">${node.names.length} names</span>` : "") +
    (!node.entered && dir && node.id !== 0 ? ' <span class="meta">(named again)</span>' : "") + "</div>";
}

function drawTree() {
  const height = view.tree.length * TREE_ROW + "px";
  if ($("tree").style.height !== height) $("tree").style.height = height;
  treeFocus = Math.min(treeFocus, view.tree.length - 1);
  drawTreeRows();
}

let treeRowsDrawn = "";  // the rows in the page: a change below them draws none again

function drawTreeRows() {
  if (!view.tree) return;
  const panel = $("tree-scroll"), box = $("tree");
  const hadFocus = box.contains(document.activeElement);
  const first = Math.max(0, Math.floor(panel.scrollTop / TREE_ROW) - TREE_MARGIN);
  const last = Math.min(view.tree.length, Math.max(first, Math.floor(panel.scrollTop / TREE_ROW)) +
    Math.ceil(panel.clientHeight / TREE_ROW) + TREE_MARGIN);
  const rows = [];
  for (let i = first; i < last; i++) rows.push(treeRow(view.tree[i], i));
  // The focused row stays in the page while it has the focus.
  if (treeFocus < first || treeFocus >= last) rows.push(treeRow(view.tree[treeFocus], treeFocus));
  const html = rows.join("");
  if (html === treeRowsDrawn && box.childElementCount) return;
  box.innerHTML = html;
  treeRowsDrawn = html;
  if (hadFocus) focusTreeRow(false);
}

function focusTreeRow(scroll) {
  const row = $("tree").querySelector(`.node[data-key="${treeFocus}"]`);
  if (!row) return;
  if (scroll) {
    const panel = $("tree-scroll"), top = treeFocus * TREE_ROW;
    if (top < panel.scrollTop) panel.scrollTop = top;
    else if (top + TREE_ROW > panel.scrollTop + panel.clientHeight) panel.scrollTop = top + TREE_ROW - panel.clientHeight;
  }
  row.focus({ preventScroll: true });
}

function moveTreeFocus(index) {
  treeFocus = Math.max(0, Math.min(view.tree.length - 1, index));
  drawTreeRows();
  focusTreeRow(true);
  drawTreeRows();
  focusTreeRow(false);
}

function setupTree() {
  let frame = 0;
  $("tree-scroll").addEventListener("scroll", () => {
    cancelAnimationFrame(frame);
    frame = requestAnimationFrame(drawTreeRows);
  });
  $("tree").addEventListener("click", (e) => {
    const row = e.target.closest(".node");
    if (!row) return;
    treeFocus = Number(row.dataset.key);
    selectInode(Number(row.dataset.id));
  });
  $("tree").addEventListener("keydown", (e) => {
    if (!view.tree) return;
    const steps = { ArrowDown: 1, ArrowUp: -1, PageDown: 20, PageUp: -20 };
    if (e.key in steps) moveTreeFocus(treeFocus + steps[e.key]);
    else if (e.key === "Home") moveTreeFocus(0);
    else if (e.key === "End") moveTreeFocus(view.tree.length - 1);
    else if (e.key === "Enter") selectInode(view.tree[treeFocus].id);
    else return;
    e.preventDefault();
    e.stopPropagation();
  });
}

onShown(drawTree);
onSelect(() => {
  for (const row of document.querySelectorAll("#tree .node")) {
    row.setAttribute("aria-selected", String(Boolean(view.selected && view.selected.kind === "inode" &&
      Number(row.dataset.id) === view.selected.id)));
  }
});
