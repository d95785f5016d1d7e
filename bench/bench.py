#!/usr/bin/env python3
"""Benchmark of simfs against the floor of its work, debugfs (e2fsprogs), dd
and fuse2fs.

usage: bench.py BUILD_DIR

BUILD_DIR holds an optimised simfs, simfs-check (which verifies the images),
simfs-mount and simfs-view; the benchmark builds its own C programs
(bench/Makefile) into BUILD_DIR/bench. Every program runs on one core, the
last this process may use. A measure runs its programs in rounds: each round
runs every program once, in an order that turns round by round, and a ratio
is taken within each round, so that a slow moment of the machine falls on
both sides of it. Every run starts in a fresh temporary directory: simfs
formats a new file.sys inside its time, debugfs gets a new ext2 image from
mke2fs outside its time. simfs reads its commands from a file on standard
input, with TERM unset, standard output on /dev/null and "exit" as the last
line; debugfs runs the same logical work with "debugfs -w -f SCRIPT". A first
run of each program per measure, not timed, checks that the work was done
(simfs-check and e2fsck on the images, no refusal printed) and measures the
peak resident set.

The floors are the least a program can do to make the same bytes, on this
machine (bench/floor_*.c, static programs that start as the shell must, by
spawning clear):
  W0  open and map the existing image and read its first 4 KiB;
  W1, W3  make the image and write into its mapping the bytes that each of
      the shell's commands changed (recorded from a real run of the shell by
      bench/record_writes.c), each command's old bytes first copied into a
      mapped journal, then one sync;
  W2  make the letters of rand() a block at a time, write them to the image,
      allocated at once, sync it and read them back to standard output.

One table is printed: each measure, what it is compared with, the ratio
(median of the rounds, with the lowest and highest), the goal and whether it
holds. The measures: W0 start and exit on an existing and on a fresh image;
W1 1000 x (mkdir, 3 KiB file) + ls; W2 a 15000 KiB file written and read back,
also against dd of the same bytes in 1 KiB blocks; W3 8000 files in one
directory and the growth of W3 from 1000 to 8000 and from 4000 to 8000 files;
W0 to W3 without the journal (SIMFS_JOURNAL=off, a switch for this measurement
only) and with SIMFS_SYNC=1; the start-up consistency check on full volumes;
simfs-check and simfs-check -y on a full volume with heavy damage; W4 a tree
copied and removed; peak memory; simfs-mount against a FUSE
passthrough of tmpfs, fuse2fs and the kernel's ext2 (bench/mount_bench.py);
simfs-view's full map, first draw in headless Chromium, the delay of a change
in its API and on its page, and its memory The stories told to a
watching view: W1 and W3 with nobody watching, against the same with
SIMFS_STORIES=off (which does not even look for a view), W1 watched by
simfs-stories, and the delay from a command's end to its story's arrival at
simfs-stories.

Environment:
  BENCH_QUICK=1     one timed round instead of five (for trying it); W0, two
                    milliseconds a run, has ten times as many rounds as the rest
  BENCH_REPEATS=N   N timed rounds
  BENCH_ONLY=view   only the rows of simfs-view (for working on the view)
  BENCH_ONLY=shell  only W0 to W3 against their floors and peers (for working
                    on the shell)
  BENCH_ONLY=mount  only the rows of simfs-mount
"""

import contextlib
import http.client
import json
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
from urllib.parse import urlparse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mount_bench  # noqa: E402
import programs  # noqa: E402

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
GOAL_REPAIR_MS = 2000.0  # simfs-check -y on a full volume with heavy damage
REPAIR_FILES = 8000
REPAIR_SEED = 20
W4_ENTRIES = 2000
ROUNDS = 5
JOURNAL_ROUNDS = 3  # SIMFS_SYNC=1 makes W1 take seconds a run
W0_RUN_FACTOR = 10  # W0 has this many times as many rounds as the rest

# Goals: the largest allowed ratios, times and peak memory.
GOAL_W0_FLOOR = 1.1
GOAL_W0_DEBUGFS = 0.9
GOAL_W0_FRESH_DEBUGFS = 1.2
GOAL_W1_DEBUGFS = 0.3
GOAL_W2_FLOOR = 1.25
GOAL_W2_DD = 1.1
GOAL_W2_DEBUGFS = 0.35
GOAL_W3_DEBUGFS = 0.03
GOAL_W3_EXPONENT = 1.1  # from 1000 to 8000 files
GOAL_W3_GROWTH = 1.0    # from 4000 to 8000 files
GOAL_PEAK_MIB = 32.0
GOAL_VIEW_MAP_MS = 50.0          # the full map of an 8000-file volume served
GOAL_VIEW_DRAW_MS = 200.0        # the page drawn in Chromium
GOAL_VIEW_API_MS = 50.0          # a command's change in the API after its end: median
GOAL_VIEW_API_P90_MS = 100.0     # ... and 90th percentile
GOAL_VIEW_PAGE_MS = 100.0        # a command's change shown on the page: median
GOAL_VIEW_STEPS_MS = 200.0       # /api/steps of a large command
GOAL_VIEW_TRAVEL_MS = 100.0      # the documents of a kept state of the past
GOAL_VIEW_MEMORY_MIB = 48.0      # simfs-view's peak on a full volume

# What each floor is, as the table names it.
FLOOR_START = "floor: clear, map, read 4 KiB"
FLOOR_REPLAY = "floor: its writes, journal, 1 sync"
FLOOR_STREAM = "floor: letters, write, sync, read"

# The journal table: its columns and the environment each run gets.
JOURNAL_MODES = [("journal", {}), ("without journal", {"SIMFS_JOURNAL": "off"}),
                 ("SIMFS_SYNC=1", {"SIMFS_SYNC": "1"})]
