// simfs-view page, the history: every change the server keeps, newest first,
// each with the command that made it, where it came from, when, and its
// English line. Choosing one shows the whole volume as it was right after it,
// with the time bar saying so and a way back to the state now; the left and
// right arrow keys step through the history, Escape goes back to now.
"use strict";

const SOURCE_WORDS = { shell: "shell", mount: "mount", page: "page" };

function changeOf(g) { return view.changes.find((c) => c.generation === g); }

function historyItem(c) {
  const when = new Date(c.time_ms).toLocaleTimeString();
  const command = c.command ? c.command : "(a change no writer told)";
  const item = el("li", { role: "option", "data-key": c.generation, "data-generation": c.generation, tabindex: -1,
    "aria-selected": "false", class: "fresh" + (c.result && c.result !== "done" ? " not-done" : "") },
  el("span", { class: "when" }, when),
  c.source ? el("span", { class: "source" }, SOURCE_WORDS[c.source] || c.source) : "",
  el("code", { class: "command" }, command),
  c.result && c.result !== "done" ? el("span", { class: "result" }, c.result) : "",
  el("span", { class: "summary" }, c.summary || "nothing on the volume changed"));
  setTimeout(() => item.classList.remove("fresh"), 4000);
  return item;
}

function addChanges(changes) {
  const list = $("history");
  for (const c of changes) {
    if (changeOf(c.generation)) continue;
    c.shown_ms = Date.now();  // when the history lists it; drawn_ms, when the maps show it
    view.changes.push(c);
    list.prepend(historyItem(c));
  }
  tabbable(list);
  markHistory();
  if (changes.length) $("history-hint").textContent = "newest first; choose one to see the volume right after it";
}

function markHistory() {
  const at = view.at === null ? view.live : view.at;
  for (const item of document.querySelectorAll("#history li")) {
    const g = Number(item.dataset.generation);
    item.setAttribute("aria-selected", String(g === at));
    item.classList.toggle("gone", g < view.oldest);
  }
}

function showTimebar() {
  const bar = $("timebar");
  if (view.at === null) {
    bar.hidden = true;
    document.body.classList.remove("in-the-past");
    return;
  }
  const c = changeOf(view.at);
  $("timebar-text").textContent = `after change ${view.at} of ${view.live}: ` +
    (c ? c.command || "(a change no writer told)" : view.at === view.oldest ? "the state the view first saw" : "");
  bar.hidden = false;
  document.body.classList.add("in-the-past");
}

// Shows the volume right after change g; the newest (or null) is the state now.
async function showGeneration(g) {
  const at = g === null || g >= view.live ? null : g;
  if (at !== null && at < view.oldest) {
    $("timebar-text").textContent = `the state after change ${g} is no longer kept: the oldest kept is ${view.oldest}`;
    $("timebar").hidden = false;
    return;
  }
  view.at = at;
  showTimebar();
  markHistory();
  await loadState(null);
}

// One step through the history: -1 to the change before, +1 to the one after.
function stepHistory(by) {
  const now = view.at === null ? view.live : view.at;
  const kept = view.changes.map((c) => c.generation).filter((g) => g >= view.oldest).sort((a, b) => a - b);
  if (view.oldest < (kept[0] ?? view.live)) kept.unshift(view.oldest);
  const i = kept.indexOf(now);
  const next = kept[Math.max(0, Math.min(kept.length - 1, (i < 0 ? kept.length - 1 : i) + by))];
  if (next !== undefined && next !== now) {
    showGeneration(next);
    const item = document.querySelector(`#history li[data-generation="${next}"]`);
    if (item && $("history").contains(document.activeElement)) {
      for (const other of document.querySelectorAll("#history li")) other.tabIndex = -1;
      item.tabIndex = 0;
      item.focus();
    }
  }
}

function setupHistory() {
  keyList($("history"), (item) => showGeneration(Number(item.dataset.generation)), { across: false });
  $("back-to-live").addEventListener("click", () => showGeneration(null));
  document.addEventListener("keydown", (e) => {
    if (typing(e) || e.altKey || e.ctrlKey || e.metaKey || !$("help").hidden) return;
    if (e.key === "ArrowLeft") stepHistory(-1);
    else if (e.key === "ArrowRight") stepHistory(1);
    else if (e.key === "Escape" && view.at !== null) showGeneration(null);
    else return;
    e.preventDefault();
  });
}
