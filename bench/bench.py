#!/usr/bin/env python3
"""Benchmark of simfs against debugfs (e2fsprogs), dd and fuse2fs.

usage: bench.py BUILD_DIR

BUILD_DIR holds an optimised simfs, simfs-check (which verifies the images),
simfs-mount and simfs-view. Every program runs on one core, the last this
process may use, and the programs compared alternate run by run. Every run
starts in a fresh temporary directory: simfs formats a new file.sys inside its
time, debugfs gets a new ext2 image from mke2fs outside its time. simfs reads
its commands from a file on standard input, with TERM unset, standard output
on /dev/null and "exit" as the last line; debugfs runs the same logical work
with "debugfs -w -f SCRIPT". A first run of each program per measure, not
timed, checks that the work was done (simfs-check and e2fsck on the images, no
refusal printed) and measures the peak resident set.

One table is printed: each measure, what it is compared with, the ratio, the
goal and whether it holds. The measures: W0 start and exit on an existing and
on a fresh image; W1 1000 x (mkdir, 3 KiB file) + ls; W2 a 15000 KiB file
written and read back, against dd of the same bytes in 1 KiB blocks; W3 8000
files in one directory and the growth exponent of W3 from 1000 to 8000 files;
W0 to W3 without the journal (SIMFS_JOURNAL=off, a switch for this measurement
only) and with SIMFS_SYNC=1; the start-up consistency check on full volumes;
W4 a tree copied and removed; peak memory; simfs-mount against fuse2fs
(bench/mount_bench.py); simfs-view's full map, first draw in headless
Chromium and the delay of a change. The stories told to a watching view: W1
and W3 with nobody watching, against the same with SIMFS_STORIES=off (which
does not even look for a view), W1 watched by simfs-stories, and the delay
from a command's end to its story's arrival at simfs-stories.

Environment:
  BENCH_QUICK=1     one timed run of each program instead of three (for trying it);
                    W0, two milliseconds a run, is timed ten times as often as the rest
  BENCH_REPEATS=N   N timed runs of each program
"""

import math
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import select
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mount_bench  # noqa: E402

# The peer's volume: the same block size and inode count as simfs. 128-byte
# inodes keep the inode table at 1 MiB; with the default 256 bytes a 16 MiB
# ext2 volume has only 14186 free blocks and cannot hold W2's 15000 KiB file.
MKE2FS = mount_bench.MKE2FS
IMAGE_SIZE = "16M"

W1_DIRS = 1000
W2_KIB = 15000
W3_FILES = 8000
W3_SIZES = [1000, 2000, 4000, 8000]  # the growth exponent is the slope over these
W3_SYNC_FILES = 1000  # with a sync per command, a smaller W3 keeps the run short
W4_ENTRIES = 2000

# Goals: the largest allowed ratios and peak memory.
GOAL_W0_RATIO = 1.2
W0_RUN_FACTOR = 10  # W0 is timed this many times as often as the rest
GOAL_W1_RATIO = 0.5
GOAL_W2_LIMIT = 1.1
GOAL_W3_RATIO = 0.15
GOAL_W3_EXPONENT = 1.1
GOAL_PEAK_MIB = 32.0
GOAL_MOUNT_RATIO = 1.0

# The journal table: its columns and the environment each run gets.
JOURNAL_MODES = [("journal", {}), ("without journal", {"SIMFS_JOURNAL": "off"}),
                 ("SIMFS_SYNC=1", {"SIMFS_SYNC": "1"})]
GOAL_VIEW_MAP_MS = 50.0      # the full map of an 8000-file volume served
GOAL_VIEW_DRAW_MS = 200.0    # the page drawn in Chromium
GOAL_VIEW_CHANGE_MS = 1000.0  # a command's change shown after it ends
VIEW_FILES = 8000
VIEW_CHANGES = 5
# Looking for a view that is not there (one failed connect every 50 ms) costs
# nothing measurable; a story reaches its listener soon after its command ends.
LOOK_MODES = [("looking for a view", {}), ("SIMFS_STORIES=off", {"SIMFS_STORIES": "off"})]
GOAL_UNWATCHED_RATIO = 1.05
GOAL_STORY_MS = 10.0
STORY_COMMANDS = 50

# A simfs refusal or failure anywhere in the output means the run did not do
# the work it was given.
SIMFS_TROUBLE = re.compile(
    r"(?:^|> )(?:touch|createFile|mkdir|createDir|cp|rm|cat|cd|ls|ln|stat): |File open failed|command not found",
    re.M,
)


