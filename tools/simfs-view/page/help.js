// simfs-view page, "How to read this page": a few sentences on each part of a
// volume, which every term on the page links to, and the trace's step tags in
// English (docs/trace.md, compiled into the program). The panel opens from
// the header or a term, Escape or Close shuts it, and the focus goes back to
// where it was.
"use strict";

const tagWords = new Map();  // "[可用块申请]" → "request free block"

// The English name of a trace tag, "" when the glossary has none.
function tagEnglish(tag) { return tagWords.get(tag.trim()) || ""; }

let focusBeforeHelp = null;

function openHelp(section) {
  const help = $("help");
  if (help.hidden) focusBeforeHelp = document.activeElement;
  help.hidden = false;
  const target = section ? $("help-" + section) : null;
  if (target) {
    target.scrollIntoView({ block: "start" });
    target.focus();
  } else {
    $("help-close").focus();
  }
}

function closeHelp() {
  $("help").hidden = true;
  if (focusBeforeHelp && document.contains(focusBeforeHelp)) focusBeforeHelp.focus();
  focusBeforeHelp = null;
}

async function setupHelp() {
  $("help-button").addEventListener("click", () => openHelp(null));
  $("help-close").addEventListener("click", closeHelp);
  $("help").addEventListener("click", (e) => { if (e.target.id === "help") closeHelp(); });
  $("help").addEventListener("keydown", (e) => {
    if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); closeHelp(); return; }
    if (e.key !== "Tab") return;
    // The focus stays in the panel while it is open.
    const focusable = Array.from($("help").querySelectorAll("a[href], button, [tabindex='0']"));
    const first = focusable[0], last = focusable[focusable.length - 1];
    if (e.shiftKey && document.activeElement === first) { e.preventDefault(); last.focus(); }
    else if (!e.shiftKey && document.activeElement === last) { e.preventDefault(); first.focus(); }
  });
  // A term anywhere on the page opens the panel at its paragraph.
  document.addEventListener("click", (e) => {
    const link = e.target.closest("a.term");
    if (!link) return;
    e.preventDefault();
    openHelp(link.dataset.term);
  });
  const text = snapshot ? snapshot["/trace.md"] : await (await fetch("/trace.md")).text();
  const body = document.querySelector("#glossary tbody");
  for (const line of text.split("\n").filter((l) => l.startsWith("| `"))) {
    const cells = line.split("|").slice(1, -1).map((c) => c.trim().replace(/`/g, ""));
    tagWords.set(cells[0], cells[1]);
    body.append(el("tr", {}, el("td", { lang: "zh", class: "tag" }, cells[0]), ...cells.slice(1).map((c) => el("td", {}, c))));
  }
}
