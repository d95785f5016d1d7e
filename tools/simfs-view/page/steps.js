// simfs-view page, the steps of the change on show (the newest, or the one
// chosen in the history): each step the trace narrates, its tag as the trace
// prints it with the English beside, and what it read and wrote. Choosing a
// step lights what it read and wrote on the maps; the step buttons, or the
// space bar, go through the steps one by one, and Play goes through them all.
"use strict";

const STEPS_SHOWN = 400, PLAY_MS = 700;
const steps = { generation: null, doc: null, at: -1, shownAll: false, timer: null, settle: 0 };

// "inode 5", "block 7, slot 2: [-1, unknown] → [5, a]", "bit block 7: 0 → 1".
function itemWords(x) {
  const change = "before" in x ? `: ${JSON.stringify(x.before)} → ${JSON.stringify(x.after)}` : "";
  if ("super" in x) return `super block field ${x.super}${change}`;
  if ("bit" in x) return "id" in x ? `${x.bit} bitmap bit ${x.id}${change}` : `${x.bit} bitmap bits ${x.from}–${x.to}`;
  if ("inode" in x) return `inode ${x.inode}` + ("before" in x ? recordChange(x.before, x.after) : "");
  if ("slot" in x) return `block ${x.block}, slot ${x.slot}${change}`;
  if ("entry" in x) return `block ${x.block}, address entry ${x.entry}${change}`;
  return `block ${x.block}`;
}

function recordChange(a, b) {
  const changed = Object.keys(b).filter((k) => JSON.stringify(a[k]) !== JSON.stringify(b[k]));
  return changed.length ? ": " + changed.map((k) => `${k} ${JSON.stringify(a[k])} → ${JSON.stringify(b[k])}`).join(", ") : "";
}

// What a step's transfers touched, as sets to light.
function touched(step) {
  const blocks = [], inodes = [], blockBits = [], inodeBits = [];
  for (const x of [...step.reads, ...step.writes, ...(step.saved || [])]) {
    if ("block" in x) blocks.push(x.block);
    if ("inode" in x) inodes.push(x.inode);
    if ("bit" in x) {
      const bits = x.bit === "block" ? blockBits : inodeBits;
      if ("id" in x) bits.push(x.id);
      else for (let n = x.from; n <= x.to; n++) bits.push(n);
    }
  }
  return { blocks, inodes, blockBits, inodeBits };
}

function stepItem(s) {
  const text = s.text.replace(s.tag.trim(), "").trim().split("\n")[0];
  const marks = [s.reads.length ? `${s.reads.length} read` : "", s.writes.length ? `${s.writes.length} written` : ""]
    .filter(Boolean).join(", ");
  return el("li", { role: "option", "data-key": s.n, tabindex: -1, "aria-selected": "false" },
    el("span", { class: "step-n" }, `${s.n}.`), s.tag ? el("span", { class: "tag", lang: "zh" }, s.tag.trim()) : "",
    s.tag && tagEnglish(s.tag) ? el("span", { class: "tag-english" }, tagEnglish(s.tag)) : "",
    el("span", { class: "step-text" }, text), marks ? el("span", { class: "step-marks" }, marks) : "");
}

function transferList(title, items) {
  if (!items || !items.length) return "";
  return el("div", {}, el("h3", {}, title), el("ul", { class: "transfers" }, items.map((x) => el("li", {}, itemWords(x)))));
}

// The steps of the change on show, all of them: the first ones alone are
// fetched at first (a lookup in a large directory tells thousands).
async function allSteps() {
  const doc = steps.doc, g = steps.generation;
  if (!doc || doc.steps.length >= doc.count) return doc;
  const whole = await fetchJson(`/api/steps?g=${g}`);
  if (steps.generation === g && steps.doc === doc) steps.doc = whole;
  return steps.doc;
}