class Workload:
    """One row of the table: the simfs input, the debugfs script (or none),
    and what the image must hold afterwards."""

    def __init__(self, key, name, size, simfs_lines, debugfs_lines, simfs_inodes, ext2_new_inodes):
        self.key = key  # "W3", or "W3/2000" for a reduced size
        self.name = name
        self.size = size
        self.simfs_lines = simfs_lines
        self.debugfs_lines = debugfs_lines
        self.simfs_inodes = simfs_inodes  # used inodes of file.sys at the end, root included
        self.ext2_new_inodes = ext2_new_inodes  # inodes taken on the fresh ext2 volume


def host_file(folder, kib):
    """A host file of kib KiB of lowercase letters, like the content simfs makes.
    Random letters keep debugfs from storing zero blocks as holes."""
    path = os.path.join(folder, f"host-{kib}k")
    if not os.path.exists(path):
        rng = random.Random(kib)
        letters = b"abcdefghijklmnopqrstuvwxyz"
        with open(path, "wb") as out:
            out.write(bytes(rng.choice(letters) for _ in range(kib * 1024)))
    return path


def w0():
    return Workload("W0", "W0 start and exit", 0, [], [], 1, 0)


def w1(host, n=W1_DIRS):
    simfs, peer = [], []
    h3 = host_file(host, 3)
    for i in range(n):
        simfs += [f"mkdir d{i}", f"touch d{i}/f 3"]
        peer += [f"mkdir d{i}", f"cd d{i}", f"write {h3} f", "cd /"]
    simfs.append("ls")
    peer.append("ls")
    return Workload("W1", "W1 mkdir+touch", n, simfs, peer, 1 + 2 * n, 2 * n)


def w2(host, kib=W2_KIB):
    big = host_file(host, kib)
    simfs = [f"touch big {kib}", "cat big"]
    peer = [f"write {big} big", "dump big /dev/null"]
    return Workload("W2", "W2 touch+cat big", kib, simfs, peer, 2, 1)


def w3(host, n):
    h1 = host_file(host, 1)
    simfs = [f"touch x{i} 1" for i in range(n)]
    peer = [f"write {h1} x{i}" for i in range(n)]
    return Workload("W3" if n == W3_FILES else f"W3/{n}", f"W3 touch x{n}", n, simfs, peer, 1 + n, n)


def w5(name, prepare_lines, inodes):
    """Start and exit on a volume that prepare_lines made beforehand (not
    timed): the start loads the volume and runs its consistency check."""
    w = Workload("W5", f"W5 start: {name}", 0, [], None, inodes, 0)
    w.prepare_lines = prepare_lines
    return w


def w4(n):
    """A tree t of n inodes: n/20 groups t/gJ of ten directories (gJ and nine
    subdirectories sK), each directory holding one 1 KiB file; then a copy of
    the whole tree and the removal of both."""
    lines = ["mkdir t"]
    for g in range(n // 20):
        lines += [f"mkdir t/g{g}", f"touch t/g{g}/f 1"]
        for s in range(9):
            lines += [f"mkdir t/g{g}/s{s}", f"touch t/g{g}/s{s}/f 1"]
    lines += ["cp -r t u", "rm -r t", "rm -r u"]
    return Workload("W4" if n == W4_ENTRIES else f"W4/{n}", f"W4 tree cp+rm x{n}", n, lines, None, 1, 0)


class Result:
    def __init__(self):
        self.seconds = []
        self.peak_kib = None  # from the verifying run

    def add(self, seconds):
        self.seconds.append(seconds)

    def median(self):
        return statistics.median(self.seconds) if self.seconds else None


# Peak memory is read from the rusage of the measured program itself. A child
# forked from this Python process would count the interpreter's pages it held
# before exec, so the program is started from a small launcher: GNU time when
# it is installed, else a fresh Python that reports RUSAGE_CHILDREN (whose own
# pre-exec pages, a few MiB, are then counted too).
GNU_TIME = "/usr/bin/time"
LAUNCHER = ("import resource, subprocess, sys\n"
            "status = subprocess.call(sys.argv[2:])\n"
            "open(sys.argv[1], 'w').write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))\n"
            "sys.exit(status)\n")


def gnu_time_works():
    try:
        probe = subprocess.run([GNU_TIME, "-f", "%M", "true"], capture_output=True, text=True)
    except OSError:
        return False
    return probe.returncode == 0 and probe.stderr.strip().isdigit()


def run_child(argv, stdin_path, cwd, env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
              memory=None):
    """Runs one program to its end; returns (seconds, peak KiB or None, exit status).
    With memory set (the launcher to use) the peak is measured and the time
    includes the launcher; without it the program is the direct child and
    only its time is taken."""
    peak_path = None
    if memory:
        peak_path = os.path.join(cwd, ".peak")
        if memory == "gnu-time":
            argv = [GNU_TIME, "-f", "%M", "-o", peak_path] + argv
        else:
            argv = [sys.executable, "-c", LAUNCHER, peak_path] + argv
    with open(stdin_path, "rb") as stdin:
        start = time.perf_counter()
        child = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=stderr, cwd=cwd, env=env)
        _, status, _ = os.wait4(child.pid, 0)
        seconds = time.perf_counter() - start
    status = os.waitstatus_to_exitcode(status)
    peak = None
    if peak_path:
        with open(peak_path) as report:
            peak = int(report.read().split()[-1])
        os.unlink(peak_path)
    return seconds, peak, status


