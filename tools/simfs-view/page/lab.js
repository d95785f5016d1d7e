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

  const make = (tag, attrs, ...children) => {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === "class") node.className = v;
      else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
      else node.setAttribute(k, v === true ? "" : v);
    }
    for (const c of children.flat()) if (c !== undefined && c !== null) node.append(c instanceof Node ? c : String(c));
    return node;
  };
  const byId = (id) => document.getElementById(id);

  async function ask(url, options) {
    const res = await fetch(url, Object.assign({ cache: "no-store" }, options));
    const body = await res.json();
    if (!res.ok) throw new Error(body.error || res.statusText);
    return body;
  }

  const lab = { exercise: null, verdicts: null, run: null, point: null, pointMaps: null };
  window.simfsLab = lab;  // for the tests

  panel.append(
    make("details", { id: "lab-details" },
      make("summary", {}, make("h2", { id: "lab-title" }, "Lab"),
        make("small", {}, " exercises with their answers checked, and the crash lab of a command")),
      make("div", { class: "lab-columns" },
        make("section", { id: "lab-exercise", "aria-labelledby": "lab-exercise-title" },
          make("h3", { id: "lab-exercise-title" }, "Exercise"),
          make("form", { id: "lab-exercise-form" },
            make("label", { for: "lab-kind" }, "Kind"), " ",
            make("select", { id: "lab-kind" },
              make("option", { value: "what-happened" }, "What happened: name each command"),
              make("option", { value: "predict" }, "Predict: write each state")), " ",
            make("label", { for: "lab-seed" }, "Seed"), " ",
            make("input", { id: "lab-seed", type: "number", min: 0, max: 4294967295, value: 1, class: "lab-number" }), " ",
            make("label", { for: "lab-ops" }, "Commands"), " ",
            make("input", { id: "lab-ops", type: "number", min: 1, max: 100, value: 4, class: "lab-number" }), " ",
            make("button", { type: "submit" }, "New exercise")),
          make("p", { class: "hint" }, "A state lists the inodes and blocks in use, then each inode as id:type/size/links[blocks], then the entries of each directory block: ",
            make("code", {}, "inodes 0-1 | blocks 0-1 | 0:d/1K/2[b0] 1:f/1K/1[b1] | b0: . 0, .. 0, a 1")),
          make("ol", { id: "lab-questions", class: "lab-questions" }),
          make("div", { class: "lab-buttons" },
            make("button", { id: "lab-check", type: "button", disabled: true }, "Check my answers"), " ",
            make("button", { id: "lab-show", type: "button", disabled: true }, "Show the answers")),
          make("p", { id: "lab-score", role: "status" })),
        make("section", { id: "lab-crash", "aria-labelledby": "lab-crash-title" },
          make("h3", { id: "lab-crash-title" }, "Crash lab"),
          make("form", { id: "lab-crash-form" },
            make("label", { for: "lab-command" }, "Command"), " ",
            make("input", { id: "lab-command", type: "text", value: "touch /a 3", spellcheck: "false" }), " ",
            make("label", { for: "lab-setup" }, "after"), " ",
            make("input", { id: "lab-setup", type: "text", placeholder: "mkdir /d; touch /d/f 2", spellcheck: "false" }), " ",
            make("span", { class: "lab-option" }, make("input", { id: "lab-on-image", type: "checkbox" }), " ",
              make("label", { for: "lab-on-image" }, "on a copy of this image")), " ",
            make("span", { class: "lab-option" }, make("input", { id: "lab-reorder", type: "checkbox" }), " ",
              make("label", { for: "lab-reorder" }, "the disk reorders writes")), " ",
            make("button", { type: "submit" }, "Run")),
          make("p", { id: "lab-crash-status", role: "status" }),
          make("div", { class: "lab-crash-lists" },
            make("div", {}, make("h4", { id: "lab-writes-title" }, "The writes, in order"),
              make("ol", { id: "lab-writes", class: "lab-writes", "aria-labelledby": "lab-writes-title" })),
            make("div", {}, make("h4", { id: "lab-points-title" }, "Crash points ", make("small", {}, "choose one; ↑ and ↓ move")),
              make("ol", { id: "lab-points", class: "lab-points", role: "listbox", "aria-labelledby": "lab-points-title" }))),
          make("div", { id: "lab-point", class: "lab-point", "aria-live": "polite" })))));

  // ---- exercises

  function exerciseUrl(answers) {
    const kind = byId("lab-kind").value, seed = byId("lab-seed").value, ops = byId("lab-ops").value;
    return `/api/lab/exercise?kind=${kind}&seed=${encodeURIComponent(seed)}&ops=${encodeURIComponent(ops)}` +
      (answers ? "&answers=1" : "");
  }

  function question(n, given, answerLabel, multiline) {
    const id = `lab-answer-${n}`;
    const field = multiline
      ? make("textarea", { id, rows: 2, spellcheck: "false", class: "lab-answer" })
      : make("input", { id, type: "text", spellcheck: "false", class: "lab-answer" });
    return make("li", { "data-n": n },
      given,
      make("label", { for: id }, answerLabel), field,
      make("div", { class: "lab-verdict", id: `lab-verdict-${n}` }));
  }

  function drawExercise(exercise) {
    const list = byId("lab-questions");
    list.replaceChildren();
    const predict = exercise.kind === "predict";
    const n = predict ? exercise.commands.length : exercise.states.length - 1;
    list.append(make("li", { class: "lab-start", value: 0 }, "The volume at the start: ", make("code", {}, exercise.states[0])));
    for (let k = 1; k <= n; k++) {
      const given = predict
        ? make("div", {}, `Command ${k}: `, make("code", {}, exercise.commands[k - 1]))
        : make("div", {}, `The state after command ${k}: `, make("code", {}, exercise.states[k]));
      list.append(question(k, given, predict ? `The state after command ${k}` : `Command ${k}`, predict));
    }
    byId("lab-check").disabled = byId("lab-show").disabled = false;
    byId("lab-score").textContent = predict
      ? `Write the state the volume is in after each command (seed ${exercise.seed}).`
      : `Name the command that made each change (seed ${exercise.seed}).`;
  }

  async function newExercise() {
    try {
      lab.exercise = await ask(exerciseUrl(false));
      drawExercise(lab.exercise);
    } catch (e) {
      byId("lab-score").textContent = e.message;
    }
  }

  async function checkAnswers() {
    const e = lab.exercise;
    const answers = Array.from(byId("lab-questions").querySelectorAll(".lab-answer"), (f) => f.value);
    try {
      lab.verdicts = await ask("/api/lab/check", { method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ seed: e.seed, ops: e.ops, answers }) });
    } catch (err) {
      byId("lab-score").textContent = err.message;
      return;
    }
    for (const a of lab.verdicts.answers) {
      const verdict = byId(`lab-verdict-${a.n}`);
      if (!verdict) continue;
      verdict.className = "lab-verdict " + (a.right ? "right" : "wrong");
      verdict.textContent = a.right ? "right" : "wrong: " + a.why;
    }
    byId("lab-score").textContent = `${lab.verdicts.right} of ${answers.length} right`;
  }

  async function showAnswers() {
    let full;
    try {
      full = await ask(exerciseUrl(true));
    } catch (err) {
      byId("lab-score").textContent = err.message;
      return;
    }
    const predict = lab.exercise.kind === "predict";
    byId("lab-questions").querySelectorAll("li[data-n]").forEach((li) => {
      const n = Number(li.dataset.n);
      const verdict = byId(`lab-verdict-${n}`);
      verdict.className = "lab-verdict shown";
      verdict.replaceChildren("answer: ", make("code", {}, predict ? full.states[n] : full.commands[n - 1]));
    });
  }

  byId("lab-exercise-form").addEventListener("submit", (e) => { e.preventDefault(); newExercise(); });
  byId("lab-check").addEventListener("click", checkAnswers);
  byId("lab-show").addEventListener("click", showAnswers);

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
    const canvas = make("canvas", { width: cols * cell, height: Math.ceil(count / cols) * cell, role: "img", "aria-label": label });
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
    return make("div", { class: "lab-map" }, make("div", { class: "lab-map-label" }, `${label}: ${count} shown`), canvas);
  }

  function stateColumn(title, map, note) {
    if (!map) return make("div", { class: "lab-state" }, make("h5", {}, title), make("p", {}, note));
    const f = map.findings;
    const blockMarks = new Map(), inodeMarks = new Map();
    for (const b of f.bit_clear || []) blockMarks.set(b, "#f97316");
    for (const s of f.shared || []) blockMarks.set(s[0], "#dc2626");  // [block, owner, second owner]
    for (const i of f.inode_bit_clear || []) inodeMarks.set(i, "#f97316");
    return make("div", { class: "lab-state" },
      make("h5", {}, title),
      make("p", {}, note),
      make("p", {}, "State: ", make("code", {}, map.state)),
      smallMap(map.blocks.kinds, KIND_COLORS, 50, 10, "data blocks", blockMarks),
      smallMap(map.inodes.types, TYPE_COLORS, 50, 10, "inodes", inodeMarks),
      f.problems.length
        ? make("div", {}, make("p", { class: "fault" }, "simfs-check finds:"),
          make("ul", { class: "lab-problems" }, f.problems.map((p) => make("li", {}, p))))
        : make("p", { class: "lab-clean" }, "simfs-check finds it clean."));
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
    byId("lab-points").querySelectorAll("li").forEach((li) => li.setAttribute("aria-selected", String(Number(li.dataset.n) === n)));
    byId("lab-writes").querySelectorAll("li").forEach((li) => li.classList.toggle("done", Number(li.dataset.n) <= point.after_write));
    let maps;
    try {
      maps = await ask(`/api/lab/crash/point?run=${run.run}&n=${n}`);
    } catch (e) {
      byId("lab-point").replaceChildren(make("p", { class: "fault" }, e.message));
      return;
    }
    if (lab.point !== n) return;  // another point was chosen meanwhile
    lab.pointMaps = maps;
    byId("lab-point").replaceChildren(
      make("h4", {}, `The power fails ${pointWords(point).split(":")[0]}`),
      make("div", { class: "lab-states" },
        stateColumn("Without the journal: the image as the writes left it", maps.crashed,
          `Writes 1 to ${point.after_write} of ${run.writes.length} reached the disk.`),
        stateColumn("With the journal: the volume the next start of simfs gives", maps.restarted,
          maps.restarted ? `It is the state ${point.with_journal.state} the command.` : point.with_journal.refusal || "The start refused the volume.")));
  }

  function drawRun(run) {
    const writes = byId("lab-writes"), points = byId("lab-points");
    writes.replaceChildren();
    points.replaceChildren();
    byId("lab-point").replaceChildren();
    for (const step of run.steps) {
      if (step[0] > 0) {
        const w = run.writes[step[0] - 1];
        writes.append(make("li", { value: w.n, "data-n": w.n }, w.what, make("small", {}, ` bytes ${w.offset}+${w.length}`)));
      } else {
        writes.append(make("li", { class: "lab-journal-step" }, step[1]));
      }
    }
    run.points.forEach((point, n) => {
      points.append(make("li", { role: "option", "data-n": n, tabindex: n === 0 ? 0 : -1, "aria-selected": "false",
        class: point.without_journal.clean ? "" : "damaged" }, pointWords(point)));
    });
    const damaged = run.points.filter((p) => !p.without_journal.clean).length;
    byId("lab-crash-status").textContent = `'${run.command}' makes ${run.writes.length} writes` +
      (run.printed ? ` and prints ${JSON.stringify(run.printed.trim())}` : "") +
      `; ${run.points.length} crash points, ${damaged} of them leave a damaged image without the journal.`;
    if (run.points.length) choosePoint(0);
  }

  async function runCrash() {
    const params = new URLSearchParams({ command: byId("lab-command").value });
    if (byId("lab-setup").value.trim()) params.set("setup", byId("lab-setup").value);
    if (byId("lab-on-image").checked) params.set("on", "image");
    if (byId("lab-reorder").checked) params.set("reorder", "1");
    byId("lab-crash-status").textContent = "running…";
    try {
      lab.run = await ask("/api/lab/crash?" + params);
      drawRun(lab.run);
    } catch (e) {
      byId("lab-crash-status").textContent = e.message;
    }
  }

  byId("lab-crash-form").addEventListener("submit", (e) => { e.preventDefault(); runCrash(); });

  // The points' list: one item holds the focus; ↑, ↓, Home and End move.
  const points = byId("lab-points");
  const pointItems = () => Array.from(points.querySelectorAll("li"));
  function moveTo(item) {
    if (!item) return;
    for (const other of pointItems()) other.tabIndex = -1;
    item.tabIndex = 0;
    item.focus();
    choosePoint(Number(item.dataset.n));
  }
  points.addEventListener("keydown", (e) => {
    const all = pointItems(), at = all.indexOf(document.activeElement);
    let next = null;
    if (e.key === "ArrowDown") next = all[Math.min(at + 1, all.length - 1)];
    else if (e.key === "ArrowUp") next = all[Math.max(at - 1, 0)];
    else if (e.key === "Home") next = all[0];
    else if (e.key === "End") next = all[all.length - 1];
    else return;
    e.preventDefault();
    e.stopPropagation();
    moveTo(next);
  });
  points.addEventListener("click", (e) => moveTo(e.target.closest("li")));
})();
