#!/usr/bin/env python3
"""Benchmark of simfs-mount against fuse2fs (e2fsprogs' ext2 through FUSE).

usage: mount_bench.py BUILD_DIR

Both mount a fresh 16 MiB volume of 1024-byte blocks and 8192 inodes (ext2
from mke2fs with the parameters that bench.py uses too) in the foreground and run the
same steps with the same tools, each step on a mount of its own, so that no
step finds the pages of the one before in the kernel's cache:

  copy in   cp -r of a host tree of 2000 files (100 directories of 20 files of
            512 bytes to 2 KiB)
  ls -lR    of that tree
  write     dd of a 10 MiB host file into the volume, with conv=fsync
  read      dd of it back to /dev/null
  rm -rf    of the tree and the file

Each step's time includes its unmount, which is when a file system writes
back what it still holds. The programs alternate run by run; each figure is
the median of the timed runs with the minimum and maximum. The goal: simfs-mount
no slower than fuse2fs on each step.

Environment:
  BENCH_QUICK=1     one timed run of each program instead of five
  BENCH_REPEATS=N   N timed runs of each program
"""

import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MKE2FS = ["mke2fs", "-F", "-q", "-t", "ext2", "-b", "1024", "-N", "8192", "-I", "128"]
TREE_DIRS, TREE_FILES = 100, 20
BIG_MIB = 10
STEPS = ["copy in", "ls -lR", "write", "read", "rm -rf"]


def host_tree(folder):
    tree = os.path.join(folder, "tree")
    rng = random.Random(2000)
    for d in range(TREE_DIRS):
        os.makedirs(os.path.join(tree, f"d{d}"))
        for f in range(TREE_FILES):
            with open(os.path.join(tree, f"d{d}", f"f{f}"), "wb") as out:
                out.write(rng.randbytes(rng.randint(512, 2048)))
    big = os.path.join(folder, "big")
    with open(big, "wb") as out:
        out.write(rng.randbytes(BIG_MIB << 20))
    return tree, big


class Mounter:
    def __init__(self, name, make_image, command):
        self.name, self.make_image, self.command = name, make_image, command

    def mount(self, image, point):
        daemon = subprocess.Popen(self.command(image, point), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(3000):
            if os.path.ismount(point):
                return daemon
            if daemon.poll() is not None:
                sys.exit(f"{self.name} did not mount")
            time.sleep(0.005)
        daemon.kill()
        daemon.wait()
        sys.exit(f"{self.name} did not mount in 15 s")

    @staticmethod
    def unmount(daemon, point):
        subprocess.run(["fusermount3", "-u", point], check=True)
        daemon.wait(timeout=120)


def simfs_image(build):
    def make(work):
        subprocess.run([os.path.join(build, "simfs")], input=b"exit\n", cwd=work, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env={k: v for k, v in os.environ.items() if k != "TERM"}, check=True)
        return os.path.join(work, "file.sys")
    return make


def tool(name):
    """e2fsprogs lives in /sbin, which is not on every user's PATH."""
    return shutil.which(name) or os.path.join("/sbin", name)


def ext2_image(work):
    image = os.path.join(work, "ext2.img")
    subprocess.run([tool("mke2fs")] + MKE2FS[1:] + [image, "16M"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    return image


def step_command(step, point, tree, big):
    return {
        "copy in": ["cp", "-r", tree, os.path.join(point, "tree")],
        "ls -lR": ["ls", "-lR", os.path.join(point, "tree")],
        "write": ["dd", f"if={big}", f"of={os.path.join(point, 'big')}", "bs=128k", "conv=fsync", "status=none"],
        "read": ["dd", f"if={os.path.join(point, 'big')}", "of=/dev/null", "bs=128k", "status=none"],
        "rm -rf": ["rm", "-rf", os.path.join(point, "tree"), os.path.join(point, "big")],
    }[step]


def one_run(mounter, tree, big):
    """Seconds of each step on a fresh volume of this program."""
    work = tempfile.mkdtemp(prefix="simfs-mount-bench-")
    try:
        image = mounter.make_image(work)
        point = os.path.join(work, "mnt")
        os.mkdir(point)
        times = {}
        for step in STEPS:
            daemon = mounter.mount(image, point)
            start = time.perf_counter()
            try:
                subprocess.run(step_command(step, point, tree, big), stdout=subprocess.DEVNULL, check=True)
            finally:
                # A failed step must not leave the volume mounted under the folder removed below.
                Mounter.unmount(daemon, point)
            times[step] = time.perf_counter() - start
        return times
    finally:
        shutil.rmtree(work, ignore_errors=True)


def measure(build, repeats):
    """{step: {program: [seconds, ...]}} for both programs, or None when this
    machine cannot mount (no /dev/fuse or no fuse2fs)."""
    build = os.path.abspath(build)
    if not os.path.exists("/dev/fuse") or shutil.which("fuse2fs") is None:
        return None
    mounters = [
        Mounter("simfs-mount", simfs_image(build),
                lambda image, point: [os.path.join(build, "simfs-mount"), image, point, "-f"]),
        Mounter("fuse2fs", ext2_image, lambda image, point: ["fuse2fs", image, point, "-f"]),
    ]
    host = tempfile.mkdtemp(prefix="simfs-mount-bench-host-")
    try:
        tree, big = host_tree(host)
        results = {s: {m.name: [] for m in mounters} for s in STEPS}
        for m in mounters:  # one untimed run each: warms the host's caches and finds failures early
            one_run(m, tree, big)
        for _ in range(repeats):
            for m in mounters:
                for step, seconds in one_run(m, tree, big).items():
                    results[step][m.name].append(seconds)
    finally:
        shutil.rmtree(host, ignore_errors=True)
    return results


def main():
    repeats = 1 if os.environ.get("BENCH_QUICK") else int(os.environ.get("BENCH_REPEATS", "5"))
    results = measure(sys.argv[1], repeats)
    if results is None:
        sys.exit("simfs-mount benchmark: needs /dev/fuse and fuse2fs")
    print(f"\nsimfs-mount against fuse2fs, {repeats} timed run(s) each; ms as median (min-max)\n")
    print("| Step | simfs-mount | fuse2fs | ratio | goal met |")
    print("|---|---|---|---|---|")
    all_met = True
    for step in STEPS:
        cells = []
        for name in ("simfs-mount", "fuse2fs"):
            values = [1000 * v for v in results[step][name]]
            cells.append((statistics.median(values), min(values), max(values)))
        ratio = cells[0][0] / cells[1][0]
        met = ratio <= 1.0
        all_met &= met
        shown = [f"{med:.0f} ({lo:.0f}-{hi:.0f})" for med, lo, hi in cells]
        print(f"| {step} | {shown[0]} | {shown[1]} | {ratio:.2f} | {'yes' if met else 'no'} |")
    print(f"\nGoal, no slower than fuse2fs on each step: {'met' if all_met else 'not met'}")


if __name__ == "__main__":
    main()