VIEW_FILES = 8000
VIEW_API_CHANGES = 50
# The benchmark's questions share the core with simfs-view: often enough to
# time a change to a few milliseconds, seldom enough to take little of it.
API_POLL_SECONDS = 0.005
VIEW_PAGE_CHANGES = 50
# The commands whose steps are timed: one file of many blocks, and the
# removal of a tree of many files (STEPS_TREE_DIRS directories of
# STEPS_TREE_FILES / STEPS_TREE_DIRS files each).
STEPS_BIG_KIB = 14000
STEPS_TREE_FILES = 2000
STEPS_TREE_DIRS = 10
# How many states of the past are travelled to, each another (the view keeps
# the last two it built).
VIEW_TRAVELS = 10  # or as many as are kept
# The documents the page loads for a state.
PAGE_DOCUMENTS = ["/api/summary", "/api/blocks", "/api/inodes", "/api/tree", "/api/findings", "/api/bitmaps"]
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
# The end of every prompt of the shell: "/path > " in colour.
PROMPT = b"\x1b[32m > \x1b[0m"


class Workload:
    """One row of the table: the simfs input, the debugfs script (or none),
    what the image must hold afterwards, and the kind of its floor."""

    def __init__(self, key, name, size, simfs_lines, debugfs_lines, simfs_inodes, ext2_new_inodes, floor=None):
        self.key = key  # "W3", or "W3/2000" for a reduced size
        self.name = name
        self.size = size
        self.simfs_lines = simfs_lines
        self.debugfs_lines = debugfs_lines
        self.simfs_inodes = simfs_inodes  # used inodes of file.sys at the end, root included
        self.ext2_new_inodes = ext2_new_inodes  # inodes taken on the fresh ext2 volume
        self.floor = floor  # "replay" (of the recorded writes), "stream" (W2) or None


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
    return Workload("W1", "W1 mkdir+touch", n, simfs, peer, 1 + 2 * n, 2 * n, floor="replay")


def w2(host, kib=W2_KIB):
    big = host_file(host, kib)
    simfs = [f"touch big {kib}", "cat big"]
    peer = [f"write {big} big", "dump big /dev/null"]
    return Workload("W2", "W2 touch+cat big", kib, simfs, peer, 2, 1, floor="stream")


def w3(host, n):
    h1 = host_file(host, 1)
    simfs = [f"touch x{i} 1" for i in range(n)]
    peer = [f"write {h1} x{i}" for i in range(n)]
    return Workload("W3" if n == W3_FILES else f"W3/{n}", f"W3 touch x{n}", n, simfs, peer, 1 + n, n,
                    floor="replay")


def w5(name, prepare_lines, inodes):
    """Start and exit on a volume that prepare_lines made beforehand (not
    timed): the start loads the volume and runs its consistency check."""
    w = Workload("W5", f"W5 start: {name}", 0, [], None, inodes, 0)
    w.prepare_lines = prepare_lines
    return w


def damage_volume(path, seed=REPAIR_SEED):
    """Heavy damage, the same for every run: random bytes over the records in
    use, twenty dentry blocks of garbage and a hundred random bytes of the
    bitmaps."""
    rng = random.Random(seed)
    with open(path, "rb") as image:
        data = bytearray(image.read())
    records = 64 * (1 + REPAIR_FILES + 4)
    for _ in range(2000):
        data[4096 + rng.randrange(records)] = rng.randrange(256)
    for _ in range(20):
        at = 528384 + 1024 * rng.randrange(1, 260)
        data[at:at + 1024] = bytes(rng.randrange(256) for _ in range(1024))
    for _ in range(100):
        data[1024 + rng.randrange(3072)] = rng.randrange(256)
    with open(path, "wb") as image:
        image.write(data)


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
    """The times of one program in the rounds of a measure, in round order."""

    def __init__(self, seconds=()):
        self.seconds = list(seconds)
        self.peak_kib = None  # from the verifying run

    def add(self, seconds):
        self.seconds.append(seconds)

    def median(self):
        return statistics.median(self.seconds) if self.seconds else None


class Program:
    """One program of a measure: run(verify) runs it once and gives its
    seconds, or with verify its peak KiB (or None) after checking its work."""

    def __init__(self, name, run):
        self.name, self.run = name, run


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


class Shell:
    """A simfs running in folder that is given one command at a time."""

    def __init__(self, simfs, folder, env):
        self.process = subprocess.Popen([simfs], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, cwd=folder, env=env)
        self.pending = b""
        self.await_prompt()

    def await_prompt(self):
        while PROMPT not in self.pending:
            got = os.read(self.process.stdout.fileno(), 65536)
            if not got:
                raise SystemExit("simfs ended before its prompt")
            self.pending += got
        self.pending = self.pending[self.pending.index(PROMPT) + len(PROMPT):]

    def run(self, line):
        """Gives the shell a command and returns once it is over."""
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()
        self.await_prompt()

    def close(self):
        self.process.stdin.write(b"exit\n")
        self.process.stdin.close()
        self.process.stdout.read()
        if self.process.wait() != 0:
            raise SystemExit("simfs did not exit cleanly")


