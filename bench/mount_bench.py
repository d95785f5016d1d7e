#!/usr/bin/env python3
"""Benchmark of simfs-mount against its floor and its peers.

usage: mount_bench.py BUILD_DIR

Four file systems run the same steps with the same tools:

  simfs-mount   a fresh 16 MiB image of simfs
  passthrough   the floor: bench/passthrough.c, a FUSE file system that hands
                every request to a fresh directory of /dev/shm (tmpfs) and
                speaks to the kernel as simfs-mount does
  passthrough, disk
                the same over a fresh directory beside simfs's image (on the
                image's disk), syncing that disk at unmount as simfs-mount
                syncs its image: the floor of a mount whose fsync and unmount
                reach the disk, a reference
  fuse2fs       e2fsprogs' ext2 through FUSE, on a fresh 16 MiB volume of
                1024-byte blocks and 8192 inodes (mke2fs with the parameters
                that bench.py uses too)
  kernel ext2   the same ext2 volume mounted by the kernel on a loop device, a
                reference; only as root, and skipped where the mount fails

Each step runs on a mount of its own, so that no step finds the pages of the
one before in the kernel's cache:

  copy in   cp -r of a host tree of 2000 files (100 directories of 20 files of
            512 bytes to 2 KiB)
  ls -lR    of that tree
  write     dd of a 10 MiB host file into the volume, with conv=fsync
  read      dd of it back to /dev/null
  rm -rf    of the tree and the file

Each step's time includes its unmount, which is when a file system writes
back what it still holds. After one untimed run of each, the timed rounds
run every file system once each, in an order that turns round by round; a
ratio is taken within each round. The goals: simfs-mount within 1.1 times
the passthrough and at most 0.6 times fuse2fs on each step.

Environment:
  BENCH_QUICK=1     one timed round instead of five
  BENCH_REPEATS=N   N timed rounds
"""

import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import programs  # noqa: E402

MKE2FS = ["mke2fs", "-F", "-q", "-t", "ext2", "-b", "1024", "-N", "8192", "-I", "128"]
TREE_DIRS, TREE_FILES = 100, 20
BIG_MIB = 10
STEPS = ["copy in", "ls -lR", "write", "read", "rm -rf"]
SHM = "/dev/shm"

GOAL_PASSTHROUGH_RATIO = 1.1
GOAL_FUSE2FS_RATIO = 0.6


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


def tool(name):
    """e2fsprogs lives in /sbin, which is not on every user's PATH."""
    return shutil.which(name) or os.path.join("/sbin", name)


