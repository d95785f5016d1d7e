// simfs-view page: the Lab. The exercises of simfs-lab (what happened: name
// the command that made each change; predict: write the state after each
// command), with the answers typed in and judged by the server, and the crash
// lab of a command: every write it makes, and for each crash point the image
// the power cut left, drawn as the maps draw the volume, with what simfs-check
// finds in it, beside the image the journal restores. All of it runs on
// volumes of the lab's own; the image on show is never touched.
"use strict";

(() => {
  const panel = document.getElementById("lab-panel");
  if (!panel || window.SIMFS_SNAPSHOT) return;

  // The answer of a POST, as fetchJson (core.js) gives that of a GET.
  async function post(url, body) {
    const res = await fetch(url, { method: "POST", cache: "no-store", headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body) });
    const answer = await res.json();
    if (!res.ok) throw new Error(answer.error || res.statusText);
    return answer;
  }

  const lab = { exercise: null, verdicts: null, run: null, point: null, pointMaps: null };
  window.simfsLab = lab;  // for the tests

  panel.append(
    el("details", { id: "lab-details" },
      el("summary", {}, el("h2", { id: "lab-title" }, "Lab"),
        el("small", {}, " exercises with their answers checked, and the crash lab of a command")),
      el("div", { class: "lab-columns" },
        el("section", { id: "lab-exercise", "aria-labelledby": "lab-exercise-title" },
          el("h3", { id: "lab-exercise-title" }, "Exercise"),
          el("form", { id: "lab-exercise-form" },
            el("label", { for: "lab-kind" }, "Kind"), " ",
            el("select", { id: "lab-kind" },
              el("option", { value: "what-happened" }, "What happened: name each command"),
              el("option", { value: "predict" }, "Predict: write each state")), " ",
            el("label", { for: "lab-seed" }, "Seed"), " ",
            el("input", { id: "lab-seed", type: "number", min: 0, max: 4294967295, value: 1, class: "lab-number" }), " ",
            el("label", { for: "lab-ops" }, "Commands"), " ",
            el("input", { id: "lab-ops", type: "number", min: 1, max: 100, value: 4, class: "lab-number" }), " ",
            el("button", { type: "submit" }, "New exercise")),
          el("p", { class: "hint" }, "A state lists the inodes and blocks in use, then each inode as id:type/size/links[blocks], then the entries of each directory block: ",
            el("code", {}, "inodes 0-1 | blocks 0-1 | 0:d/1K/2[b0] 1:f/1K/1[b1] | b0: . 0, .. 0, a 1")),
          el("ol", { id: "lab-questions", class: "lab-questions" }),
          el("div", { class: "lab-buttons" },
            el("button", { id: "lab-check", type: "button", disabled: true }, "Check my answers"), " ",
            el("button", { id: "lab-show", type: "button", disabled: true }, "Show the answers")),
          el("p", { id: "lab-score", role: "status" })),
        el("section", { id: "lab-crash", "aria-labelledby": "lab-crash-title" },
          el("h3", { id: "lab-crash-title" }, "Crash lab"),
          el("form", { id: "lab-crash-form" },
            el("label", { for: "lab-command" }, "Command"), " ",
            el("input", { id: "lab-command", type: "text", value: "touch /a 3", spellcheck: "false" }), " ",
            el("label", { for: "lab-setup" }, "after"), " ",
            el("input", { id: "lab-setup", type: "text", placeholder: "mkdir /d; touch /d/f 2", spellcheck: "false" }), " ",
            el("span", { class: "lab-option" }, el("input", { id: "lab-on-image", type: "checkbox" }), " ",
              el("label", { for: "lab-on-image" }, "on a copy of this image")), " ",
            el("span", { class: "lab-option" }, el("input", { id: "lab-reorder", type: "checkbox" }), " ",
              el("label", { for: "lab-reorder" }, "the disk reorders writes")), " ",
            el("button", { type: "submit" }, "Run")),
          el("p", { id: "lab-crash-status", role: "status" }),
          el("div", { class: "lab-crash-lists" },
            el("div", {}, el("h4", { id: "lab-writes-title" }, "The writes, in order"),
              el("ol", { id: "lab-writes", class: "lab-writes", "aria-labelledby": "lab-writes-title", tabindex: 0 })),
            el("div", {}, el("h4", { id: "lab-points-title" }, "Crash points ", el("small", {}, "choose one; the arrow keys move")),
              el("ol", { id: "lab-points", class: "lab-points", role: "listbox", "aria-labelledby": "lab-points-title" }))),
          el("div", { id: "lab-point", class: "lab-point", "aria-live": "polite" })))));

  // ---- exercises

  function exerciseUrl(answers) {
    const kind = $("lab-kind").value, seed = $("lab-seed").value, ops = $("lab-ops").value;
    return `/api/lab/exercise?kind=${kind}&seed=${encodeURIComponent(seed)}&ops=${encodeURIComponent(ops)}` +
      (answers ? "&answers=1" : "");
  }

  function question(n, given, answerLabel, multiline) {
    const id = `lab-answer-${n}`;
    const field = multiline
      ? el("textarea", { id, rows: 2, spellcheck: "false", class: "lab-answer" })
      : el("input", { id, type: "text", spellcheck: "false", class: "lab-answer" });
    return el("li", { "data-n": n },
      given,
      el("label", { for: id }, answerLabel), field,
      el("div", { class: "lab-verdict", id: `lab-verdict-${n}` }));
  }

  function drawExercise(exercise) {
    const list = $("lab-questions");
    list.replaceChildren();
    const predict = exercise.kind === "predict";
    const n = predict ? exercise.commands.length : exercise.states.length - 1;
    list.append(el("li", { class: "lab-start", value: 0 }, "The volume at the start: ", el("code", {}, exercise.states[0])));
    for (let k = 1; k <= n; k++) {
      const given = predict
        ? el("div", {}, `Command ${k}: `, el("code", {}, exercise.commands[k - 1]))
        : el("div", {}, `The state after command ${k}: `, el("code", {}, exercise.states[k]));
      list.append(question(k, given, predict ? `The state after command ${k}` : `Command ${k}`, predict));
    }
    $("lab-check").disabled = $("lab-show").disabled = false;
    $("lab-score").textContent = predict
      ? `Write the state the volume is in after each command (seed ${exercise.seed}).`
      : `Name the command that made each change (seed ${exercise.seed}).`;
  }

  async function newExercise() {
    try {
      lab.exercise = await fetchJson(exerciseUrl(false));
      drawExercise(lab.exercise);
    } catch (e) {
      $("lab-score").textContent = e.message;
    }
  }

  async function checkAnswers() {
    const e = lab.exercise;
    const answers = Array.from($("lab-questions").querySelectorAll(".lab-answer"), (f) => f.value);
    try {
      lab.verdicts = await post("/api/lab/check", { seed: e.seed, ops: e.ops, answers });
    } catch (err) {
      $("lab-score").textContent = err.message;
      return;
    }
    for (const a of lab.verdicts.answers) {
      const verdict = $(`lab-verdict-${a.n}`);
      if (!verdict) continue;
      verdict.className = "lab-verdict " + (a.right ? "right" : "wrong");
      verdict.textContent = a.right ? "right" : "wrong: " + a.why;
    }
    $("lab-score").textContent = `${lab.verdicts.right} of ${answers.length} right`;
  }

  async function showAnswers() {
    let full;
    try {
      full = await fetchJson(exerciseUrl(true));
    } catch (err) {
      $("lab-score").textContent = err.message;
      return;
    }
    const predict = lab.exercise.kind === "predict";
    $("lab-questions").querySelectorAll("li[data-n]").forEach((li) => {
      const n = Number(li.dataset.n);
      const verdict = $(`lab-verdict-${n}`);
      verdict.className = "lab-verdict shown";
      verdict.replaceChildren("answer: ", el("code", {}, predict ? full.states[n] : full.commands[n - 1]));
    });
  }

  $("lab-exercise-form").addEventListener("submit", (e) => { e.preventDefault(); newExercise(); });
  $("lab-check").addEventListener("click", checkAnswers);
  $("lab-show").addEventListener("click", showAnswers);

  // ---- the crash lab

  const KIND_COLORS = typeof BLOCK_KINDS === "object" ? BLOCK_KINDS : {};
  const TYPE_COLORS = typeof INODE_KINDS === "object" ? INODE_KINDS : {};

  // The first cells of a map, up to the last one in use (whole rows of
  // `cols`), `cell` pixels each: a crash lab's volume uses a few.
  function smallMap(codes, colors, cols, cell, label, marks) {
    let last = 0;
    for (let n = 0; n < codes.length; n++) if (codes[n] !== ".") last = n;
    for (const n of marks.keys()) last = Math.max(last, n);
    const count = Math.min(codes.length, Math.ceil((last + 1) / cols) * cols);
    const canvas = el("canvas", { width: cols * cell, height: Math.ceil(count / cols) * cell, role: "img", "aria-label": label });
    const g = canvas.getContext("2d");
    for (let n = 0; n < count; n++) {
      const x = (n % cols) * cell, y = Math.floor(n / cols) * cell;
      g.fillStyle = (colors[codes[n]] || { color: "#000" }).color;
      g.fillRect(x + 1, y + 1, cell - 2, cell - 2);
      if (marks.has(n)) {
        g.strokeStyle = marks.get(n);
        g.lineWidth = 2;
        g.strokeRect(x + 1, y + 1, cell - 2, cell - 2);
      }
    }
    const counts = new Map();
    for (let n = 0; n < count; n++) if (codes[n] !== ".") counts.set(codes[n], (counts.get(codes[n]) || 0) + 1);
    const legend = Array.from(counts, ([code, k]) => el("span", { class: "legend-item" },
      el("span", { class: "swatch", style: `background:${(colors[code] || { color: "#000" }).color}` }),
      `${(colors[code] || { words: code }).words} ${k}`));
    return el("div", { class: "lab-map" },
      el("div", { class: "lab-map-label" }, `${label} 0–${count - 1}: `, legend.length ? legend : "none in use"), canvas);
  }

  function stateColumn(title, map, note) {
    if (!map) return el("div", { class: "lab-state" }, el("h5", {}, title), el("p", {}, note));
    const f = map.findings;
    const blockMarks = new Map(), inodeMarks = new Map();
    for (const b of f.bit_clear || []) blockMarks.set(b, "#f97316");
    for (const s of f.shared || []) blockMarks.set(s[0], "#dc2626");  // [block, owner, second owner]
    for (const i of f.inode_bit_clear || []) inodeMarks.set(i, "#f97316");
    return el("div", { class: "lab-state" },
      el("h5", {}, title),
      el("p", {}, note),
      el("p", {}, "State: ", el("code", {}, map.state)),
      smallMap(map.blocks.kinds, KIND_COLORS, 32, 9, "data blocks", blockMarks),
      smallMap(map.inodes.types, TYPE_COLORS, 32, 9, "inodes", inodeMarks),
      f.problems.length
        ? el("div", {}, el("p", { class: "fault" }, "simfs-check finds:"),
          el("ul", { class: "lab-problems" }, f.problems.map((p) => el("li", {}, p))))
        : el("p", { class: "lab-clean" }, "simfs-check finds it clean."));
  }

  function pointWords(point) {
    const without = point.without_journal.clean ? "clean" : `${point.without_journal.problems.length} problem` +
      (point.without_journal.problems.length === 1 ? "" : "s");
    const disk = point.on_disk ? ` (on disk: ${point.on_disk.length ? point.on_disk.join(", ") : "none"})` : "";
    const withJ = point.with_journal.clean ? `clean, the state ${point.with_journal.state}` : "not clean";
    return `after write ${point.after_write}${disk}: without the journal ${without}; with it ${withJ}`;
  }

  async function choosePoint(n) {
    const run = lab.run, point = run.points[n];
    lab.point = n;
    $("lab-points").querySelectorAll("li").forEach((li) => li.setAttribute("aria-selected", String(Number(li.dataset.key) === n)));
    $("lab-writes").querySelectorAll("li").forEach((li) => li.classList.toggle("done", Number(li.dataset.n) <= point.after_write));
    let maps;
    try {
      maps = await fetchJson(`/api/lab/crash/point?run=${run.run}&n=${n}`);
    } catch (e) {
      $("lab-point").replaceChildren(el("p", { class: "fault" }, e.message));
      return;
    }
    if (lab.point !== n) return;  // another point was chosen meanwhile
    lab.pointMaps = maps;
    $("lab-point").replaceChildren(
      el("h4", {}, `The power fails ${pointWords(point).split(":")[0]}`),
      el("div", { class: "lab-states" },
        stateColumn("Without the journal: the image as the writes left it", maps.crashed,
          `Writes 1 to ${point.after_write} of ${run.writes.length} reached the disk.`),
        stateColumn("With the journal: the volume the next start of simfs gives", maps.restarted,
          maps.restarted ? `It is the state ${point.with_journal.state} the command.` : point.with_journal.refusal || "The start refused the volume.")));
  }

  function drawRun(run) {
    const writes = $("lab-writes"), points = $("lab-points");
    writes.replaceChildren();
    points.replaceChildren();
    $("lab-point").replaceChildren();
    for (const step of run.steps) {
      if (step[0] > 0) {
        const w = run.writes[step[0] - 1];
        writes.append(el("li", { value: w.n, "data-n": w.n }, w.what, el("small", {}, ` bytes ${w.offset}+${w.length}`)));
      } else {
        writes.append(el("li", { class: "lab-journal-step" }, step[1]));
      }
    }
    run.points.forEach((point, n) => {
      points.append(el("li", { role: "option", "data-key": n, tabindex: n === 0 ? 0 : -1, "aria-selected": "false",
        class: point.without_journal.clean ? "" : "damaged" }, pointWords(point)));
    });
    const damaged = run.points.filter((p) => !p.without_journal.clean).length;
    $("lab-crash-status").textContent = `'${run.command}' makes ${run.writes.length} writes` +
      (run.printed ? ` and prints ${JSON.stringify(run.printed.trim())}` : "") +
      `; ${run.points.length} crash points, ${damaged} of them leave a damaged image without the journal.`;
    if (run.points.length) choosePoint(0);
  }

  async function runCrash() {
    const params = new URLSearchParams({ command: $("lab-command").value });
    if ($("lab-setup").value.trim()) params.set("setup", $("lab-setup").value);
    if ($("lab-on-image").checked) params.set("on", "image");
    if ($("lab-reorder").checked) params.set("reorder", "1");
    $("lab-crash-status").textContent = "running…";
    try {
      lab.run = await fetchJson("/api/lab/crash?" + params);
      drawRun(lab.run);
    } catch (e) {
      $("lab-crash-status").textContent = e.message;
    }
  }

  $("lab-crash-form").addEventListener("submit", (e) => { e.preventDefault(); runCrash(); });

  // The points' list is the page's kind of list: one item holds the focus,
  // the arrow keys, Home and End move and choose.
  keyList($("lab-points"), (item) => choosePoint(Number(item.dataset.key)));
})();