class Bench:
    def __init__(self, build_dir, repeats):
        self.build_dir = build_dir
        self.simfs = os.path.abspath(os.path.join(build_dir, "simfs"))
        checker = os.path.abspath(os.path.join(build_dir, "simfs-check"))
        self.checker = checker if os.access(checker, os.X_OK) else None
        self.tools = programs.build(build_dir)
        self.repeats = repeats
        self.work = tempfile.mkdtemp(prefix="simfs-bench-")
        self.host = os.path.join(self.work, "host")
        os.mkdir(self.host)
        self.env = {k: v for k, v in os.environ.items() if k != "TERM"}
        self.memory = "gnu-time" if gnu_time_works() else "python"
        self.records = {}  # workload key: the record of its image writes

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def fresh_dir(self):
        return tempfile.mkdtemp(dir=self.work)

    def tool(self, name):
        return os.path.join(self.tools, name)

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

    def check_summary(self, folder):
        """simfs-check's last line on folder's file.sys ("file.sys: clean, 2/8192
        inodes, ..."), and its exit status; None without the checker."""
        if not self.checker:
            return None
        check = subprocess.run([self.checker, "file.sys"], cwd=folder, capture_output=True, text=True)
        return (check.stdout.strip().splitlines() or [""])[-1], check.returncode

    def check_image(self, folder, inodes):
        """What is wrong with folder's file.sys by simfs-check, or None."""
        checked = self.check_summary(folder)
        if checked is None:
            return None
        summary, status = checked
        expected = f"clean, {inodes}/"
        if status != 0 or expected not in summary:
            return f"simfs-check: {summary!r}, wanted {expected!r}"
        return None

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
            problems.append(self.check_image(folder, w.simfs_inodes))
            problems = [p for p in problems if p]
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

    def run_limit(self, kib, verify):
        """dd writes kib KiB of zeros to a new file and reads them back in 1 KiB
        blocks, the block size of both volumes: the limit quoted. It is
        checked on every run."""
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
            return None if verify else total
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def record(self, w):
        """The record of the image writes of each of w's commands, made once
        from a run of the shell (bench/record_writes.c)."""
        if w.key not in self.records:
            simfs_in, _ = self.inputs(w)
            folder = self.fresh_dir()
            path = os.path.join(self.work, w.key.replace("/", "_") + ".writes")
            began = time.perf_counter()
            subprocess.run([self.tool("record_writes"), self.simfs, simfs_in, path], cwd=folder, env=self.env,
                           check=True)
            shutil.rmtree(folder, ignore_errors=True)
            sys.stderr.write(f"  {w.name}: the shell's writes recorded in {time.perf_counter() - began:.1f} s\n")
            self.records[w.key] = path
        return self.records[w.key]

    def run_floor(self, w, verify):
        """W1's, W2's or W3's floor on a fresh directory; the verifying run
        checks the image it made (W1, W3) or the bytes it read back (W2)."""
        folder = self.fresh_dir()
        try:
            if w.floor == "replay":
                argv = [self.tool("floor_replay"), self.record(w)]
            else:
                argv = [self.tool("floor_stream"), str(w.size)]
            if not verify:
                return run_child(argv, "/dev/null", folder, self.env)[0]
            out_path = os.path.join(folder, "out")
            with open(out_path, "wb") as out:
                _, _, status = run_child(argv, "/dev/null", folder, self.env, stdout=out)
            problem = f"exit status {status}" if status != 0 else None
            if not problem and w.floor == "replay":
                problem = self.check_image(folder, w.simfs_inodes)
            if not problem and w.floor == "stream" and os.path.getsize(out_path) != w.size * 1024:
                problem = f"{os.path.getsize(out_path)} bytes read back, wanted {w.size * 1024}"
            if problem:
                raise SystemExit(f"the floor of {w.name} failed: {problem}")
            return None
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

    def copy_image(self, image_dir):
        """A fresh folder with a copy of the prepared image, on disk before the
        clock starts, as an image of an earlier day would be: the start's own
        sync at exit then finds nothing to write."""
        folder = self.fresh_dir()
        copy = shutil.copy(os.path.join(image_dir, "file.sys"), folder)
        with open(copy, "rb+") as image:
            os.fsync(image.fileno())
        return folder

    def exit_input(self):
        exit_in = os.path.join(self.work, "exit")
        if not os.path.exists(exit_in):
            with open(exit_in, "w") as out:
                out.write("exit\n")
        return exit_in

    def run_start(self, w, image_dir, verify):
        folder = self.copy_image(image_dir)
        try:
            if not verify:
                return run_child([self.simfs], self.exit_input(), folder, self.env)[0]
            out_path = os.path.join(folder, "out")
            with open(out_path, "wb") as out:
                _, peak, status = run_child([self.simfs], self.exit_input(), folder, self.env, stdout=out,
                                            memory=self.memory)
            with open(out_path, "r", errors="replace") as out:
                text = out.read()
            if status != 0 or "loaded successfully" not in text or "damaged" in text:
                raise SystemExit(f"simfs did not do {w.name}: " + text[-200:])
            return peak
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def run_floor_start(self, image_dir, verify):
        folder = self.copy_image(image_dir)
        try:
            seconds, _, status = run_child([self.tool("floor_start")], "/dev/null", folder, self.env)
            if status != 0:
                raise SystemExit(f"the floor of W0 failed: exit status {status}")
            return None if verify else seconds
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    # --- the programs of a measure, in rounds

    def simfs_program(self, w, name="simfs"):
        simfs_in, _ = self.inputs(w)
        return Program(name, lambda verify: self.run_simfs(w, simfs_in, verify))

    def debugfs_program(self, w):
        _, peer_in = self.inputs(w)
        return Program("debugfs", lambda verify: self.run_debugfs(w, peer_in, verify))

    def floor_program(self, w):
        return Program("floor", lambda verify: self.run_floor(w, verify))

    def limit_program(self, kib):
        return Program("dd", lambda verify: self.run_limit(kib, verify))

    def measure(self, label, measured, runs=None):
        """Runs every program once to check it, then in rounds, the order
        turning round by round; {name: Result}."""
        results = {p.name: Result() for p in measured}
        for p in measured:
            results[p.name].peak_kib = p.run(verify=True)
        os.sync()  # what the checks and recordings wrote must not be written back during the rounds
        for r in range(runs or self.repeats):
            turn = r % len(measured)
            for p in measured[turn:] + measured[:turn]:
                results[p.name].add(p.run(verify=False))
        sys.stderr.write(f"  {label}: " + ", ".join(f"{n} {fmt_ms(x.median())}" for n, x in results.items()) + "\n")
        return results

    def measure_start(self, w, with_peers=False, runs=None):
        """Starts on a volume made beforehand; with_peers (W0), the floor on the
        same image and debugfs on an empty ext2 image are in the rounds too."""
        image_dir = self.prepare(w)
        measured = [Program("simfs", lambda verify: self.run_start(w, image_dir, verify))]
        if with_peers:
            measured.append(Program("floor", lambda verify: self.run_floor_start(image_dir, verify)))
            measured.append(self.debugfs_program(w0()))
        try:
            return self.measure(w.name, measured, runs)
        finally:
            shutil.rmtree(image_dir, ignore_errors=True)

    def measure_journal(self, w):
        """simfs alone on one workload in each journal mode, in rounds."""
        simfs_in, _ = self.inputs(w)
        measured = [Program(name, lambda verify, extra=extra:
                            None if verify else self.run_simfs(w, simfs_in, False, dict(self.env, **extra)))
                    for name, extra in JOURNAL_MODES]
        return self.measure(w.name, measured, min(self.repeats, JOURNAL_ROUNDS))

    def full_volume(self):
        """A folder whose file.sys has every inode and (but for what the
        sizes of files leave) every block taken: 8190 files of 1 KiB, then
        one file as large as the rest of the blocks lets it be. With it, what
        it holds as simfs-check says it ("8192/8192 inodes, ... blocks")."""
        folder = self.fresh_dir()
        lines = "".join(f"touch x{i} 1\n" for i in range(8190)) + "sum\nexit\n"
        out = subprocess.run([self.simfs], input=lines, text=True, cwd=folder, env=self.env, capture_output=True,
                             check=True).stdout
        free = int(re.search(r"Available Block Num:\s+(\d+)", out).group(1))
        # The first size that fits takes the file's name; the others are refused.
        lines = "".join(f"touch big {kib}\n" for kib in range(free, free - 64, -1)) + "exit\n"
        subprocess.run([self.simfs], input=lines, text=True, cwd=folder, env=self.env, capture_output=True,
                       check=True)
        problem = self.check_image(folder, 8192)
        if problem:
            raise SystemExit("the full volume was not made: " + problem)
        checked = self.check_summary(folder)
        return folder, checked[0].split("clean, ")[-1] if checked else "every inode"

    def measure_modes(self, w, modes, runs=None):
        """simfs alone on one workload in each mode (a name and the environment
        it adds), in rounds."""
        simfs_in, _ = self.inputs(w)
        measured = [Program(name, lambda verify, extra=extra:
                            None if verify else self.run_simfs(w, simfs_in, False, dict(self.env, **extra)))
                    for name, extra in modes]
        return self.measure(w.name, measured, runs)

    def measure_checker(self):
        """simfs-check, then simfs-check -y, in rounds, on copies of one full
        volume with heavy damage; the first -y is checked to leave the volume clean."""
        w = w5(f"{REPAIR_FILES} files in four directories", ["mkdir d0 d1 d2 d3"] +
               [f"touch d{i % 4}/x{i} 1" for i in range(REPAIR_FILES)], 5 + REPAIR_FILES)
        image_dir = self.prepare(w)
        damaged = os.path.join(image_dir, "file.sys")
        damage_volume(damaged)

        def run(args, verify):
            folder = self.fresh_dir()
            try:
                shutil.copy(damaged, folder)
                seconds, _, status = run_child([self.checker] + args, "/dev/null", folder, self.env)
                if verify:
                    again = subprocess.run([self.checker], cwd=folder, capture_output=True, text=True)
                    if status != 1 or (args and again.returncode != 0):
                        raise SystemExit(f"simfs-check {' '.join(args)} on the damaged volume: exit status {status}, "
                                         f"then {again.stdout.strip().splitlines()[-1]!r}")
                    return None
                return seconds
            finally:
                shutil.rmtree(folder, ignore_errors=True)

        measured = [Program("check", lambda verify: run([], verify)), Program("repair", lambda verify: run(["-y"], verify))]
        try:
            return self.measure("simfs-check on a damaged volume", measured)
        finally:
            shutil.rmtree(image_dir, ignore_errors=True)


