#!/usr/bin/python3
"""The simfs-view page in headless Chromium, driven by Selenium.

usage: view_page_test.py SIMFS SIMFS_VIEW

On a volume prepared by simfs: the counts and names the page shows equal what
"sum" and "ls" print; a click on a file lists its blocks in the order "stat"
gives them and lights them on the map; hovering a block and clicking a bitmap
bit tell what they are; then "touch" and "rm" in a running simfs on the same
image appear on the page. Last, the snapshot file shows
the same counts and names with no server at all.

Chromium is looked up on PATH (chromium, chromium-browser) or taken from
SIMFS_CHROMIUM; the driver is /usr/bin/chromedriver (SIMFS_CHROMEDRIVER).
"""

import os
import re
import subprocess
import sys
import tempfile
import time

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

from browser_support import (browser, clean_up, fail, history_shown, listed_names, run_simfs, screenshot, shell_env, sum_value,
                             text_of, tree_paths, wait_for)


def check_counts_and_names(driver, summary, root_names, docs_names, where):
    wait_for(driver, "the volume", lambda d: d.execute_script("return document.body.dataset.generation"))
    if text_of(driver, "blocks-free") != str(sum_value(summary, "Available Block Num")):
        fail(f"{where}: free blocks {text_of(driver, 'blocks-free')}, sum says {summary}")
    if text_of(driver, "inodes-free") != str(sum_value(summary, "Available INode Num")):
        fail(f"{where}: free inodes {text_of(driver, 'inodes-free')}")
    paths = tree_paths(driver)
    shown_root = [p[1:] for p in paths if p.count("/") == 1 and p != "/"]
    shown_docs = [p[len("/docs/"):] for p in paths if p.startswith("/docs/") and p.count("/") == 2]
    if shown_root != [n for n in root_names if n not in (".", "..")]:
        fail(f"{where}: the tree shows {shown_root} in /, ls prints {root_names}")
    if shown_docs != [n for n in docs_names if n not in (".", "..")]:
        fail(f"{where}: the tree shows {shown_docs} in /docs, ls prints {docs_names}")


def canvas_alpha(driver, block):
    """Alpha of the top-left pixel of a block's cell: lit cells are opaque, the others dimmed."""
    return driver.execute_script(
        "const g = {cols: 200, cell: 5}; const b = arguments[0];"
        "const ctx = document.getElementById('block-map').getContext('2d');"
        "return ctx.getImageData((b % g.cols) * g.cell + 2, Math.floor(b / g.cols) * g.cell + 2, 1, 1).data[3];", block)