class Bench:
    def __init__(self, build_dir, repeats):
        self.build_dir = build_dir
        self.simfs = os.path.abspath(os.path.join(build_dir, "simfs"))
        checker = os.path.abspath(os.path.join(build_dir, "simfs-check"))
        self.checker = checker if os.access(checker, os.X_OK) else None
        self.repeats = repeats
        self.work = tempfile.mkdtemp(prefix="simfs-bench-")
        self.host = os.path.join(self.work, "host")
        os.mkdir(self.host)
        self.env = {k: v for k, v in os.environ.items() if k != "TERM"}
        self.memory = "gnu-time" if gnu_time_works() else "python"

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def fresh_dir(self):
        return tempfile.mkdtemp(dir=self.work)

    def inputs(self, w):
        stem = os.path.join(self.work, w.name.replace(" ", "_").replace("+", "_"))
        simfs_in = stem + ".simfs"
        if not os.path.exists(simfs_in):
            with open(simfs_in, "w") as out:
                out.write("".join(line + "\n" for line in w.simfs_lines + ["exit"]))
        peer_in = None
        if w.debugfs_lines is not None:
            peer_in = stem + ".debugfs"
            if not os.path.exists(peer_in):
                with open(peer_in, "w") as out:
                    out.write("".join(line + "\n" for line in w.debugfs_lines))
        return simfs_in, peer_in

    # --- one run of each program

    def run_simfs(self, w, simfs_in, verify, env=None):
        env = env or self.env
        folder = self.fresh_dir()
        try:
            if not verify:
                return run_child([self.simfs], simfs_in, folder, env)[0]
            out_path = os.path.join(folder, "out")
            with open(out_path, "wb") as out:
                _, peak, status = run_child([self.simfs], simfs_in, folder, env, stdout=out,
                                                  memory=self.memory)
            problems = []
            if status != 0:
                problems.append(f"exit status {status}")
            with open(out_path, "r", errors="replace") as out:
                text = out.read()
            trouble = SIMFS_TROUBLE.search(text)
            if trouble:
                start = text.rfind("\n", 0, trouble.start()) + 1
                problems.append("printed: " + text[start:start + 120].splitlines()[0])
            if self.checker:
                check = subprocess.run([self.checker, "file.sys"], cwd=folder, capture_output=True, text=True)
                summary = check.stdout.strip().splitlines()[-1] if check.stdout.strip() else ""
                expected = f"clean, {w.simfs_inodes}/"
                if check.returncode != 0 or expected not in summary:
                    problems.append(f"simfs-check: {summary!r}, wanted {expected!r}")
            if problems:
                raise SystemExit(f"simfs did not do {w.name}: " + "; ".join(problems))
            return peak
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def run_debugfs(self, w, peer_in, verify):
        folder = self.fresh_dir()
        try:
            image = os.path.join(folder, "ext2.img")
            subprocess.run([tool("mke2fs")] + MKE2FS[1:] + [image, IMAGE_SIZE], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, env=self.env)
            argv = [tool("debugfs"), "-w", "-f", peer_in, image]
            if not verify:
                return run_child(argv, "/dev/null", folder, self.env)[0]
            err_path = os.path.join(folder, "err")
            with open(err_path, "wb") as err:
                _, peak, status = run_child(argv, "/dev/null", folder, self.env, stderr=err,
                                                  memory=self.memory)
            problems = []
            if status != 0:
                problems.append(f"exit status {status}")
            with open(err_path, "r", errors="replace") as err:
                for line in err:
                    if not re.match(r"debugfs \d|Allocated inode", line):
                        problems.append("printed: " + line.strip())
                        break
            fsck = subprocess.run([tool("e2fsck"), "-fn", image], capture_output=True, text=True)
            if fsck.returncode != 0:
                problems.append("e2fsck: " + fsck.stdout.strip().splitlines()[-1])
            fresh = os.path.join(folder, "fresh.img")
            subprocess.run([tool("mke2fs")] + MKE2FS[1:] + [fresh, IMAGE_SIZE], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            taken = free_inodes(fresh) - free_inodes(image)
            if taken != w.ext2_new_inodes:
                problems.append(f"{taken} inodes taken, wanted {w.ext2_new_inodes}")
            if problems:
                raise SystemExit(f"debugfs did not do {w.name}: " + "; ".join(problems))
            return peak
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def run_limit(self, kib):
        """dd writes kib KiB of zeros to a new file and reads them back in 1 KiB
        blocks, the block size of both volumes: the limit quoted."""
        folder = self.fresh_dir()
        try:
            path = os.path.join(folder, "data")
            steps = [["dd", "if=/dev/zero", f"of={path}", "bs=1024", f"count={kib}"],
                     ["dd", f"if={path}", "of=/dev/null", "bs=1024"]]
            total = 0.0
            for argv in steps:
                seconds, _, status = run_child(argv, "/dev/null", folder, self.env)
                if status != 0:
                    raise SystemExit("dd failed: " + " ".join(argv))
                total += seconds
            if os.path.getsize(path) != kib * 1024:
                raise SystemExit("dd wrote the wrong size")
            return total
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    # --- a start on a prepared volume

    def prepare(self, w):
        """Makes the volume of w once and returns the folder holding it."""
        folder = self.fresh_dir()
        script = os.path.join(folder, "prepare")
        with open(script, "w") as out:
            out.write("".join(line + "\n" for line in w.prepare_lines + ["exit"]))
        _, _, status = run_child([self.simfs], script, folder, self.env)
        if status != 0:
            raise SystemExit(f"simfs could not prepare {w.name}")
        return folder

    def run_start(self, w, image_dir, verify):
        folder = self.fresh_dir()
        try:
            copy = shutil.copy(os.path.join(image_dir, "file.sys"), folder)
            # On disk before the clock starts, as an image of an earlier day
            # would be: the start's own sync at exit then finds nothing to write.
            with open(copy, "rb+") as image:
                os.fsync(image.fileno())
            exit_in = os.path.join(self.work, "exit")
            with open(exit_in, "w") as out:
                out.write("exit\n")
            if not verify:
                return run_child([self.simfs], exit_in, folder, self.env)[0]
            out_path = os.path.join(folder, "out")
            with open(out_path, "wb") as out:
                _, peak, status = run_child([self.simfs], exit_in, folder, self.env, stdout=out, memory=self.memory)
            with open(out_path, "r", errors="replace") as out:
                text = out.read()
            if status != 0 or "loaded successfully" not in text or "damaged" in text:
                raise SystemExit(f"simfs did not do {w.name}: " + text[-200:])
            return peak
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def measure_start(self, w, peer=None, runs=None):
        """Starts on a volume made beforehand; with peer (W0), debugfs on an
        empty ext2 image alternates with it."""
        image_dir = self.prepare(w)
        simfs, other = Result(), Result()
        simfs.peak_kib = self.run_start(w, image_dir, verify=True)
        peer_in = self.inputs(peer)[1] if peer else None
        if peer_in:
            other.peak_kib = self.run_debugfs(peer, peer_in, verify=True)
        for _ in range(runs or self.repeats):
            simfs.add(self.run_start(w, image_dir, verify=False))
            if peer_in:
                other.add(self.run_debugfs(peer, peer_in, verify=False))
        shutil.rmtree(image_dir, ignore_errors=True)
        sys.stderr.write(f"  {w.name}: simfs {fmt_ms(simfs.median())}"
                         + (f", debugfs {fmt_ms(other.median())}" if peer_in else "") + "\n")
        return {"simfs": simfs, "debugfs": other if peer_in else None, "limit": None}

    # --- one workload, the programs alternating

    def measure(self, w, with_limit=False, with_peer=True, runs=None):
        simfs_in, peer_in = self.inputs(w)
        if not with_peer:
            peer_in = None
        simfs, peer, limit = Result(), Result(), Result()
        # A first run of each, not counted, checks the work was done and warms the caches.
        simfs.peak_kib = self.run_simfs(w, simfs_in, verify=True)
        if peer_in:
            peer.peak_kib = self.run_debugfs(w, peer_in, verify=True)
        for _ in range(runs or self.repeats):
            simfs.add(self.run_simfs(w, simfs_in, verify=False))
            if peer_in:
                peer.add(self.run_debugfs(w, peer_in, verify=False))
            if with_limit:
                limit.add(self.run_limit(w.size))
        sys.stderr.write(f"  {w.name}: simfs {fmt_ms(simfs.median())}"
                         + (f", debugfs {fmt_ms(peer.median())}" if peer_in else "") + "\n")
        return {"simfs": simfs, "debugfs": peer if peer_in else None,
                "limit": limit if with_limit else None}


    def measure_modes(self, w, modes, runs=None):
        """simfs alone on one workload in each mode (a name and the environment
        it adds), the modes alternating."""
        simfs_in, _ = self.inputs(w)
        results = {name: Result() for name, _ in modes}
        for _ in range(runs or self.repeats):
            for name, extra in modes:
                results[name].add(self.run_simfs(w, simfs_in, verify=False, env=dict(self.env, **extra)))
        sys.stderr.write(f"  {w.name}: " + ", ".join(f"{n} {fmt_ms(r.median())}" for n, r in results.items()) + "\n")
        return results


def print_table(header, table):
    widths = [max(len(str(row[i])) for row in table + [header]) for i in range(len(header))]
    line = lambda row: "| " + " | ".join(str(c).ljust(widths[i]) for i, c in enumerate(row)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in table:
        print(line(row))

class ViewBench:
    """simfs-view on a volume of VIEW_FILES files: the time to serve the full
    map (/api/blocks and /api/inodes, the two documents that draw it), the
    page's first draw in headless Chromium as the page itself times it
    (performance.now() around the draw), and the time from writing a command
    to a running simfs until the page lists its change."""

    def __init__(self, bench, repeats):
        self.bench = bench
        self.repeats = max(repeats, 3)
        self.view = os.path.join(os.path.dirname(bench.simfs), "simfs-view")

    def run(self):
        if not os.access(self.view, os.X_OK):
            return None
        folder = self.bench.fresh_dir()
        server = None
        try:
            lines = "".join(f"touch x{i} 1\n" for i in range(VIEW_FILES)) + "exit\n"
            subprocess.run([self.bench.simfs], input=lines, text=True, cwd=folder, env=self.bench.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            server = subprocess.Popen([self.view, "file.sys", "--port", "0"], cwd=folder, stdout=subprocess.PIPE,
                                      text=True)
            url = re.search(r"http://127\.0\.0\.1:\d+/", server.stdout.readline()).group(0)
            result = {"map": self.time_map(url)}
            result.update(self.time_page(url, folder))
            return result
        finally:
            if server:
                server.terminate()
                server.wait()
            shutil.rmtree(folder, ignore_errors=True)

    def time_map(self, url):
        import http.client
        from urllib.parse import urlparse
        where = urlparse(url)
        connection = http.client.HTTPConnection(where.hostname, where.port)
        result = Result()
        for i in range(self.repeats + 1):
            start = time.perf_counter()
            for path in ("/api/blocks", "/api/inodes"):
                connection.request("GET", path)
                response = connection.getresponse()
                body = response.read()
                if response.status != 200 or len(body) < 10000:
                    raise SystemExit(f"simfs-view answered {response.status} to {path}")
            if i:  # the first request warms the connection
                result.add(time.perf_counter() - start)
        connection.close()
        return result

    def time_page(self, url, folder):
        try:
            from selenium import webdriver
            from selenium.webdriver.chrome.options import Options
            from selenium.webdriver.chrome.service import Service
        except ImportError:
            sys.stderr.write("  simfs-view page: no selenium, not timed\n")
            return {}
        options = Options()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--window-size=1920,1080", "--user-data-dir=" + tempfile.mkdtemp(dir=self.bench.work)]:
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        draw, change = Result(), Result()
        try:
            for _ in range(self.repeats):
                driver.get(url)
                draw.add(self.wait(driver, "return window.simfsView && window.simfsView.firstDrawMs") / 1000)
            shell = subprocess.Popen([self.bench.simfs], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, cwd=folder, env=self.bench.env, text=True)
            for i in range(VIEW_CHANGES):
                shown = self.wait(driver, "return window.simfsView.changes.length + 1") - 1
                written = time.time() * 1000
                shell.stdin.write(f"touch y{i} 1\n")
                shell.stdin.flush()
                at = self.wait(driver, "const c = window.simfsView.changes;"
                                       f"return c.length > {shown} && c[c.length - 1].shown_ms")
                change.add((at - written) / 1000)
            shell.stdin.write("exit\n")
            shell.stdin.close()
            shell.wait()
        finally:
            driver.quit()
        return {"draw": draw, "change": change}

    @staticmethod
    def wait(driver, script, seconds=60):
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            value = driver.execute_script(script)
            if value:
                return value
            time.sleep(0.01)
        raise SystemExit("simfs-view's page did not answer: " + script)



class StoryBench:
    """simfs-stories, which listens as a view does, on an image that simfs
    changes: what watching costs the shell, and how soon a story arrives."""

    def __init__(self, bench):
        self.bench = bench
        self.listener = os.path.join(os.path.dirname(bench.simfs), "simfs-stories")

    def image_folder(self):
        folder = self.bench.fresh_dir()
        subprocess.run([self.bench.simfs], input="exit\n", text=True, cwd=folder, env=self.bench.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        return folder

    def listen(self, folder, args, stdout):
        listener = subprocess.Popen([self.listener, "file.sys"] + args, cwd=folder, stdout=subprocess.PIPE, text=True)
        listener.stdout.readline()  # "listening for the stories of file.sys"
        if stdout == subprocess.DEVNULL:
            threading.Thread(target=listener.stdout.read, daemon=True).start()
        return listener

    def run(self, w, watched):
        """One run of w on an image made beforehand, watched or not."""
        simfs_in, _ = self.bench.inputs(w)
        folder = self.image_folder()
        listener = self.listen(folder, [], subprocess.DEVNULL) if watched else None
        try:
            return run_child([self.bench.simfs], simfs_in, folder, self.bench.env)[0]
        finally:
            if listener:
                listener.terminate()
                listener.wait()
            shutil.rmtree(folder, ignore_errors=True)

    def watched(self, w):
        if not os.access(self.listener, os.X_OK):
            return None
        alone, watched = Result(), Result()
        for _ in range(self.bench.repeats):
            alone.add(self.run(w, False))
            watched.add(self.run(w, True))
        sys.stderr.write(f"  {w.name}: alone {fmt_ms(alone.median())}, watched {fmt_ms(watched.median())}\n")
        return {"alone": alone, "watched": watched}

    def delays(self):
        """STORY_COMMANDS commands, one every 20 ms, to a shell whose image
        simfs-stories watches: the delay from each command's end (the time
        its story holds) to the story's arrival, as simfs-stories measures it."""
        folder = self.image_folder()
        listener = self.listen(folder, ["--latency"], subprocess.PIPE)
        shell = subprocess.Popen([self.bench.simfs], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, cwd=folder, env=self.bench.env, text=True)
        delays = Result()
        try:
            for i in range(STORY_COMMANDS):
                command = f"touch y{i} 1"
                shell.stdin.write(command + "\n")
                shell.stdin.flush()
                if not select.select([listener.stdout], [], [], 10)[0]:
                    raise SystemExit(f"no story of {command!r} arrived")
                micros, told = listener.stdout.readline().rstrip("\n").split(" ", 1)
                if told != command:
                    raise SystemExit(f"the story of {told!r} arrived for {command!r}")
                delays.add(int(micros) / 1e6)
                time.sleep(0.02)
            shell.stdin.write("exit\n")
            shell.stdin.close()
            shell.wait()
        finally:
            listener.terminate()
            listener.wait()
            shutil.rmtree(folder, ignore_errors=True)
        sys.stderr.write(f"  story delay: median {fmt_ms(delays.median())} ms\n")
        return delays


def percentile(result, fraction):
    ordered = sorted(result.seconds)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


tool = mount_bench.tool


def free_inodes(image):
    out = subprocess.run([tool("dumpe2fs"), "-h", image], capture_output=True, text=True).stdout
    return int(re.search(r"Free inodes:\s+(\d+)", out).group(1))


def fmt_ms(seconds):
    if seconds is None:
        return "-"
    ms = seconds * 1000
    return f"{ms:.0f}" if ms >= 100 else f"{ms:.1f}"


def spread(result):
    if result is None or not result.seconds:
        return "-"
    return f"{fmt_ms(result.median())} [{fmt_ms(min(result.seconds))}-{fmt_ms(max(result.seconds))}]"


def ratio(a, b):
    if a is None or b is None or a.median() is None or b.median() is None:
        return None
    return a.median() / b.median()


def slope(sizes, seconds):
    """Least-squares slope of log(time) over log(size): 1 is linear growth, 2 quadratic."""
    xs = [math.log(s) for s in sizes]
    ys = [math.log(t) for t in seconds]
    mx, my = statistics.mean(xs), statistics.mean(ys)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)


def pin_to_one_core():
    """Every program of the benchmark, and the benchmark itself, runs on one
    core: the last this process may use, so that the programs compared meet
    the same caches and never each other."""
    cores = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cores[-1]})
    return cores[-1]


class Table:
    """The one table the benchmark prints: each row a measure, what it is
    compared with, the ratio, the goal and whether it holds."""

    def __init__(self):
        self.rows = []
        self.goals = []  # (measure, holds)

    def add(self, measure, simfs, other_name="-", other=None, ratio_value=None, bound=None, unit=" ms"):
        shown = lambda r: "-" if r is None else (spread(r) + unit if isinstance(r, Result) else r)
        ratio_text = "-" if ratio_value is None else f"{ratio_value:.2f}"
        if bound is None:
            goal_text, holds = "-", "-"
        else:
            met = ratio_value is not None and ratio_value <= bound
            goal_text, holds = f"<= {bound:g}", "yes" if met else "NO"
            self.goals.append((measure, met))
        self.rows.append([measure, shown(simfs), other_name, shown(other), ratio_text, goal_text, holds])

    def add_absolute(self, measure, result, bound_ms):
        """A row whose goal is a time of its own, not a ratio."""
        value = None if result is None or result.median() is None else result.median() * 1000
        met = value is not None and value <= bound_ms
        self.goals.append((measure, met))
        self.rows.append([measure, "-" if result is None else spread(result) + " ms", "-", "-", "-",
                          f"<= {bound_ms:g} ms", "yes" if met else "NO"])

    def print(self):
        print_table(["measure", "simfs", "compared with", "its figure", "ratio", "goal", "holds"], self.rows)


def as_result(seconds):
    r = Result()
    for value in seconds:
        r.add(value)
    return r


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__.strip().splitlines()[2])
    repeats = int(os.environ.get("BENCH_REPEATS") or (1 if os.environ.get("BENCH_QUICK") else 3))
    core = pin_to_one_core()
    bench = Bench(sys.argv[1], repeats)
    began = time.perf_counter()
    table = Table()
    try:
        host = bench.host
        sys.stderr.write(f"simfs benchmark: {repeats} timed run(s) of each program per measure, on core {core}\n")

        # A start takes two milliseconds: its median is taken over more runs,
        # so that one late wake-up of the scheduler does not decide it.
        w0_runs = W0_RUN_FACTOR * repeats
        empty = w5("an existing empty volume", [], 1)
        r = bench.measure_start(empty, peer=w0(), runs=w0_runs)
        table.add("W0 start + exit, existing image", r["simfs"], "debugfs", r["debugfs"],
                  ratio(r["simfs"], r["debugfs"]), GOAL_W0_RATIO)
        r = bench.measure(w0(), runs=w0_runs)
        table.add("W0 start + exit, fresh image", r["simfs"], "debugfs", r["debugfs"],
                  ratio(r["simfs"], r["debugfs"]), GOAL_W0_RATIO)
        peaks = [r["simfs"].peak_kib]

        r = bench.measure(w1(host))
        peaks.append(r["simfs"].peak_kib)
        table.add(f"W1 {W1_DIRS} x (mkdir, 3 KiB file) + ls", r["simfs"], "debugfs", r["debugfs"],
                  ratio(r["simfs"], r["debugfs"]), GOAL_W1_RATIO)
        w1_debugfs = r["debugfs"]

        r = bench.measure(w2(host), with_limit=True)
        peaks.append(r["simfs"].peak_kib)
        table.add(f"W2 write + read {W2_KIB} KiB", r["simfs"], "dd, 1 KiB blocks", r["limit"],
                  ratio(r["simfs"], r["limit"]), GOAL_W2_LIMIT)
        table.add(f"W2 write + read {W2_KIB} KiB", r["simfs"], "debugfs", r["debugfs"],
                  ratio(r["simfs"], r["debugfs"]))
        w2_limit = r["limit"]

        scaling = []
        for n in W3_SIZES:
            r = bench.measure(w3(host, n), with_peer=(n == W3_FILES))
            peaks.append(r["simfs"].peak_kib)
            scaling.append((n, r["simfs"]))
            if n == W3_FILES:
                table.add(f"W3 {n} files", r["simfs"], "debugfs", r["debugfs"],
                          ratio(r["simfs"], r["debugfs"]), GOAL_W3_RATIO)
        exponent = slope([n for n, _ in scaling], [x.median() for _, x in scaling])
        table.add(f"W3 growth exponent, {W3_SIZES[0]} to {W3_SIZES[-1]} files",
                  f"{exponent:.2f}", ratio_value=exponent, bound=GOAL_W3_EXPONENT)

        for w, peer_name, peer in ((w0(), None, None), (w1(host), "debugfs", w1_debugfs),
                                   (w2(host), "dd, 1 KiB blocks", w2_limit),
                                   (w3(host, W3_SYNC_FILES), None, None)):
            modes = bench.measure_modes(w, JOURNAL_MODES)
            table.add(f"{w.name}, without journal", modes["without journal"], "simfs, journal", modes["journal"],
                      ratio(modes["without journal"], modes["journal"]))
            if peer is None:
                peer_name, peer = "simfs, journal", modes["journal"]
            table.add(f"{w.name}, SIMFS_SYNC=1", modes["SIMFS_SYNC=1"], peer_name, peer,
                      ratio(modes["SIMFS_SYNC=1"], peer))

        full = w5(f"{W3_FILES} files", [f"touch x{i} 1" for i in range(W3_FILES)], 1 + W3_FILES)
        big = w5(f"one {W2_KIB} KiB file", [f"touch big {W2_KIB}"], 2)
        empty_start = bench.measure_start(empty)["simfs"]
        for w in (full, big):
            r = bench.measure_start(w)
            peaks.append(r["simfs"].peak_kib)
            check = Result()
            check.seconds = [max(0.0, s - empty_start.median()) for s in r["simfs"].seconds]
            table.add(f"start-up check, volume of {w.name.split(': ')[1]}", check, "-", None)

        r = bench.measure(w4(W4_ENTRIES))
        peaks.append(r["simfs"].peak_kib)
        table.add(f"W4 tree of {W4_ENTRIES} copied and removed", r["simfs"])

        peak = max(p for p in peaks if p is not None) / 1024
        table.add("peak memory, every workload", f"{peak:.1f} MiB", ratio_value=peak, bound=GOAL_PEAK_MIB)

        sys.stderr.write("simfs-mount and fuse2fs:\n")
        mounted = mount_bench.measure(bench.build_dir, repeats)
        if mounted is None:
            table.add("simfs-mount", "skipped: no /dev/fuse or no fuse2fs")
        else:
            for step in mount_bench.STEPS:
                mine, theirs = as_result(mounted[step]["simfs-mount"]), as_result(mounted[step]["fuse2fs"])
                table.add(f"mount: {step}", mine, "fuse2fs", theirs, ratio(mine, theirs), GOAL_MOUNT_RATIO)

        sys.stderr.write("stories for a watching view:\n")
        stories = StoryBench(bench)
        for w in (w1(host), w3(host, W3_FILES)):
            modes = bench.measure_modes(w, LOOK_MODES, runs=max(repeats, 5))
            table.add(f"{w.name}, nobody watching", modes["looking for a view"], "SIMFS_STORIES=off",
                      modes["SIMFS_STORIES=off"], ratio(modes["looking for a view"], modes["SIMFS_STORIES=off"]),
                      GOAL_UNWATCHED_RATIO)
        watched = stories.watched(w1(host))
        if watched is None:
            table.add("stories", "skipped: simfs-stories not built")
        else:
            table.add("W1, watched by simfs-stories", watched["watched"], "nobody watching", watched["alone"],
                      ratio(watched["watched"], watched["alone"]))
            delays = stories.delays()
            table.add_absolute("story at its listener after the command's end", delays, GOAL_STORY_MS)
            table.add("  the same, 90th percentile", f"{percentile(delays, 0.9) * 1000:.2f} ms")

        sys.stderr.write("simfs-view:\n")
        view = ViewBench(bench, repeats).run()
        if view is None:
            table.add("simfs-view", "skipped: not built")
        else:
            table.add_absolute(f"view: full map served, {VIEW_FILES} files", view["map"], GOAL_VIEW_MAP_MS)
            table.add_absolute("view: page drawn in Chromium", view.get("draw"), GOAL_VIEW_DRAW_MS)
            table.add_absolute("view: change shown after a command", view.get("change"), GOAL_VIEW_CHANGE_MS)
    finally:
        bench.close()

    print()
    print(f"simfs benchmark on {platform.node()} ({platform.machine()}, {os.cpu_count()} CPUs, "
          f"Linux {platform.release()}), every program on core {core}, {repeats} timed run(s) each "
          f"after one untimed, median [min-max]")
    table.print()
    print()
    print(f"W2's limit is dd writing {W2_KIB} KiB to a new file and reading it back in 1 KiB blocks; "
          f"debugfs's images are made by mke2fs outside its time, simfs formats its own inside.")
    missed = [measure for measure, met in table.goals if not met]
    print(f"Goals: {len(table.goals) - len(missed)} of {len(table.goals)} hold"
          + (": not " + "; not ".join(missed) if missed else "") + ".")
    print(f"(benchmark took {time.perf_counter() - began:.0f} s)")


if __name__ == "__main__":
    main()