def print_table(header, table):
    widths = [max(len(str(row[i])) for row in table + [header]) for i in range(len(header))]
    line = lambda row: "| " + " | ".join(str(c).ljust(widths[i]) for i, c in enumerate(row)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in table:
        print(line(row))


@contextlib.contextmanager
def serving(view, folder):
    """simfs-view on folder's file.sys for the time of a with block: the
    process and the address it serves."""
    server = subprocess.Popen([view, "file.sys", "--port", "0"], cwd=folder, stdout=subprocess.PIPE, text=True)
    try:
        yield server, re.search(r"http://127\.0\.0\.1:\d+/", server.stdout.readline()).group(0)
    finally:
        server.terminate()
        server.wait()


def peak_mib(pid):
    """The peak resident set of a running process, from /proc."""
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"VmHWM:\s+(\d+) kB", status.read()).group(1)) / 1024


class ViewBench:
    """simfs-view on a volume of VIEW_FILES files: the time to serve the full
    map (/api/blocks and /api/inodes, the two documents that draw it); the
    time from a command's end (its shell's next prompt) until /api/summary
    shows a new generation; the page's first draw in headless Chromium as
    the page itself times it (performance.now() around the draw); the time
    from writing a command to a running simfs until the page lists its
    change; and the peak memory of simfs-view there and on a full volume,
    after it served every document and followed two changes."""

    def __init__(self, bench, repeats):
        self.bench = bench
        self.repeats = max(repeats, 3)
        self.view = os.path.join(os.path.dirname(bench.simfs), "simfs-view")

    def run(self):
        if not os.access(self.view, os.X_OK):
            return None
        folder = self.bench.fresh_dir()
        lines = "".join(f"touch x{i} 1\n" for i in range(VIEW_FILES)) + "exit\n"
        subprocess.run([self.bench.simfs], input=lines, text=True, cwd=folder, env=self.bench.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        with serving(self.view, folder) as (server, url):
            result = {"map": self.time_map(url), "api": self.time_api_changes(url, folder)}
            result["travel"] = self.time_travel(url)
            result.update(self.time_page(url, folder))
            result["memory"] = peak_mib(server.pid)
        shutil.rmtree(folder, ignore_errors=True)
        result.update(self.time_steps())
        full, result["full volume"] = self.bench.full_volume()
        with serving(self.view, full) as (server, url):
            self.follow_full_volume(url, full)
            result["memory full"] = peak_mib(server.pid)
        shutil.rmtree(full, ignore_errors=True)
        return result

    @staticmethod
    def connect(url):
        where = urlparse(url)
        return http.client.HTTPConnection(where.hostname, where.port)

    @staticmethod
    def get(connection, path):
        connection.request("GET", path)
        response = connection.getresponse()
        body = response.read()
        if response.status != 200:
            raise SystemExit(f"simfs-view answered {response.status} to {path}")
        return body

    def time_map(self, url):
        connection = self.connect(url)
        result = Result()
        for i in range(self.repeats + 1):
            start = time.perf_counter()
            for path in ("/api/blocks", "/api/inodes"):
                if len(self.get(connection, path)) < 10000:
                    raise SystemExit(f"simfs-view's {path} is too short for the full map")
            if i:  # the first request warms the connection
                result.add(time.perf_counter() - start)
        connection.close()
        return result

    def generation(self, connection):
        return json.loads(self.get(connection, "/api/summary"))["generation"]

    def await_change(self, connection, generation, since):
        """Asks /api/summary every API_POLL_SECONDS until its generation is no
        longer generation; returns the new one and the seconds since `since`."""
        while True:
            now = self.generation(connection)
            if now != generation:
                return now, time.perf_counter() - since
            if time.perf_counter() - since > 30:
                raise SystemExit("simfs-view's API did not show a command's change in 30 s")
            time.sleep(API_POLL_SECONDS)

    def time_api_changes(self, url, folder):
        connection = self.connect(url)
        shell = Shell(self.bench.simfs, folder, self.bench.env)
        delays = Result()
        generation = self.generation(connection)
        for i in range(VIEW_API_CHANGES):
            shell.run(f"touch z{i} 1")
            generation, seconds = self.await_change(connection, generation, time.perf_counter())
            delays.add(seconds)
        shell.close()
        connection.close()
        return delays

    def time_travel(self, url):
        """The documents the page loads for a state of the past, for
        VIEW_TRAVELS kept changes from the oldest on, each asked once."""
        connection = self.connect(url)
        changes = json.loads(self.get(connection, "/api/changes"))
        kept = [c["generation"] for c in changes["changes"]][:-1]  # the newest is the state now
        if len(kept) < 3:
            raise SystemExit(f"simfs-view keeps {len(kept)} changes of the past, fewer than 3")
        result = Result()
        for g in kept[::max(1, len(kept) // VIEW_TRAVELS)][:VIEW_TRAVELS]:
            start = time.perf_counter()
            for path in PAGE_DOCUMENTS:
                self.get(connection, f"{path}?at={g}")
            result.add(time.perf_counter() - start)
        connection.close()
        return result

    def time_steps(self):
        """/api/steps of touch /big STEPS_BIG_KIB and of the rm -r of a tree of
        STEPS_TREE_FILES files, each told by the shell to a view beside it;
        the two asked in turn, so that neither answer is the one kept."""
        folder = self.bench.fresh_dir()
        per_dir = STEPS_TREE_FILES // STEPS_TREE_DIRS
        lines = [f"mkdir /t/d{d}" for d in range(STEPS_TREE_DIRS)] + \
                [f"touch /t/d{d}/f{i} 1" for d in range(STEPS_TREE_DIRS) for i in range(per_dir)]
        subprocess.run([self.bench.simfs], input="\n".join(lines + ["exit"]) + "\n", text=True, cwd=folder,
                       env=self.bench.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        timed = {}
        with serving(self.view, folder) as (server, url):
            connection = self.connect(url)
            shell = Shell(self.bench.simfs, folder, self.bench.env)
            generation = self.generation(connection)
            # The tree is removed first: the file takes most of the volume.
            commands = {"steps tree": "rm -r /t", "steps big": f"touch /big {STEPS_BIG_KIB}"}
            for line in commands.values():
                shell.run(line)
                generation, _ = self.await_change(connection, generation, time.perf_counter())
            shell.close()
            # The change each command made, as the view heard it.
            made = {c["command"]: c["generation"] for c in json.loads(self.get(connection, "/api/changes"))["changes"]}
            asked = {key: made[line] for key, line in commands.items() if line in made}
            for key, g in list(asked.items()):
                connection.request("GET", f"/api/steps?g={g}")
                response = connection.getresponse()
                told = json.loads(response.read())
                if response.status != 200:  # a story larger than the history keeps
                    sys.stderr.write(f"  /api/steps?g={g}: {told.get('error')}\n")
                    del asked[key]
                    continue
                timed[key] = Result()
                timed[key + " count"] = len(told["steps"])
            # The view keeps the last answer made: the steps of another
            # command are asked between, so that each is made anew.
            for _ in range(self.repeats):
                for key, g in asked.items():
                    other = next(h for h in made.values() if h != g)
                    connection.request("GET", f"/api/steps?g={other}")
                    connection.getresponse().read()
                    start = time.perf_counter()
                    self.get(connection, f"/api/steps?g={g}")
                    timed[key].add(time.perf_counter() - start)
            connection.close()
        shutil.rmtree(folder, ignore_errors=True)
        return timed

    def follow_full_volume(self, url, folder):
        documents = PAGE_DOCUMENTS
        connection = self.connect(url)
        for path in documents:
            self.get(connection, path)
        shell = Shell(self.bench.simfs, folder, self.bench.env)
        generation = self.generation(connection)
        for line in ("rm x0", "touch x0 1"):
            shell.run(line)
            generation, _ = self.await_change(connection, generation, time.perf_counter())
            for path in documents:
                self.get(connection, path)
        shell.close()
        connection.close()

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
            for i in range(VIEW_PAGE_CHANGES):
                shown = self.wait(driver, "return window.simfsView.changes.length + 1") - 1
                shell.stdin.write(f"touch y{i} 1\n")
                shell.stdin.flush()
                # From the command's end, as its story tells it, to the page
                # having drawn it in its maps, tables and tree: both on this
                # machine's clock.
                at = self.wait_in_page(driver, "const c = window.simfsView.changes;"
                                               f"return c.length > {shown} && c[c.length - 1].command === 'touch y{i} 1' &&"
                                               " c[c.length - 1].drawn_ms && [c[c.length - 1].drawn_ms, c[c.length - 1].time_ms]")
                change.add((at[0] - at[1]) / 1000)
            shell.stdin.write("exit\n")
            shell.stdin.close()
            shell.wait()
        finally:
            driver.quit()
        return {"draw": draw, "change": change}

    @staticmethod
    def wait_in_page(driver, script, seconds=60):
        """As wait(), but the page checks the condition itself, every 5 ms
        on its own timer: asking it from here every few milliseconds takes
        a share of the core that the page, the view and the shell share,
        and slows what is measured."""
        driver.set_script_timeout(seconds + 5)
        value = driver.execute_async_script(
            "const done = arguments[arguments.length - 1], until = performance.now() + arguments[0] * 1000;"
            f"const test = () => {{ {script} }};"
            "const check = () => { const v = test(); if (v || performance.now() > until) done(v); else setTimeout(check, 5); };"
            "check();", seconds)
        if not value:
            raise SystemExit("simfs-view's page did not answer: " + script)
        return value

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
        measured = [Program("alone", lambda verify: None if verify else self.run(w, False)),
                    Program("watched", lambda verify: None if verify else self.run(w, True))]
        return self.bench.measure(w.name, measured)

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



def measure_stories(bench, table, host):
    sys.stderr.write("stories for a watching view:\n")
    stories = StoryBench(bench)
    for w in (w1(host), w3(host, W3_FILES)):
        modes = bench.measure_modes(w, LOOK_MODES, runs=max(bench.repeats, 5))
        table.compare(f"{w.name}, nobody watching", {"simfs": modes["looking for a view"],
                                                      "off": modes["SIMFS_STORIES=off"]},
                      "off", "SIMFS_STORIES=off", GOAL_UNWATCHED_RATIO)
    watched = stories.watched(w1(host))
    if watched is None:
        table.row("stories", "skipped: simfs-stories not built")
        return
    table.compare("W1, watched by simfs-stories", {"simfs": watched["watched"], "alone": watched["alone"]},
                  "alone", "nobody watching")
    delays = stories.delays()
    delay_ms = [1000 * s for s in delays.seconds]
    table.absolute("story at its listener after the command's end, median", times(delays),
                   statistics.median(delay_ms), GOAL_STORY_MS)
    table.row("  the same, 90th percentile", f"{percentile(delay_ms, 90):.2f} ms")


tool = mount_bench.tool


def free_inodes(image):
    out = subprocess.run([tool("dumpe2fs"), "-h", image], capture_output=True, text=True).stdout
    return int(re.search(r"Free inodes:\s+(\d+)", out).group(1))


def fmt_ms(seconds):
    if seconds is None:
        return "-"
    ms = seconds * 1000
    return f"{ms:.0f}" if ms >= 100 else f"{ms:.1f}"


def spread(values, shown):
    """The median of values with the lowest and highest, each as shown() gives it."""
    return f"{shown(statistics.median(values))} [{shown(min(values))}-{shown(max(values))}]"


def round_ratios(a, b):
    """The ratio of a to b in each round the two shared."""
    return [x / y for x, y in zip(a.seconds, b.seconds)]


def slope(sizes, seconds):
    """Least-squares slope of log(time) over log(size): 1 is linear growth, 2 quadratic."""
    xs = [math.log(s) for s in sizes]
    ys = [math.log(t) for t in seconds]
    mx, my = statistics.mean(xs), statistics.mean(ys)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)


def percentile(values, p):
    """The p-th percentile of values, interpolated between the nearest two."""
    ordered = sorted(values)
    at = (len(ordered) - 1) * p / 100
    low = math.floor(at)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (at - low)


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

    def row(self, measure, simfs="-", other_name="-", other="-", figure=None, bound=None, goal_text=None,
            shown=lambda v: f"{v:.2f}"):
        """A row whose figure (a list of one value a round, or one value) is
        held against bound, when there is one."""
        values = figure if isinstance(figure, list) else [] if figure is None else [figure]
        figure_text = "-" if not values else shown(values[0]) if len(values) == 1 else spread(values, shown)
        if bound is None:
            goal, holds = "-", "-"
        else:
            met = bool(values) and statistics.median(values) <= bound
            goal, holds = goal_text or f"<= {bound:g}", "yes" if met else "NO"
            self.goals.append((measure if other_name == "-" else f"{measure} against {other_name}", met))
        self.rows.append([measure, simfs, other_name, other, figure_text, goal, holds])

    def compare(self, measure, results, name, other_name=None, bound=None):
        """simfs against the program called name, in the rounds of one measure."""
        mine, theirs = results["simfs"], results[name]
        self.row(measure, times(mine), other_name or name, times(theirs), round_ratios(mine, theirs), bound)

    def absolute(self, measure, shown, value_ms, bound_ms, what="ms"):
        """A row whose goal is a time (or a size) of its own, not a ratio."""
        self.row(measure, shown, figure=value_ms, bound=bound_ms, goal_text=f"<= {bound_ms:g} {what}",
                 shown=lambda v: f"{v:.1f} {what}")

    def print(self):
        print_table(["measure", "simfs", "compared with", "its figure", "ratio", "goal", "holds"], self.rows)


def times(result):
    return spread(result.seconds, fmt_ms) + " ms" if result and result.seconds else "-"


def measure_workloads(bench, table, host):
    """W0 to W3 against their floors and peers; returns what the journal
    table compares with and the peak memory of each simfs run."""
    # A start takes two milliseconds: its median is taken over more rounds,
    # so that one late wake-up of the scheduler does not decide it.
    w0_runs = W0_RUN_FACTOR * bench.repeats
    empty = w5("an existing empty volume", [], 1)
    r = bench.measure_start(empty, with_peers=True, runs=w0_runs)
    table.compare("W0 start + exit, existing image", r, "floor", FLOOR_START, GOAL_W0_FLOOR)
    table.compare("W0 start + exit, existing image", r, "debugfs", bound=GOAL_W0_DEBUGFS)
    r = bench.measure("W0 start and exit", [bench.simfs_program(w0()), bench.debugfs_program(w0())], w0_runs)
    table.compare("W0 start + exit, fresh image", r, "debugfs", bound=GOAL_W0_FRESH_DEBUGFS)
    peaks = [r["simfs"].peak_kib]

    w = w1(host)
    r = bench.measure(w.name, [bench.simfs_program(w), bench.floor_program(w), bench.debugfs_program(w)])
    peaks.append(r["simfs"].peak_kib)
    table.compare(f"W1 {W1_DIRS} x (mkdir, 3 KiB file) + ls", r, "floor", FLOOR_REPLAY)
    table.compare(f"W1 {W1_DIRS} x (mkdir, 3 KiB file) + ls", r, "debugfs", bound=GOAL_W1_DEBUGFS)
    w1_debugfs = r["debugfs"]

    w = w2(host)
    r = bench.measure(w.name, [bench.simfs_program(w), bench.floor_program(w), bench.limit_program(W2_KIB),
                               bench.debugfs_program(w)])
    peaks.append(r["simfs"].peak_kib)
    table.compare(f"W2 write + read {W2_KIB} KiB", r, "floor", FLOOR_STREAM, GOAL_W2_FLOOR)
    table.compare(f"W2 write + read {W2_KIB} KiB", r, "dd", "dd, 1 KiB blocks", GOAL_W2_DD)
    table.compare(f"W2 write + read {W2_KIB} KiB", r, "debugfs", bound=GOAL_W2_DEBUGFS)
    w2_limit = r["dd"]

    w = w3(host, W3_FILES)
    smaller = [bench.simfs_program(w3(host, n), f"simfs/{n}") for n in W3_SIZES[:-1]]
    r = bench.measure(w.name, smaller + [bench.simfs_program(w), bench.floor_program(w), bench.debugfs_program(w)])
    peaks += [r[p.name].peak_kib for p in smaller] + [r["simfs"].peak_kib]
    table.compare(f"W3 {W3_FILES} files", r, "floor", FLOOR_REPLAY)
    table.compare(f"W3 {W3_FILES} files", r, "debugfs", bound=GOAL_W3_DEBUGFS)
    by_size = [r[f"simfs/{n}"] for n in W3_SIZES[:-1]] + [r["simfs"]]
    rounds = range(len(r["simfs"].seconds))
    exponents = [slope(W3_SIZES, [x.seconds[i] for x in by_size]) for i in rounds]
    table.row(f"W3 growth exponent, {W3_SIZES[0]} to {W3_SIZES[-1]} files", figure=exponents,
              bound=GOAL_W3_EXPONENT)
    growth = [math.log(by_size[-1].seconds[i] / by_size[-2].seconds[i]) / math.log(W3_SIZES[-1] / W3_SIZES[-2])
              for i in rounds]
    table.row(f"W3 growth exponent, {W3_SIZES[-2]} to {W3_SIZES[-1]} files", figure=growth, bound=GOAL_W3_GROWTH)
    return {"W1": w1_debugfs, "W2": w2_limit}, peaks


def measure_journal_modes(bench, table, host, peers):
    for w, peer_name in ((w0(), None), (w1(host), "debugfs"), (w2(host), "dd, 1 KiB blocks"),
                         (w3(host, W3_SYNC_FILES), None)):
        modes = bench.measure_journal(w)
        table.row(f"{w.name}, without journal", times(modes["without journal"]), "simfs, journal",
                  times(modes["journal"]), round_ratios(modes["without journal"], modes["journal"]))
        peer = peers.get(w.key) if peer_name else None
        if peer is None:
            peer_name, peer = "simfs, journal", modes["journal"]
        # A peer of another measure shares no rounds with these: its median is the figure.
        ratio = (round_ratios(modes["SIMFS_SYNC=1"], peer) if peer is modes["journal"]
                 else modes["SIMFS_SYNC=1"].median() / peer.median())
        table.row(f"{w.name}, SIMFS_SYNC=1", times(modes["SIMFS_SYNC=1"]), peer_name, times(peer), ratio)


def measure_starts_and_trees(bench, table):
    peaks = []
    full = w5(f"{W3_FILES} files", [f"touch x{i} 1" for i in range(W3_FILES)], 1 + W3_FILES)
    big = w5(f"one {W2_KIB} KiB file", [f"touch big {W2_KIB}"], 2)
    empty_start = bench.measure_start(w5("an existing empty volume", [], 1))["simfs"]
    for w in (full, big):
        r = bench.measure_start(w)
        peaks.append(r["simfs"].peak_kib)
        check = Result(max(0.0, s - empty_start.median()) for s in r["simfs"].seconds)
        table.row(f"start-up check, volume of {w.name.split(': ')[1]}", times(check))

    w = w4(W4_ENTRIES)
    r = bench.measure(w.name, [bench.simfs_program(w)])
    peaks.append(r["simfs"].peak_kib)
    table.row(f"W4 tree of {W4_ENTRIES} copied and removed", times(r["simfs"]))

    r = bench.measure_checker()
    table.row(f"simfs-check, full volume ({REPAIR_FILES} files), heavy damage", times(r["check"]))
    repair_ms = [1000 * s for s in r["repair"].seconds]
    table.absolute(f"simfs-check -y, full volume ({REPAIR_FILES} files), heavy damage", times(r["repair"]),
                   repair_ms, GOAL_REPAIR_MS)
    return peaks


def measure_mount(bench, table, notes):
    sys.stderr.write("simfs-mount, its passthrough floor, fuse2fs and the kernel's ext2:\n")
    measured = mount_bench.measure(bench.build_dir, bench.repeats)
    if measured is None:
        table.row("simfs-mount", "skipped: no /dev/fuse or no fuse2fs")
        return
    results, skipped = measured
    peers = [("passthrough", "FUSE passthrough of tmpfs", mount_bench.GOAL_PASSTHROUGH_RATIO),
             ("passthrough, disk", "FUSE passthrough of its disk, synced (reference)", None),
             ("fuse2fs", "fuse2fs", mount_bench.GOAL_FUSE2FS_RATIO),
             ("kernel ext2", "kernel ext2, loop (reference)", None)]
    for step in mount_bench.STEPS:
        runs = {name: Result(seconds) for name, seconds in results[step].items()}
        runs["simfs"] = runs["simfs-mount"]
        for name, shown_name, bound in peers:
            if name in runs:
                table.compare(f"mount: {step}", runs, name, shown_name, bound)
    for name, why in skipped.items():
        table.row(f"mount: {name}", f"skipped: {why}")
        notes.append(f"The mount's {name} row is missing: {why}.")


def measure_view(bench, table):
    sys.stderr.write("simfs-view:\n")
    view = ViewBench(bench, bench.repeats).run()
    if view is None:
        table.row("simfs-view", "skipped: not built")
        return
    ms = lambda result: [s * 1000 for s in result.seconds]
    table.absolute(f"view: full map served, {VIEW_FILES} files", times(view["map"]),
                   statistics.median(ms(view["map"])), GOAL_VIEW_MAP_MS)
    api = ms(view["api"])
    table.absolute(f"view: change in the API after a command, median of {len(api)}", times(view["api"]),
                   statistics.median(api), GOAL_VIEW_API_MS)
    table.absolute("view: change in the API after a command, 90th percentile", f"{percentile(api, 90):.1f} ms",
                   percentile(api, 90), GOAL_VIEW_API_P90_MS)
    if "draw" in view:
        table.absolute("view: page drawn in Chromium", times(view["draw"]), statistics.median(ms(view["draw"])),
                       GOAL_VIEW_DRAW_MS)
        table.absolute(f"view: change shown on the page after a command, median of {len(view['change'].seconds)}",
                       times(view["change"]), statistics.median(ms(view["change"])), GOAL_VIEW_PAGE_MS)
    table.absolute(f"view: a state of the past, its {len(PAGE_DOCUMENTS)} documents", times(view["travel"]),
                   statistics.median(ms(view["travel"])), GOAL_VIEW_TRAVEL_MS)
    for key, what in (("steps big", f"touch /big {STEPS_BIG_KIB}"), ("steps tree", f"rm -r of {STEPS_TREE_FILES} files")):
        if key not in view:
            table.row(f"view: /api/steps of {what}", "not kept", bound=GOAL_VIEW_STEPS_MS, goal_text=f"<= {GOAL_VIEW_STEPS_MS:g} ms")
            continue
        table.absolute(f"view: /api/steps of {what} ({view[key + ' count']} steps)", times(view[key]),
                       statistics.median(ms(view[key])), GOAL_VIEW_STEPS_MS)
    table.row(f"view: peak memory, {VIEW_FILES} files, after the above", f"{view['memory']:.1f} MiB")
    table.absolute(f"view: peak memory, full volume ({view['full volume']})", f"{view['memory full']:.1f} MiB",
                   view["memory full"], GOAL_VIEW_MEMORY_MIB, "MiB")


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__.strip().splitlines()[2])
    repeats = int(os.environ.get("BENCH_REPEATS") or (1 if os.environ.get("BENCH_QUICK") else ROUNDS))
    core = pin_to_one_core()
    bench = Bench(sys.argv[1], repeats)
    began = time.perf_counter()
    table = Table()
    notes = []
    try:
        sys.stderr.write(f"simfs benchmark: {repeats} timed round(s) of each measure, on core {core}\n")
        only = os.environ.get("BENCH_ONLY")
        if only == "shell":
            measure_workloads(bench, table, bench.host)
        elif only == "mount":
            measure_mount(bench, table, notes)
        elif only != "view":
            peers, peaks = measure_workloads(bench, table, bench.host)
            measure_journal_modes(bench, table, bench.host, peers)
            peaks += measure_starts_and_trees(bench, table)
            peak = max(p for p in peaks if p is not None) / 1024
            table.absolute("peak memory, every workload", f"{peak:.1f} MiB", peak, GOAL_PEAK_MIB, "MiB")
            measure_stories(bench, table, bench.host)
            measure_mount(bench, table, notes)
        if only not in ("shell", "mount"):
            measure_view(bench, table)
    finally:
        bench.close()

    print()
    print(f"simfs benchmark on {platform.node()} ({platform.machine()}, {os.cpu_count()} CPUs, "
          f"Linux {platform.release()}), every program on core {core}, {repeats} timed round(s) "
          f"after one untimed run (W0: {W0_RUN_FACTOR * repeats}); times and ratios as median [min-max], "
          f"a ratio taken within each round")
    table.print()
    print()
    print("The floors, the least a program can do on this machine for the same bytes, each a static C program "
          "that spawns clear first as the shell must: W0's opens and maps the existing image and reads 4 KiB; "
          "W1's and W3's make the image and write into its mapping the bytes each command of a real run of "
          "simfs changed, each command's old bytes first copied into a mapped journal, then sync once; W2's "
          f"makes rand()'s letters a block at a time, writes them to the image allocated at once, syncs and "
          f"reads them back. W2's limit is dd writing {W2_KIB} KiB to a new file and reading it back in 1 KiB "
          "blocks; debugfs's images are made by mke2fs outside its time, simfs formats its own inside. The "
          "mount's floor is a FUSE passthrough of tmpfs that speaks to the kernel as simfs-mount does; a reference "
          "row, the same over a folder on the image's disk, synced at its unmount as simfs-mount syncs its image.")
    for note in notes:
        print(note)
    missed = [measure for measure, met in table.goals if not met]
    print(f"Goals: {len(table.goals) - len(missed)} of {len(table.goals)} hold"
          + (": not " + "; not ".join(missed) if missed else "") + ".")
    print(f"(benchmark took {time.perf_counter() - began:.0f} s)")


if __name__ == "__main__":
    main()