async function showStep(n) {
  if (!steps.doc || n < 1 || n > steps.doc.count) return;
  if (n > steps.doc.steps.length) await allSteps();
  const doc = steps.doc;
  if (!doc || n > doc.steps.length) return;
  steps.at = n;
  if (n > STEPS_SHOWN && !steps.shownAll) await drawSteps(true);
  const s = doc.steps[n - 1];
  for (const item of document.querySelectorAll("#step-list li")) {
    const mine = Number(item.dataset.key) === n;
    item.setAttribute("aria-selected", String(mine));
    item.tabIndex = mine ? 0 : -1;
  }
  const item = document.querySelector(`#step-list li[data-key="${n}"]`);
  if (item && $("steps").contains(document.activeElement)) item.focus();
  else if (item) item.scrollIntoView({ block: "nearest" });
  const box = $("step-detail");
  box.innerHTML = "";
  box.append(el("p", { class: "step-count" }, `step ${n} of ${doc.count}`),
    s.tag ? el("p", {}, "The trace's tag ", el("span", { class: "tag", lang: "zh" }, s.tag.trim()),
      tagEnglish(s.tag) ? `: ${tagEnglish(s.tag)}` : "") : "",
    el("pre", { class: "step-original", lang: "zh", tabindex: 0, "aria-label": "as the trace prints it" }, s.original.trimEnd()),
    el("pre", { class: "step-english", tabindex: 0, "aria-label": "in English" }, s.text.trimEnd()),
    transferList("Read", s.reads), transferList("Written", s.writes), transferList("Saved in the journal first", s.saved));
  light(touched(s));
  document.body.dataset.step = n;
}

async function drawSteps(all) {
  if (all) await allSteps();
  const doc = steps.doc, list = $("step-list");
  if (!doc) return;
  steps.shownAll = all || doc.count <= STEPS_SHOWN;
  list.innerHTML = "";
  for (const s of doc.steps.slice(0, steps.shownAll ? undefined : STEPS_SHOWN)) list.append(stepItem(s));
  if (!steps.shownAll)
    list.append(el("li", { class: "more" }, el("button", { type: "button", onclick: () => drawSteps(true) },
      `Show all ${doc.count} steps`)));
  tabbable(list);
}

function stopPlaying() {
  clearTimeout(steps.timer);
  steps.timer = null;
  $("step-play").textContent = "Play";
  $("step-play").setAttribute("aria-pressed", "false");
}

function play() {
  if (steps.timer) { stopPlaying(); return; }
  $("step-play").textContent = "Pause";
  $("step-play").setAttribute("aria-pressed", "true");
  const next = async () => {
    if (!steps.doc || steps.at >= steps.doc.count) { stopPlaying(); return; }
    await showStep(steps.at + 1);
    if (steps.timer) steps.timer = setTimeout(next, PLAY_MS);
  };
  steps.timer = -1;  // playing, until the first step is shown
  next();
}

// The steps of the newest change are fetched once the image has been still
// for a moment: a lookup in a large directory tells megabytes of steps, and
// those of a change that the next one follows at once would be drawn for
// nobody while they held up the next.
const STEPS_SETTLE_MS = 150;

// The steps of change g, or a word on why there are none; with settle, once
// no newer change has come for STEPS_SETTLE_MS.
async function loadSteps(g, settle = false) {
  clearTimeout(steps.settle);
  stopPlaying();
  const c = changeOf(g);
  const head = $("steps-command");
  steps.generation = g;
  steps.doc = null;
  steps.at = 0;
  $("step-list").innerHTML = "";
  $("step-detail").innerHTML = "";
  if (!c) { head.textContent = "Choose a change in the history to see its steps."; return; }
  if (!c.steps) {
    head.textContent = `Change ${g}: ${c.command || "no writer told what made it"} — no steps are kept for it.`;
    return;
  }
  head.textContent = `Change ${g}: `;
  head.append(el("code", {}, c.command), ` (${c.source}, ${c.result})`);
  if (settle) await new Promise((done) => { steps.settle = setTimeout(done, STEPS_SETTLE_MS); });
  if (steps.generation !== g) return;
  try {
    const doc = await fetchJson(`/api/steps?g=${g}&most=${STEPS_SHOWN}`);
    if (steps.generation !== g) return;
    steps.doc = doc;
    head.append(`, ${doc.count} steps`);
    drawSteps(false);
    document.body.dataset.stepsOf = g;
  } catch (e) {
    head.append(" — " + e.message);
  }
}

function setupSteps() {
  keyList($("step-list"), (item) => showStep(Number(item.dataset.key)));
  $("step-back").addEventListener("click", () => showStep(Math.max(1, steps.at - 1)));
  $("step-next").addEventListener("click", () => showStep(steps.at + 1));
  $("step-play").addEventListener("click", play);
  // The space bar steps on while the focus is in the steps (off a button).
  const space = (e) => {
    if (e.key !== " " || typing(e) || e.target.tagName === "BUTTON" || e.target.tagName === "SUMMARY") return;
    e.preventDefault();
    showStep(steps.at + 1);
  };
  $("steps").addEventListener("keydown", space);
  document.addEventListener("keydown", (e) => { if (e.target === document.body) space(e); });
}

onShown(() => {
  const g = view.at === null ? view.live : view.at;
  if (g !== steps.generation) loadSteps(g, view.at === null);
});
