// simfs-view page, how a path is found: a path typed (relative ones from a
// working directory), its text after the folding of "." and "..", then each
// component with the directory it is looked for in, the blocks read, and the
// block and slot where the name was found, lit on the maps in turn.
"use strict";

const walking = { doc: null, at: -1, timer: null };

function walkStepWords(s) {
  const scanned = s.scanned.length ? `read ${s.scanned.length} entry block${s.scanned.length === 1 ? "" : "s"} (${runs(s.scanned)})` : "read no block";
  const name = s.stored !== s.name ? `'${s.name}' (stored as '${s.stored}')` : `'${s.name}'`;
  if (s.block === null) return `in directory inode ${s.dir}: ${scanned}; ${name} is not there`;
  return `in directory inode ${s.dir}: ${scanned}; ${name} found in block ${s.block}, slot ${s.slot} → inode ${s.inode}` +
    (s.type ? ` (${s.type === "d" ? "a directory" : "a file"})` : "");
}

function lightWalkStep(i) {
  const doc = walking.doc;
  if (!doc || i < 0 || i >= doc.steps.length) return;
  walking.at = i;
  const s = doc.steps[i];
  for (const item of document.querySelectorAll("#walk-steps li"))
    item.setAttribute("aria-current", String(Number(item.dataset.key) === i));
  light({ blocks: s.block !== null ? [s.block] : s.scanned, inodes: [s.dir, ...(s.inode !== null ? [s.inode] : [])] });
}

function playWalk() {
  clearTimeout(walking.timer);
  let i = 0;
  const next = () => {
    if (!walking.doc || i >= walking.doc.steps.length) return;
    lightWalkStep(i++);
    walking.timer = setTimeout(next, 900);
  };
  next();
}

async function walkPath(path, cwd) {
  const box = $("walk-result");
  box.innerHTML = "";
  clearTimeout(walking.timer);
  try {
    const doc = await api(`/api/walk?p=${encodeURIComponent(path)}&cwd=${encodeURIComponent(cwd || "/")}`);
    walking.doc = doc;
    box.append(el("p", {}, "As the shell folds it: ", el("code", {}, doc.absolute || "(nothing)")));
    if (doc.note) box.append(el("p", { class: "hint" }, doc.note));
    const list = el("ol", { id: "walk-steps" });
    doc.steps.forEach((s, i) => list.append(el("li", { "data-key": i },
      el("button", { type: "button", class: "node-button", onclick: () => lightWalkStep(i) }, walkStepWords(s)))));
    if (!doc.steps.length && doc.inode === 0) list.append(el("li", {}, "no component: the path names the root, inode 0"));
    box.append(list);
    box.append(doc.inode !== null ? el("p", { class: "walk-end" }, "The path names ",
      el("button", { type: "button", class: "link", onclick: () => selectInode(doc.inode) }, `inode ${doc.inode}`), ".")
      : el("p", { class: "fault walk-end" }, doc.error));
    document.body.dataset.walked = path;
    playWalk();
  } catch (e) {
    box.append(el("p", { class: "fault" }, e.message));
  }
}

function setupWalk() {
  $("walk-form").addEventListener("submit", (e) => {
    e.preventDefault();
    walkPath($("walk-path").value, $("walk-cwd").value);
  });
}