def point_at(driver, canvas_id, n, cols, cell):
    """Moves the mouse to the middle of cell n of a grid canvas and returns the canvas."""
    canvas = driver.find_element(By.ID, canvas_id)
    x = (n % cols) * cell + cell // 2 - canvas.size["width"] // 2
    y = (n // cols) * cell + cell // 2 - canvas.size["height"] // 2
    ActionChains(driver).move_to_element_with_offset(canvas, x, y).perform()
    return canvas


def check_hover_and_bits(driver, big_first_block):
    """Hovering a block tells its owner and index; a click on a bitmap bit
    tells which block it stands for."""
    point_at(driver, "block-map", big_first_block, 200, 5)
    tip = wait_for(driver, "a block's hover", lambda d: d.find_element(By.ID, "hover").text)
    expected = f"block {big_first_block} at byte {528384 + 1024 * big_first_block}"
    if expected not in tip or "/big" not in tip or "index 0 in its block list" not in tip:
        fail(f"hovering block {big_first_block} shows {tip!r}")
    ActionChains(driver).click().perform()
    point_at(driver, "block-bits", big_first_block, 512, 2)
    ActionChains(driver).click().perform()
    detail = wait_for(driver, "a bit's detail", lambda d: "bitmap, bit" in text_of(d, "detail") and text_of(d, "detail"))
    byte = 1024 + big_first_block // 8
    if f"byte {byte} of the image" not in detail or f"It stands for block {big_first_block}" not in detail:
        fail(f"the detail of bit {big_first_block} reads {detail!r}")


def main():
    simfs, view = (os.path.abspath(p) for p in sys.argv[1:3])
    work = tempfile.mkdtemp(prefix="simfs-view-browser-")
    server = shell = driver = None
    try:
        run_simfs(simfs, work, ["mkdir docs", "touch docs/a 3", "ln docs/a b", "touch big 600", "mkdir docs/sub",
                                "touch docs/sub/n 1"])
        out = run_simfs(simfs, work, ["sum"])
        root_names = listed_names(run_simfs(simfs, work, ["ls"]))
        docs_names = listed_names(run_simfs(simfs, work, ["cd docs", "ls"]))
        stat = run_simfs(simfs, work, ["stat /big"])
        direct = [int(x) for x in re.search(r"Direct Addr:\s+([-\d ]+)", stat).group(1).split()]

        image = os.path.join(work, "file.sys")
        server = subprocess.Popen([view, image, "--port", "0"], stdout=subprocess.PIPE, text=True)
        line = server.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            fail(f"simfs-view printed {line!r}")
        url = match.group(0)

        driver = browser(os.path.join(work, "chromium"))
        driver.get(url)
        check_counts_and_names(driver, out, root_names, docs_names, "live page")
        screenshot(driver, "page-live")

        # A click on /big: its blocks listed in list order, the first ten as stat's direct addresses.
        driver.find_element(By.CSS_SELECTOR, '#tree .node[data-path="/big"]').click()
        wait_for(driver, "the blocks of /big", lambda d: len(d.find_elements(By.CSS_SELECTOR, "#detail-blocks .chip")) == 600)
        listed = [int(c.get_attribute("data-block")) for c in driver.find_elements(By.CSS_SELECTOR, "#detail-blocks .chip")]
        if listed[:10] != [b for b in direct if b >= 0] or listed != list(range(listed[0], listed[0] + 600)):
            fail(f"the detail lists {listed[:12]}..., stat gives direct addresses {direct}")
        address = [int(c.get_attribute("data-block")) for c in driver.find_elements(By.CSS_SELECTOR, "#detail-address .chip")]
        if address != [listed[-1] + 1, listed[-1] + 2, listed[-1] + 3]:
            fail(f"address blocks {address}")
        lit = set(driver.execute_script("return Array.from(window.simfsView.lit)"))
        if lit != set(listed) | set(address):
            fail("the lit blocks are not the blocks of /big")
        if canvas_alpha(driver, listed[0]) != 255 or canvas_alpha(driver, 0) == 255:
            fail(f"the map does not light /big's blocks above the others: alpha {canvas_alpha(driver, listed[0])} and {canvas_alpha(driver, 0)}")
        check_hover_and_bits(driver, listed[0])

        # The page follows a running shell.
        shell = subprocess.Popen([simfs], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, cwd=work, env=shell_env(),
                                 text=True)
        free_before = int(text_of(driver, "blocks-free"))
        start = time.monotonic()
        shell.stdin.write("touch /new 2\n")
        shell.stdin.flush()
        wait_for(driver, "the touch", lambda d: any("taken as the file /new" in c for c in history_shown(d))
                 and "/new" in tree_paths(d))
        print(f"touch shown after {time.monotonic() - start:.2f} s; " + driver.execute_script(
            "return window.simfsView.changes.map(c => (c.shown_ms - c.time_ms) + ' ms').join(', ')"))
        if int(text_of(driver, "blocks-free")) != free_before - 2:
            fail(f"free blocks {text_of(driver, 'blocks-free')} after touch /new 2, were {free_before}")
        start = time.monotonic()
        shell.stdin.write("rm /new\n")
        shell.stdin.flush()
        wait_for(driver, "the rm", lambda d: any("(it was the file /new)" in c for c in history_shown(d))
                 and "/new" not in tree_paths(d))
        print(f"rm shown after {time.monotonic() - start:.2f} s")
        shell.stdin.write("exit\n")
        shell.stdin.close()
        shell.wait(timeout=60)

        # The snapshot: the same page, data inlined, opened as a file.
        snapshot = os.path.join(work, "snapshot.html")
        subprocess.run([view, "--snapshot", snapshot, image], check=True, stdout=subprocess.DEVNULL, timeout=60)
        server.terminate()
        server.wait(timeout=30)
        server = None
        driver.get("file://" + snapshot)
        check_counts_and_names(driver, out, root_names, docs_names, "snapshot")
        if text_of(driver, "status") != "snapshot":
            fail(f"the snapshot's status reads {text_of(driver, 'status')!r}")
        # Its help holds the glossary of the trace's tags.
        driver.find_element(By.ID, "help-button").click()
        tags = [row.find_element(By.TAG_NAME, "td").text for row in driver.find_elements(By.CSS_SELECTOR, "#glossary tbody tr")]
        if len(tags) != 24 or tags[0] != "[初始化根目录]" or "[硬链接]" not in tags:
            fail(f"the help's glossary shows {tags}")
        print("ok")
    finally:
        clean_up(driver, (server, shell), work)


if __name__ == "__main__":
    main()
