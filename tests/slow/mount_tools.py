#!/usr/bin/env python3
"""Real tools on a mounted volume: cp -r of a source tree, diff -r, tar c and
tar x back into the volume, an editor's save (temporary file, fsync, rename
over the original), find, du and rm -rf. After each step the volume is
unmounted, simfs-check must find it clean, and the shell's own ls, stat and cat
must agree with what the tools saw.

usage: mount_tools.py SIMFS_MOUNT SIMFS_CHECK SIMFS SOURCE_TREE
Exits 77 (skipped) when FUSE cannot be used here."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

MOUNT, CHECK, SHELL, SOURCE = sys.argv[1:5]


def fuse_usable():
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError:
        return False
    return shutil.which("fusermount3") is not None


def run(*args, **kw):
    return subprocess.run(list(args), check=True, **kw)


class Volume:
    def __init__(self, work):
        self.work = work
        self.image = os.path.join(work, "file.sys")
        self.mnt = os.path.join(work, "mnt")
        os.mkdir(self.mnt)
        subprocess.run([SHELL], input=b"exit\n", cwd=work, stdout=subprocess.DEVNULL, check=True)
        self.daemon = None

    def mount(self):
        self.daemon = subprocess.Popen([MOUNT, self.image, self.mnt, "-f"], stderr=subprocess.PIPE)
        for _ in range(3000):
            if os.path.ismount(self.mnt):
                return
            if self.daemon.poll() is not None:
                sys.exit("simfs-mount did not come up: " + self.daemon.stderr.read().decode())
            time.sleep(0.01)
        sys.exit("simfs-mount did not come up in 30 s")

    def unmount(self):
        if self.daemon is None:
            return
        if subprocess.run(["fusermount3", "-u", self.mnt], stderr=subprocess.DEVNULL).returncode != 0:
            subprocess.run(["umount", "-l", self.mnt], stderr=subprocess.DEVNULL)
        status = self.daemon.wait(timeout=60)
        self.daemon = None
        if status != 0:
            sys.exit(f"simfs-mount ended with status {status}")

    def checked(self, step):
        """Unmounts; the checker must find the image clean."""
        self.unmount()
        result = subprocess.run([CHECK, self.image], capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit(f"after {step}: simfs-check found problems:\n{result.stdout}")
        print(f"{step}: {result.stdout.strip().splitlines()[-1]}")

    def shell(self, commands):
        """What the shell prints for these commands, with colour codes left out."""
        out = subprocess.run([SHELL], input=(commands + "\nexit\n").encode(), cwd=self.work,
                             capture_output=True, env={k: v for k, v in os.environ.items() if k != "TERM"}).stdout
        return re.sub(rb"\033\[[0-9;]*m", b"", out)


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


def expect(condition, message):
    if not condition:
        sys.exit("FAILED: " + message)


def agrees_with_shell(vol, tree, relative_dir, file_name, seen):
    """The shell's ls of the directory names what readdir gave, in that order;
    its stat shows the inode id that stat(2) gave and its cat the bytes."""
    listing, inode_id, content = seen
    out = vol.shell(f"cd {tree}/{relative_dir}\nls\nstat {file_name}\ncat {file_name}")
    names = [line.split(b"  ")[-1].decode() for line in out.split(b"\n")
             if re.match(rb"^(.*> )?( dir |file ) *[0-9]+  ", line)]
    expect(names == listing, f"shell ls of {relative_dir} shows {names}, readdir gave {listing}")
    expect(f"INode ID:\t\t{inode_id}\n".encode() in out, f"shell stat of {file_name} shows another inode id")
    expect(content + b"\n" in out, f"shell cat of {file_name} differs from the bytes the tools wrote")


def look(vol, tree, relative_dir, file_name):
    """What the tools see of a directory and a file in it, while mounted."""
    d = os.path.join(vol.mnt, tree.lstrip("/"), relative_dir)
    listing = [".", ".."] + os.listdir(d)  # readdir order; os.listdir leaves out "." and ".."
    f = os.path.join(d, file_name)
    with open(f, "rb") as handle:
        content = handle.read()
    return listing, os.stat(f).st_ino, content


def main():
    if not fuse_usable():
        print("FUSE cannot be used here")
        return 77
    work = tempfile.mkdtemp(prefix="simfs-tools-")
    vol = Volume(work)
    try:
        vol.mount()
        run("cp", "-r", SOURCE, os.path.join(vol.mnt, "src"))
        run("diff", "-r", SOURCE, os.path.join(vol.mnt, "src"))
        seen = look(vol, "/src", "engine", "files.cpp")
        vol.checked("cp -r")
        agrees_with_shell(vol, "/src", "engine", "files.cpp", seen)

        vol.mount()
        os.mkdir(os.path.join(vol.mnt, "back"))
        tar = subprocess.Popen(["tar", "cf", "-", "src"], cwd=vol.mnt, stdout=subprocess.PIPE)
        run("tar", "xf", "-", cwd=os.path.join(vol.mnt, "back"), stdin=tar.stdout)
        expect(tar.wait() == 0, "tar c failed")
        run("diff", "-r", SOURCE, os.path.join(vol.mnt, "back", "src"))
        seen = look(vol, "/back/src", "format", "volume_layout.h")
        vol.checked("tar c | tar x")
        agrees_with_shell(vol, "/back/src", "format", "volume_layout.h", seen)

        # An editor's save: the new text in a temporary file, fsync, then a
        # rename over the original.
        vol.mount()
        target = os.path.join(vol.mnt, "src", "engine", "files.cpp")
        with open(target, "rb") as handle:
            edited = handle.read().replace(b"touch", b"TOUCH") + b"// saved by an editor\n"
        temporary = os.path.join(vol.mnt, "src", "engine", ".files.cpp.swp")
        with open(temporary, "wb") as handle:
            handle.write(edited)
            handle.flush()
            os.fsync(handle.fileno())
        os.rename(temporary, target)
        seen = look(vol, "/src", "engine", "files.cpp")
        expect(seen[2] == edited, "the saved file reads back differently")
        vol.checked("editor's save")
        agrees_with_shell(vol, "/src", "engine", "files.cpp", seen)

        vol.mount()
        found = subprocess.run(["find", vol.mnt, "-type", "f"], capture_output=True, check=True).stdout.splitlines()
        source_files = sum(len(files) for _, _, files in os.walk(SOURCE))
        expect(len(found) == 2 * source_files, f"find lists {len(found)} files, expected {2 * source_files}")
        du = int(subprocess.run(["du", "-sk", os.path.join(vol.mnt, "src")], capture_output=True, text=True,
                                check=True).stdout.split()[0])
        blocks = 0
        for root, dirs, files in os.walk(os.path.join(vol.mnt, "src")):
            blocks += sum(os.stat(os.path.join(root, n)).st_blocks for n in dirs + files)
        expect(du == (blocks + os.stat(os.path.join(vol.mnt, "src")).st_blocks) // 2,
               f"du -sk says {du}, the inodes hold other block counts")
        vol.checked("find and du")

        vol.mount()
        run("rm", "-rf", os.path.join(vol.mnt, "src"), os.path.join(vol.mnt, "back"))
        expect(os.listdir(vol.mnt) == [], "rm -rf left entries behind")
        vol.checked("rm -rf")
        out = vol.shell("sum")
        expect(b"Used Block Num:\t\t517\n" in out and b"Used INode Num:\t\t1\n" in out,
               "rm -rf did not give back every block and inode")

        # Files rewritten in place, over longer content, and dd filling the
        # volume to its last block: it stops with "No space left on device"
        # once what fits is written.
        vol.mount()
        run("sh", "-c", "printf 'hello world\\n' > f && printf 'ab\\n' > f", cwd=vol.mnt)
        expect(read(os.path.join(vol.mnt, "f")) == b"ab\n", "printf > f left the old bytes past its own")
        with open(os.path.join(vol.mnt, "g"), "wb") as handle:
            handle.write(b"x" * 5000)
        run("cp", os.path.join(vol.mnt, "f"), os.path.join(vol.mnt, "g"))
        expect(read(os.path.join(vol.mnt, "g")) == b"ab\n", "cp over a longer file left its old bytes")
        dd = subprocess.run(["dd", "if=/dev/zero", "of=" + os.path.join(vol.mnt, "fill"), "bs=64k"],
                            capture_output=True, text=True)
        expect(dd.returncode != 0 and "No space left on device" in dd.stderr, f"dd did not stop for room: {dd.stderr}")
        expect(os.statvfs(vol.mnt).f_bfree == 0, "dd stopped with blocks still free")
        vol.checked("printf > f, cp over a file, dd to the last block")
        expect(b"Available Block Num:\t0\n" in vol.shell("sum"), "the shell sees free blocks after dd")
        print("all steps agree")
        return 0
    finally:
        vol.unmount()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
