// simfs-view page, the start: the header's counters, the checker's findings,
// loading a state and following the server, which answers /api/wait as soon
// as a change is published.
"use strict";

const STATUS_WORDS = { current: "live", waiting: "a command is running", journal: "a command did not finish (journal)",
  missing: "image missing", snapshot: "snapshot", starting: "starting" };

function showStatus(s) {
  const status = $("status");
  status.textContent = STATUS_WORDS[s.status] || s.status;
  status.className = "status " + s.status;
}

function showSummary(s) {
  $("blocks-free").textContent = s.blocks_free;
  $("blocks-total").textContent = s.blocks_total;
  $("inodes-free").textContent = s.inodes_free;
  $("inodes-total").textContent = s.inodes_total;
  // In the past, the generation on show beside the newest: the badge beside
  // it tells the image's state now, not the one on show.
  $("generation").textContent = view.at === null ? s.generation : `${s.generation} of ${view.live}`;
  $("image-name").textContent = s.image || "";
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

// Loads the state on show (now, or after the change chosen) and draws it;
// its documents only when its volume differs from the one drawn.
async function loadState(summary) {
  const began = performance.now();
  const at = view.at;
  if (!summary) summary = await api("/api/summary");
  if (at !== view.at) return;
  if (summary.image_generation !== view.imageGeneration || !view.blocks) {
    const [blocks, inodes, tree, findings, bitmaps] = await Promise.all(
      ["/api/blocks", "/api/inodes", "/api/tree", "/api/findings", "/api/bitmaps"].map(api));
    if (at !== view.at) return;
    Object.assign(view, { blocks, inodes, tree, findings, bitmaps });
    view.imageGeneration = summary.image_generation;
  }
  await showState(summary, began);
}

// The summary and every panel shown for the state now held, loaded whole or
// followed by a delta (changed: what the delta changed, for the maps).
async function showState(summary, began, changed) {
  view.summary = summary;
  view.generation = summary.generation;
  showSummary(summary);
  showFindings(view.findings);
  shown(changed);
  await showSelectedAgain();
  document.body.dataset.generation = view.generation;
  view.loadMs = performance.now() - began;
}

// The history's new changes, as /api/changes answers them.
function takeHistory(c) {
  view.oldest = c.oldest;
  view.live = c.generation;
  addChanges(c.changes);
  showTimebar();
}

async function takeChanges(since) {
  const c = await fetchJson(`/api/changes?since=${since}`);
  takeHistory(c);
  return c.changes;
}

// Waits for each change as the server publishes it. A page on the newest
// state takes only what changed; one in the past, only the history.
async function follow() {
  for (;;) {
    try {
      if (view.at === null && view.blocks && view.generation === view.live) {
        await followDelta();
        continue;
      }
      const s = await fetchJson(`/api/wait?since=${view.live}`);
      showStatus(s);
      if (s.generation > view.live) {
        const changes = await takeChanges(view.live);
        if (view.at === null) {
          await loadState(s.generation === view.live ? s : null);
          if (changes.length) flashChange(changes[changes.length - 1]);
        }
      } else if (view.at === null) {
        showSummary(s);
      }
    } catch (e) {
      $("status").textContent = "server gone";
      $("status").className = "status missing";
      await new Promise((done) => setTimeout(done, 1000));
    }
  }
}

async function start() {
  setupMaps();
  setupTree();
  setupHistory();
  setupSteps();
  setupWalk();
  await setupHelp().catch(() => {});
  if (snapshot) {
    view.live = snapshot["/api/summary"].generation;
    showStatus(snapshot["/api/summary"]);
    $("history-hint").textContent = "a snapshot: it does not follow the image";
    await loadState(snapshot["/api/summary"]);
    return;
  }
  await takeChanges(0);
  const s = await fetchJson("/api/summary");
  showStatus(s);
  await loadState(s);
  follow();
}

start();
