// simfs-view page, before and after the change on show: each field of the
// super block, bit, inode record and entry slot it changed, old → new, and
// the blocks whose bytes it changed; a block's bytes before and after, with
// the bytes that changed marked.
"use strict";

let diffOf = null;

function oldNew(a, b) {
  return el("span", { class: "old-new" }, el("del", {}, JSON.stringify(a)), " → ", el("ins", {}, JSON.stringify(b)));
}

function diffTable(caption, head, rows) {
  if (!rows.length) return "";
  return el("table", { class: "diff" }, el("caption", {}, caption),
    el("tr", {}, head.map((h) => el("th", { scope: "col" }, h))), rows.map((r) => el("tr", {}, r.map((c) => el("td", {}, c)))));
}

function bitsWords(kind, bits) {
  if (!bits.length) return "";
  const set = bits.filter((b) => b[2] === 1).map((b) => b[0]), clear = bits.filter((b) => b[2] === 0).map((b) => b[0]);
  return el("p", {}, term("bitmaps", `${kind} bitmap`), ": ",
    set.length ? `set ${runs(set)} (0 → 1)` : "", set.length && clear.length ? "; " : "",
    clear.length ? `cleared ${runs(clear)} (1 → 0)` : "");
}

async function showBlockBeforeAfter(g, block) {
  const box = $("diff-bytes");
  box.innerHTML = "";
  try {
    const [a, b] = await Promise.all([fetchJson(`/api/block/${block}?at=${g - 1}`), fetchJson(`/api/block/${block}?at=${g}`)]);
    const marks = new Set();
    for (let i = 0; i < a.hex.length / 2; i++) if (a.hex.substr(2 * i, 2) !== b.hex.substr(2 * i, 2)) marks.add(i);
    const before = el("pre", { class: "hex-before", tabindex: 0, "aria-label": `block ${block} before` });
    const after = el("pre", { class: "hex-after", tabindex: 0, "aria-label": `block ${block} after` });
    before.innerHTML = hexDump(a.hex, a.offset, marks);
    after.innerHTML = hexDump(b.hex, b.offset, marks);
    box.append(el("h3", {}, `Block ${block} before change ${g} (${a.kind}); the ${marks.size} bytes it changed are marked`), before,
      el("h3", {}, `Block ${block} after it (${b.kind})`), after);
    light({ blocks: [block] });
  } catch (e) {
    box.append(el("p", { class: "fault" }, e.message));
  }
}

async function loadDiff(g) {
  diffOf = g;
  const box = $("diff");
  box.innerHTML = "";
  if (!changeOf(g)) { box.append(el("p", { class: "hint" }, "Choose a change in the history to see what it changed.")); return; }
  try {
    const d = await fetchJson(`/api/diff?g=${g}`);
    if (diffOf !== g) return;
    box.append(el("p", {}, `Change ${g}: `, el("code", {}, d.change.command || "(no writer told)")));
    box.append(diffTable("Super block fields", ["field", "before → after"],
      d.super.map((f) => [term("super", f.field), oldNew(f.before, f.after)])));
    box.append(bitsWords("block", d.block_bits), bitsWords("inode", d.inode_bits));
    for (const r of d.records) {
      box.append(diffTable(`Inode ${r.inode}, record at byte ${r.offset}`, ["field (byte)", "before → after"],
        r.fields.length ? r.fields.map((f) => [`${f.name} (${f.at})`,
          f.before_text !== undefined ? oldNew(`${f.before} (${f.before_text})`, `${f.after} (${f.after_text})`) : oldNew(f.before, f.after)])
          : [["only bytes past the record", ""]]));
    }
    box.append(diffTable("Entry slots", ["block, slot", "before → after"],
      d.slots.map((s) => [`block ${s.block}, slot ${s.slot}`, oldNew(s.before, s.after)])));
    if (d.blocks.length) {
      const list = el("ul", { class: "diff-blocks" });
      for (const b of d.blocks.slice(0, 200))
        list.append(el("li", {}, el("button", { type: "button", onclick: () => showBlockBeforeAfter(g, b.block) },
          `block ${b.block} (${b.role}): ${b.changed} bytes changed`)));
      if (d.blocks.length > 200) list.append(el("li", {}, `… and ${d.blocks.length - 200} more blocks`));
      box.append(el("h3", {}, `Blocks whose bytes changed: ${d.blocks.length}`), list);
    }
    if (!d.super.length && !d.block_bits.length && !d.inode_bits.length && !d.records.length && !d.slots.length && !d.blocks.length)
      box.append(el("p", { class: "hint" }, "It changed no byte of the volume."));
    box.append(el("div", { id: "diff-bytes" }));
  } catch (e) {
    box.append(el("p", { class: "fault" }, e.message));
  }
}

onShown(() => {
  const g = view.at === null ? view.live : view.at;
  if (g !== diffOf) loadDiff(g);
});