def ext2_image(work):
    image = os.path.join(work, "ext2.img")
    subprocess.run([tool("mke2fs")] + MKE2FS[1:] + [image, "16M"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    return image


class FuseMounter:
    """A FUSE file system served in the foreground by a daemon of its own."""

    def __init__(self, name, make_volume, command):
        self.name, self.make_volume, self.command = name, make_volume, command

    def remove_volume(self, volume):
        pass  # inside the run's folder, which goes with it

    def mount(self, volume, point):
        daemon = subprocess.Popen(self.command(volume, point), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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


class PassthroughMounter(FuseMounter):
    """The passthrough over a fresh directory of the tmpfs at /dev/shm, or
    (on_disk) of the work folder, where simfs's image is, synced at unmount."""

    def __init__(self, binary, on_disk=False):
        super().__init__("passthrough, disk" if on_disk else "passthrough",
                         lambda work: tempfile.mkdtemp(prefix="simfs-mount-bench-", dir=work if on_disk else SHM),
                         lambda volume, point: [binary, volume, point] + (["--sync"] if on_disk else []))

    def remove_volume(self, volume):
        shutil.rmtree(volume, ignore_errors=True)


class KernelMounter:
    """The kernel's ext2 on a loop device: mount and umount, no daemon."""

    name = "kernel ext2"
    make_volume = staticmethod(ext2_image)

    def remove_volume(self, volume):
        pass

    @staticmethod
    def mount(volume, point):
        subprocess.run(["mount", "-t", "ext2", "-o", "loop", volume, point], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @staticmethod
    def unmount(_, point):
        subprocess.run(["umount", point], check=True)


def simfs_image(build):
    def make(work):
        subprocess.run([os.path.join(build, "simfs")], input=b"exit\n", cwd=work, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env={k: v for k, v in os.environ.items() if k != "TERM"}, check=True)
        return os.path.join(work, "file.sys")
    return make


def step_command(step, point, tree, big):
    return {
        "copy in": ["cp", "-r", tree, os.path.join(point, "tree")],
        "ls -lR": ["ls", "-lR", os.path.join(point, "tree")],
        "write": ["dd", f"if={big}", f"of={os.path.join(point, 'big')}", "bs=128k", "conv=fsync", "status=none"],
        "read": ["dd", f"if={os.path.join(point, 'big')}", "of=/dev/null", "bs=128k", "status=none"],
        "rm -rf": ["rm", "-rf", os.path.join(point, "tree"), os.path.join(point, "big")],
    }[step]


def one_run(mounter, tree, big):
    """Seconds of each step on a fresh volume of this file system."""
    work = tempfile.mkdtemp(prefix="simfs-mount-bench-")
    volume = None
    try:
        volume = mounter.make_volume(work)
        point = os.path.join(work, "mnt")
        os.mkdir(point)
        times = {}
        for step in STEPS:
            handle = mounter.mount(volume, point)
            start = time.perf_counter()
            try:
                subprocess.run(step_command(step, point, tree, big), stdout=subprocess.DEVNULL, check=True)
            finally:
                # A failed step must not leave the volume mounted under the folder removed below.
                mounter.unmount(handle, point)
            times[step] = time.perf_counter() - start
        return times
    finally:
        if volume:
            mounter.remove_volume(volume)
        shutil.rmtree(work, ignore_errors=True)


def why_no_kernel_ext2():
    """None when this machine lets the kernel mount an ext2 image on a loop
    device, else the reason."""
    if os.geteuid() != 0:
        return "needs root"
    work = tempfile.mkdtemp(prefix="simfs-mount-bench-")
    try:
        image = ext2_image(work)
        point = os.path.join(work, "mnt")
        os.mkdir(point)
        tried = subprocess.run(["mount", "-t", "ext2", "-o", "loop", image, point], capture_output=True, text=True)
        if tried.returncode != 0:
            return "mount -o loop failed: " + (tried.stderr.strip().splitlines() or ["?"])[-1]
        subprocess.run(["umount", point], check=True)
        return None
    finally:
        shutil.rmtree(work, ignore_errors=True)


def why_no_passthrough():
    with open("/proc/mounts") as mounts:
        if not any(line.split()[1:3] == [SHM, "tmpfs"] for line in mounts):
            return f"{SHM} is not a tmpfs"
    return None


def measure(build, repeats):
    """({step: {file system: [seconds of each round]}}, {file system: why it
    was skipped}), or None when this machine cannot mount with FUSE (no
    /dev/fuse or no fuse2fs)."""
    build = os.path.abspath(build)
    if not os.path.exists("/dev/fuse") or shutil.which("fuse2fs") is None:
        return None
    passthrough = os.path.join(programs.build(build), "passthrough")
    mounters = [
        FuseMounter("simfs-mount", simfs_image(build),
                    lambda image, point: [os.path.join(build, "simfs-mount"), image, point, "-f"]),
        PassthroughMounter(passthrough),
        PassthroughMounter(passthrough, on_disk=True),
        FuseMounter("fuse2fs", ext2_image, lambda image, point: ["fuse2fs", image, point, "-f"]),
        KernelMounter(),
    ]
    skipped = {"passthrough": why_no_passthrough(), "kernel ext2": why_no_kernel_ext2()}
    if "passthrough" in skipped:
        skipped["passthrough, disk"] = skipped["passthrough"]
    skipped = {name: why for name, why in skipped.items() if why}
    mounters = [m for m in mounters if m.name not in skipped]
    host = tempfile.mkdtemp(prefix="simfs-mount-bench-host-")
    try:
        tree, big = host_tree(host)
        results = {s: {m.name: [] for m in mounters} for s in STEPS}
        for m in mounters:  # one untimed run each: warms the host's caches and finds failures early
            one_run(m, tree, big)
        os.sync()
        for r in range(repeats):
            turn = r % len(mounters)
            for m in mounters[turn:] + mounters[:turn]:
                for step, seconds in one_run(m, tree, big).items():
                    results[step][m.name].append(seconds)
    finally:
        shutil.rmtree(host, ignore_errors=True)
    return results, skipped


def main():
    repeats = 1 if os.environ.get("BENCH_QUICK") else int(os.environ.get("BENCH_REPEATS", "5"))
    measured = measure(sys.argv[1], repeats)
    if measured is None:
        sys.exit("simfs-mount benchmark: needs /dev/fuse and fuse2fs")
    results, skipped = measured
    names = list(results[STEPS[0]])
    print(f"\nsimfs-mount, {repeats} timed round(s); ms as median (min-max), ratios of one round each\n")
    print("| Step | " + " | ".join(names) + " | / passthrough | / fuse2fs |")
    print("|---|" + "---|" * (len(names) + 2))
    for step in STEPS:
        runs = results[step]
        cells = [f"{1000 * statistics.median(runs[n]):.0f} ({1000 * min(runs[n]):.0f}-{1000 * max(runs[n]):.0f})"
                 for n in names]
        for peer, goal in (("passthrough", GOAL_PASSTHROUGH_RATIO), ("fuse2fs", GOAL_FUSE2FS_RATIO)):
            if peer not in runs:
                cells.append("-")
                continue
            ratio = statistics.median(a / b for a, b in zip(runs["simfs-mount"], runs[peer]))
            cells.append(f"{ratio:.2f} ({'yes' if ratio <= goal else 'no'}, <= {goal:g})")
        print(f"| {step} | " + " | ".join(cells) + " |")
    for name, why in skipped.items():
        print(f"\n{name}: skipped, {why}")


if __name__ == "__main__":
    main()
