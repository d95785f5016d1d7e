// simfs-view page, an inode's anatomy: its record field by field with the
// byte offsets of each, and its address tree — the ten direct slots, the
// single-indirect block and its used entries, the double-indirect block with
// each second-level block and its entries — with long runs of entries folded
// ("entries 0–511 → blocks 5515–6026") and exact counts. Selecting a node
// lights the blocks it names; the block itself is a link.
"use strict";

const FIELD_TERMS = { inode_id: "inodes", file_type: "inodes", file_size: "inodes", link_count: "entries",
  indirect_addr: "address", double_indirect_addr: "address" };

function fieldValue(f) {
  if (f.value === null) return "—";
  return f.text !== undefined ? `${f.value} (${f.text})` : String(f.value);
}

function recordTable(d) {
  const table = el("table", { class: "record", "aria-label": `the record of inode ${d.id}, field by field` },
    el("caption", {}, `Record of inode ${d.id}: bytes ${d.offset}–${d.offset + LAYOUT.inodeSlot - 1} of the image (44 used, 20 unused)`),
    el("tr", {}, el("th", { scope: "col" }, "bytes in the slot"), el("th", { scope: "col" }, "in the image"),
      el("th", { scope: "col" }, "field"), el("th", { scope: "col" }, "value")));
  for (const f of d.fields) {
    const last = f.at + f.size - 1;
    const name = f.name.startsWith("direct_addr") ? term("address", f.name) : FIELD_TERMS[f.name] ? term(FIELD_TERMS[f.name], f.name) : f.name;
    table.append(el("tr", { class: f.value === null ? "unused-field" : "" },
      el("td", {}, f.size > 1 ? `${f.at}–${last}` : `${f.at}`),
      el("td", {}, f.size > 1 ? `${d.offset + f.at}–${d.offset + last}` : `${d.offset + f.at}`),
      el("td", {}, name), el("td", {}, fieldValue(f))));
  }
  return table;
}

// The blocks a node's runs name, in order.
function runBlocks(runsOf) {
  const blocks = [];
  for (const r of runsOf || []) if (!r.outside) for (let b = r.first; b <= r.last; b++) blocks.push(b);
  return blocks;
}

function runWords(r) {
  const n = r.to - r.from + 1;
  if (r.outside) return `entry ${r.from} → ${r.first}, outside the data area`;
  return n === 1 ? `entry ${r.from} → block ${r.first}` : `entries ${r.from}–${r.to} → blocks ${r.first}–${r.last} (${n})`;
}

function nodeButton(words, blocks, extra) {
  return el("button", { type: "button", class: "node-button", onclick: () => light({ blocks, inodes: extra || [] }) }, words);
}

function runsList(node, owner) {
  const list = el("ul", { class: "runs" });
  for (const r of node.runs || []) list.append(el("li", {}, nodeButton(runWords(r), runBlocks([r]), [owner])));
  return list;
}

function addressTree(d) {
  const t = d.address_tree, tree = el("ul", { class: "address-tree", "aria-label": "the address tree" });
  const direct = t.direct.filter((b) => b >= 0);
  const slots = el("ul", { class: "direct-slots" });
  t.direct.forEach((b, i) => slots.append(el("li", {}, `slot ${i}: `, b >= 0 ? chip(b, undefined, "") : "−1 (none)")));
  tree.append(el("li", { "data-node": "direct", "data-used": direct.length },
    nodeButton(`Direct addresses: ${direct.length} of 10 used`, direct, [d.id]), slots));
  if (t.single) {
    const s = t.single;
    tree.append(el("li", { "data-node": "single", "data-used": s.used ?? 0 },
      nodeButton(`Single-indirect block ${s.block}: ` + (s.outside ? "outside the data area" : `${s.used} of 512 entries used`),
        [s.block, ...runBlocks(s.runs)], [d.id]), " ", s.outside ? "" : chip(s.block, undefined, "address"), runsList(s, d.id)));
  } else {
    tree.append(el("li", { "data-node": "single", "data-used": 0 }, "Single-indirect address: −1 (none)"));
  }
  if (t.double) {
    const dd = t.double, children = el("ul", {});
    // A second-level block named again (a damaged block) has its entries told
    // at its first entry only.
    const runsOf = (c) => c.again === undefined ? c.runs : ((dd.children || []).find((x) => x.entry === c.again) || {}).runs;
    for (const c of dd.children || []) {
      const words = c.outside ? "outside the data area" : c.again !== undefined
        ? `named again, as by entry ${c.again}: its ${c.used} entries once more` : `${c.used} of 512 entries used`;
      children.append(el("li", { "data-node": "second-level", "data-entry": c.entry, "data-used": c.used ?? 0 },
        nodeButton(`entry ${c.entry} → second-level block ${c.block}: ` + words, [c.block, ...runBlocks(runsOf(c))], [d.id]),
        " ", c.outside ? "" : chip(c.block, undefined, "address"), runsList(c, d.id)));
    }
    const all = [dd.block, ...(dd.children || []).flatMap((c) => [c.block, ...runBlocks(runsOf(c))])];
    tree.append(el("li", { "data-node": "double", "data-used": dd.used ?? 0, "data-blocks": dd.blocks ?? 0 },
      nodeButton(`Double-indirect block ${dd.block}: ` + (dd.outside ? "outside the data area"
        : `${dd.used} second-level block${dd.used === 1 ? "" : "s"}, ${dd.blocks} data blocks through them`), all, [d.id]),
      " ", dd.outside ? "" : chip(dd.block, undefined, "address"),
      dd.unfollowed ? el("p", { class: "fault" }, "a directory's double-indirect address: the shell never reads it") : "",
      children));
  } else {
    tree.append(el("li", { "data-node": "double", "data-used": 0 }, "Double-indirect address: −1 (none)"));
  }
  return tree;
}

function anatomyView(d) {
  return el("section", { id: "anatomy", "aria-label": `anatomy of inode ${d.id}` },
    el("h4", {}, "Anatomy"), recordTable(d),
    el("h4", {}, term("address", "Address tree"), `: ${d.blocks.length} blocks in the list`), addressTree(d));
}
