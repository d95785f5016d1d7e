// simfs-view page: the terminal of the shell that simfs-view --shell runs.
// It is shown only when the page's address holds the token the server
// printed (…/?token=…), which every request of it sends; without it the page
// is the read-only view. Output is read by long polls, each answered once the
// shell writes or after two seconds; what is typed is sent in order, one
// request at a time. The view itself follows the image as the shell changes
// it, as it does for a shell in another window.
"use strict";

(() => {
  const token = new URLSearchParams(location.search).get("token");
  const panel = document.getElementById("terminal-panel");
  if (!token || !panel || window.SIMFS_SNAPSHOT || typeof Terminal !== "function") return;

  const headers = { "X-Simfs-Token": token };
  const status = document.getElementById("terminal-status");
  const restart = document.getElementById("terminal-restart");
  const screen = document.getElementById("terminal");
  panel.hidden = false;
  document.body.classList.add("with-terminal");

  const term = new Terminal({ cols: 80, rows: 24, fontSize: 13, cursorBlink: true, scrollback: 5000,
    theme: { background: "#0f172a", foreground: "#e2e8f0", cursor: "#f59e0b" } });
  term.open(screen);
  // Tab goes to the shell (readline completes with it); Shift+Tab is left to
  // the page, so that the keyboard alone can leave the terminal.
  term.attachCustomKeyEventHandler((e) => !(e.key === "Tab" && e.shiftKey));
  term.element.tabIndex = -1;  // its input field is the one stop of Tab, not its frame too
  const decoder = new TextDecoder();
  const encoder = new TextEncoder();
  const shell = { term, since: 0, running: false, exitStatus: null, dropped: 0 };
  window.simfsTerminal = shell;  // for the tests

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const post = (path, body = "") => fetch(path, { method: "POST", headers, body, cache: "no-store" });
  const say = (text) => { status.textContent = text; };

  // The text on the terminal's screen now, one line each (for the tests).
  shell.screenText = () => {
    const buffer = term._core.buffer, lines = [];
    for (let y = 0; y < buffer.lines.length; y++) lines.push(buffer.translateBufferLineToString(y, true));
    return lines.join("\n");
  };

  function fit() {
    if (typeof term.fit === "function") term.fit();
    if (shell.running) post(`/api/terminal/resize?cols=${term.cols}&rows=${term.rows}`);
  }

  // What is typed goes out in the order typed, one request at a time; the
  // server holds at most 64 KiB that the shell has not read yet.
  let unsent = "", sending = false;
  async function send() {
    if (sending || !unsent) return;
    sending = true;
    const chunk = unsent;
    unsent = "";
    try {
      const res = await post("/api/terminal/input", encoder.encode(chunk));
      if (res.status === 503) { unsent = chunk + unsent; await sleep(200); }
    } catch (e) {
      unsent = chunk + unsent;
      await sleep(500);
    } finally {
      sending = false;
    }
    if (unsent && shell.running) send();
  }
  term.on("data", (data) => { unsent += data; send(); });

  async function start() {
    restart.hidden = true;
    const res = await post("/api/terminal/start");
    if (res.status === 403) { say("this address's token is not the one this server printed: the page is the read-only view"); return false; }
    if (!res.ok) { say((await res.json()).error); restart.hidden = false; return false; }
    shell.running = true;
    say("simfs runs on this image; what it changes appears in the page as it runs");
    fit();
    term.focus();
    return true;
  }

  function ended(exitStatus) {
    shell.running = false;
    shell.exitStatus = exitStatus;
    say(exitStatus === 0 ? "the shell has ended; it saved the volume" : `the shell has ended with status ${exitStatus}`);
    restart.hidden = false;
  }

  async function follow() {
    for (;;) {
      let res;
      try {
        res = await fetch(`/api/terminal/output?since=${shell.since}`, { headers, cache: "no-store" });
      } catch (e) {
        say("the server does not answer: it has stopped, or the network is down");
        await sleep(2000);
        continue;
      }
      if (!res.ok) { say("the terminal is refused: " + res.status); return; }
      const from = Number(res.headers.get("X-Terminal-From"));
      const bytes = new Uint8Array(await res.arrayBuffer());
      if (from > shell.since) {
        shell.dropped += from - shell.since;
        term.write(`\r\n\x1b[33m[simfs-view: ${from - shell.since} bytes of output came faster than this page read them and were dropped]\x1b[0m\r\n`);
      } else if (from < shell.since) {
        term.reset();  // another server, or another shell's output from its start
      }
      if (bytes.length) term.write(decoder.decode(bytes, { stream: true }));
      shell.since = from + bytes.length;
      const running = res.headers.get("X-Terminal-Running") === "1";
      if (shell.running && !running) ended(Number(res.headers.get("X-Terminal-Exit")));
      else if (running && !shell.running) shell.running = true;
    }
  }

  restart.addEventListener("click", () => start());
  window.addEventListener("resize", () => fit());
  start().then(() => follow());
})();
