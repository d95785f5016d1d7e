#!/usr/bin/python3
"""A page that follows a shell a change at a time ends where a fresh load of
the page begins, in headless Chromium.

usage: view_follow_test.py SIMFS SIMFS_VIEW

A shell beside the view creates files and directories, grows a directory
past its first block, links, copies, removes and removes trees, one command
at a time and then in a burst. The page follows each change by what changed
alone (never by loading its documents whole, on this clean volume); then its
maps (pixel for pixel, and the documents they are drawn from), its inode
table, its tree, its history and its counters must be those of the same
page loaded afresh.
"""

import json
import os
import subprocess
import sys
import tempfile

from browser_support import browser, clean_up, fail, loaded, run_simfs, serving, shell_env, wait_for

ONE_AT_A_TIME = [
    "touch /docs/a 3", "mkdir /docs/src", "touch /docs/src/b 12", "ln /docs/a /docs/src/a2", "ln /docs/src/b /top",
    "touch /top 1", "ls /docs", "rm /docs/a", "cp /top /docs/copy", "mkdir /docs/many",
] + [f"touch /docs/many/f{i} 1" for i in range(36)] + [
    "rm /docs/many/f3", "rm -r /docs/src", "mkdir /docs/src", "touch /docs/src/c 523", "rm -r /docs/many",
]
# Sent at once: the page takes the changes it finds together.
BURST = ["mkdir /d1", "touch /d1/x 2", "ln /d1/x /y", "rm /y", "touch /docs/src/d 11", "rm -r /d1"]

# What a fresh load must show alike, read in one script. Where Tab enters
# the history and whether an item still wears its fresh look are the page's
# own, not the volume's.
PAGE_STATE = """
const v = window.simfsView;
const item = (li) => { const c = li.cloneNode(true); c.classList.remove('fresh'); c.removeAttribute('tabindex');
                       return c.outerHTML; };
return JSON.stringify({
  maps: ['block-map', 'inode-map', 'block-bits', 'inode-bits'].map((id) => document.getElementById(id).toDataURL()),
  legends: ['blocks-legend', 'inodes-legend'].map((id) => document.getElementById(id).textContent),
  counters: ['blocks-free', 'inodes-free', 'generation'].map((id) => document.getElementById(id).textContent),
  blocks: v.blocks, inodes: v.inodes, bitmaps: v.bitmaps, findings: v.findings, tree: v.tree,
  treeRows: document.getElementById('tree').innerHTML,
  history: Array.from(document.querySelectorAll('#history li'), item),
});"""


def page_state(driver):
    return json.loads(driver.execute_script(PAGE_STATE))


def changes_heard(driver):
    return driver.execute_script("return window.simfsView.changes.length")


def send(shell, lines):
    shell.stdin.write("".join(line + "\n" for line in lines))
    shell.stdin.flush()


def newest_command(driver):
    return driver.execute_script("const c = window.simfsView.changes; return c.length ? c[c.length - 1].command : null")


def main():
    simfs, view = (os.path.abspath(p) for p in sys.argv[1:3])
    work = tempfile.mkdtemp(prefix="simfs-view-follow-")
    driver = shell = None
    try:
        run_simfs(simfs, work, ["mkdir /docs", "touch /docs/old 2"])
        with serving(view, os.path.join(work, "file.sys")) as url:
            driver = browser(os.path.join(work, "chromium"))
            driver.get(url)
            loaded(driver)
            shell = subprocess.Popen([simfs], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, cwd=work,
                                     env=shell_env(), text=True)
            for line in ONE_AT_A_TIME:
                send(shell, [line])
                wait_for(driver, line, lambda d: newest_command(d) == line)
            send(shell, BURST)
            wait_for(driver, "the burst", lambda d: newest_command(d) == BURST[-1])
            live = driver.execute_script("return window.simfsView.live")
            loaded(driver, live)
            wait_for(driver, "the end of the last blink", lambda d: d.execute_script("return window.simfsView.flash === null"))
            followed = driver.execute_script("return window.simfsView.followed")
            if followed["whole"] or not followed["delta"]:
                fail(f"the page followed {followed['delta']} times by what changed, {followed['whole']} times whole")
            print(f"followed {followed['delta']} times by what changed")
            incremental = page_state(driver)

            driver.get(url)
            loaded(driver, live)
            fresh = page_state(driver)
            for part in fresh:
                if incremental[part] != fresh[part]:
                    a, b = json.dumps(incremental[part]), json.dumps(fresh[part])
                    at = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
                    fail(f"the {part} after following differ from a fresh load at character {at}: "
                         f"{a[max(0, at - 80):at + 80]!r} against {b[max(0, at - 80):at + 80]!r}")
        send(shell, ["exit"])
        shell.stdin.close()
        shell.wait(timeout=60)
        print("ok")
    finally:
        clean_up(driver, (shell,), work)


if __name__ == "__main__":
    main()
