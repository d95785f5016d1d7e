#!/usr/bin/python3
"""The simfs-view page as a learner uses it, in headless Chromium.

usage: view_history_test.py SIMFS SIMFS_VIEW AXE_MIN_JS

A script of commands runs in one simfs beside the view; then the page:
lists every command in its history, in order; shows an older change's
volume as a simfs run stopped at that command leaves it; steps through
"touch /docs/a 3" lighting what each step read and wrote as /api/steps says,
its trace tags drawn in a font that has their glyphs, and lists the first 400
steps of a longer command, then all on asking;
walks a path with ".." and a name longer than an entry holds as the shell
finds it; draws the anatomy of files at each edge of the address kinds (0,
10, 11, 522 and 523 blocks) with the counts they must have; is driven
through a whole session by the keyboard alone, with the focus always seen;
zooms its map to 8 px a block; cuts no label; and axe-core finds no
violation of accessibility in it.
"""

import os
import re
import shutil
import sys
import tempfile

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from browser_support import (api, browser, check_axe, fail, history_generations, loaded, run_simfs, screenshot, serving,
                             read_axe, sum_value, text_of, tree_paths, wait_for)

LONG = "a-name-that-is-longer-than-twenty-nine-bytes"
EDGES = [0, 10, 11, 522, 523]
SCRIPT = (["mkdir /docs/src", "touch /docs/a 3", "ln /docs/a /docs/src/b"] +
          [f"touch /e{n} {n}" for n in EDGES] +
          ["cd /docs", f"touch src/{LONG} 1", "ls", "touch /docs/a 1", "rm /e0", "mkdir /t/u", "touch /t/u/f 2",
           "rm -r /t"])


def commands_in_history(driver):
    """The commands of the history, oldest first."""
    items = driver.find_elements(By.CSS_SELECTOR, "#history li")
    return [li.find_element(By.CSS_SELECTOR, ".command").text for li in reversed(items)]


def generation_of(driver, command):
    for li in driver.find_elements(By.CSS_SELECTOR, "#history li"):
        if li.find_element(By.CSS_SELECTOR, ".command").text == command:
            return int(li.get_attribute("data-generation"))
    fail(f"no change of {command!r} in the history")


def choose_change(driver, generation):
    driver.find_element(By.CSS_SELECTOR, f'#history li[data-generation="{generation}"]').click()
    loaded(driver, generation)


def back_to_now(driver):
    """Back to the state now, drawn: the page shows the newest generation."""
    driver.find_element(By.ID, "back-to-live").click()
    loaded(driver, driver.execute_script("return window.simfsView.live"))


def check_history(driver):
    wait_for(driver, "every command of the script", lambda d: len(commands_in_history(d)) >= len(SCRIPT))
    shown = commands_in_history(driver)
    # The exit that ends the script touches nothing of the image: no change.
    if shown != SCRIPT:
        fail(f"the history shows {shown}, the script ran {SCRIPT}")
    sources = {li.find_element(By.CSS_SELECTOR, ".source").text for li in driver.find_elements(By.CSS_SELECTOR, "#history li")}
    if sources != {"shell"}:
        fail(f"the history's sources are {sources}")
    refused = driver.find_element(By.CSS_SELECTOR, f'#history li[data-generation="{generation_of(driver, "touch /docs/a 1")}"]')
    if "refused" not in refused.text:
        fail(f"the refused touch reads {refused.text!r}")


def check_older_change(driver, simfs, base, work):
    """The volume after "touch /e11 11" against a simfs run stopped there."""
    stop = SCRIPT.index("touch /e11 11")
    g = generation_of(driver, SCRIPT[stop])
    choose_change(driver, g)
    bar = text_of(driver, "timebar")
    if f"after change {g} of " not in bar or SCRIPT[stop] not in bar:
        fail(f"the time bar reads {bar!r}")
    again = os.path.join(work, "again")
    os.makedirs(again)
    shutil.copy(base, os.path.join(again, "file.sys"))
    out = run_simfs(simfs, again, SCRIPT[:stop + 1] + ["sum"])
    if text_of(driver, "blocks-free") != str(sum_value(out, "Available Block Num")) or \
            text_of(driver, "inodes-free") != str(sum_value(out, "Available INode Num")):
        fail(f"after change {g} the page shows {text_of(driver, 'blocks-free')} free blocks and "
             f"{text_of(driver, 'inodes-free')} free inodes; simfs says {out[-400:]}")
    expected = ["/", "/docs", "/docs/src", "/docs/src/b", "/docs/a", "/e0", "/e10", "/e11"]
    if tree_paths(driver) != expected:
        fail(f"after change {g} the tree shows {tree_paths(driver)}, not {expected}")
    screenshot(driver, "history-older-change")


def lit_now(driver):
    return driver.execute_script("const v = window.simfsView; return [Array.from(v.lit).sort((a, b) => a - b),"
                                 " Array.from(v.litInodes).sort((a, b) => a - b)]")


def check_steps(driver, url):
    g = generation_of(driver, "touch /docs/a 3")
    choose_change(driver, g)
    wait_for(driver, "the steps of touch /docs/a 3", lambda d: d.execute_script("return document.body.dataset.stepsOf") == str(g))
    doc = api(url, f"/api/steps?g={g}")
    if doc["command"] != "touch /docs/a 3" or len(doc["steps"]) < 10:
        fail(f"/api/steps?g={g} tells {doc['command']!r} in {len(doc['steps'])} steps")
    wrote_entry = any("slot" in w and w["after"][1] == "a" for s in doc["steps"] for w in s["writes"])
    if not wrote_entry:
        fail("no step of touch /docs/a 3 writes the entry 'a'")
    items = driver.find_elements(By.CSS_SELECTOR, "#step-list li[data-key]")
    if len(items) != len(doc["steps"]):
        fail(f"the page lists {len(items)} steps, /api/steps {len(doc['steps'])}")
    step_button = driver.find_element(By.ID, "step-next")
    for s in doc["steps"]:
        step_button.click()
        wait_for(driver, f"step {s['n']}", lambda d: d.execute_script("return document.body.dataset.step") == str(s["n"]))
        touched = s["reads"] + s["writes"] + s["saved"]
        blocks = sorted({x["block"] for x in touched if "block" in x})
        inodes = sorted({x["inode"] for x in touched if "inode" in x})
        if lit_now(driver) != [blocks, inodes]:
            fail(f"step {s['n']} ({s['text'].strip()}) lights {lit_now(driver)}, /api/steps says {[blocks, inodes]}")
        if s["n"] == 12:
            screenshot(driver, "history-steps")
    tags = [t.text for t in driver.find_elements(By.CSS_SELECTOR, "#step-list .tag")]
    if "[可用块申请]" not in tags:
        fail(f"the steps show the tags {sorted(set(tags))}")
    check_tag_glyphs(driver)
    check_before_after(driver, url, g)


# Each character of a tag drawn in the tag's own font on a canvas, against
# the box a font draws for a character it has no glyph for (a private-use
# one, which no font has): a character drawn as that box, or as nothing,
# has no glyph in any font the page reaches.
GLYPHLESS = """
const font = getComputedStyle(arguments[0]).font.replace(/\\d+(\\.\\d+)?px/, '40px');
const canvas = document.createElement('canvas');
canvas.width = canvas.height = 64;
const ctx = canvas.getContext('2d', { willReadFrequently: true });
const ink = (c) => { ctx.clearRect(0, 0, 64, 64); ctx.font = font; ctx.fillText(c, 4, 48);
                     return Array.from(ctx.getImageData(0, 0, 64, 64).data).join(); };
const box = ink('\\ue000'), blank = ink(' ');
return Array.from(arguments[0].textContent).filter((c) => c > '\\u2e80' && [box, blank].includes(ink(c)));"""


def check_tag_glyphs(driver):
    """The trace's tags in #steps are drawn in a font that has their
    glyphs: the browser says it drew them with a CJK font, and none of
    their characters comes out as the box of a missing glyph."""
    tag = driver.find_element(By.CSS_SELECTOR, "#step-list .tag")
    driver.execute_cdp_cmd("DOM.enable", {})
    driver.execute_cdp_cmd("CSS.enable", {})
    root = driver.execute_cdp_cmd("DOM.getDocument", {"depth": 0})["root"]["nodeId"]
    node = driver.execute_cdp_cmd("DOM.querySelector", {"nodeId": root, "selector": "#step-list .tag"})["nodeId"]
    fonts = [f["familyName"] for f in driver.execute_cdp_cmd("CSS.getPlatformFontsForNode", {"nodeId": node})["fonts"]]
    if not any("CJK" in f for f in fonts):
        fail(f"the tag {tag.text!r} is drawn with {fonts}, no CJK font (fonts-noto-cjk)")
    missing = driver.execute_script(GLYPHLESS, tag)
    if missing:
        fail(f"the characters {''.join(missing)!r} of the tag {tag.text!r} are drawn as boxes without glyphs")


def check_many_steps(driver, url):
    """A command of more steps than the list shows at first: the first 400
    come alone, with a button that fetches and lists all of them."""
    g = generation_of(driver, "touch /e523 523")
    choose_change(driver, g)
    wait_for(driver, "the steps of touch /e523 523", lambda d: d.execute_script("return document.body.dataset.stepsOf") == str(g))
    count = len(api(url, f"/api/steps?g={g}")["steps"])
    shown = len(driver.find_elements(By.CSS_SELECTOR, "#step-list li[data-key]"))
    more = driver.find_element(By.CSS_SELECTOR, "#step-list li.more button")
    if count <= 400 or shown != 400 or more.text != f"Show all {count} steps":
        fail(f"the {count} steps of touch /e523 523 are listed as {shown}, with {more.text!r}")
    more.click()
    wait_for(driver, f"all {count} steps", lambda d: len(d.find_elements(By.CSS_SELECTOR, "#step-list li[data-key]")) == count)


def check_before_after(driver, url, g):
    """The bytes of /docs's entry block before and after touch /docs/a 3,
    with exactly the bytes it changed marked."""
    doc = api(url, f"/api/diff?g={g}")
    entries = [b for b in doc["blocks"] if b["role"] == "directory entries"]
    if len(entries) != 1:
        fail(f"touch /docs/a 3 changes the entry blocks {doc['blocks']}")
    block, changed = entries[0]["block"], entries[0]["changed"]
    if not any(s["block"] == block and s["after"][1] == "a" for s in doc["slots"]):
        fail(f"/api/diff?g={g} writes no entry 'a' in block {block}: {doc['slots']}")
    button = wait_for(driver, "the entry block among the blocks changed", lambda d: [
        b for b in d.find_elements(By.CSS_SELECTOR, "#diff .diff-blocks button") if b.text.startswith(f"block {block} ")])
    button[0].click()
    wait_for(driver, "the bytes before and after", lambda d: d.find_elements(By.CSS_SELECTOR, "#diff-bytes .hex-after"))
    for side in ("before", "after"):
        marked = driver.find_elements(By.CSS_SELECTOR, f"#diff-bytes .hex-{side} mark")
        if len(marked) != 2 * changed:  # each byte marked in hex and in text
            fail(f"block {block} {side} change {g} marks {len(marked) // 2} bytes, /api/diff says {changed}")
    driver.execute_script("document.getElementById('diff-bytes').scrollIntoView()")
    screenshot(driver, "history-before-after")


def check_walk(driver, url, simfs, work):
    back_to_now(driver)
    typed = f"src/../src/{LONG}-and-more"
    path = driver.find_element(By.ID, "walk-path")
    path.clear()
    path.send_keys(typed)
    cwd = driver.find_element(By.ID, "walk-cwd")
    cwd.clear()
    cwd.send_keys("/docs")
    driver.find_element(By.CSS_SELECTOR, "#walk-form button").click()
    wait_for(driver, "the walk", lambda d: d.find_elements(By.CSS_SELECTOR, "#walk-result .walk-end"))
    stat = run_simfs(simfs, work, ["cd /docs", f"stat {typed}"])
    folded = re.search(r"File: (\S+)", stat).group(1)
    shown = driver.find_element(By.CSS_SELECTOR, "#walk-result code").text
    if shown != folded:
        fail(f"the walk folds {typed!r} to {shown!r}, the shell to {folded!r}")
    target = api(url, f"/api/path?p=/docs/src/{LONG}")["id"]
    end = driver.find_element(By.CSS_SELECTOR, "#walk-result .walk-end").text
    steps = driver.find_elements(By.CSS_SELECTOR, "#walk-steps li")
    if f"inode {target}" not in end or len(steps) != 3 or "stored as 'a-name-that-is-longer-than-tw'" not in steps[2].text:
        fail(f"the walk of {typed!r} ends {end!r} after {[s.text for s in steps]}")
    screenshot(driver, "history-walk")


def check_anatomy(driver):
    # /e0 is removed by the end of the script: its anatomy is seen in the past.
    choose_change(driver, generation_of(driver, "touch /e523 523"))
    check_anatomy_of(driver, 0)
    back_to_now(driver)
    for n in EDGES[1:]:
        check_anatomy_of(driver, n)
    screenshot(driver, "history-anatomy")
    # Choosing a node lights the blocks it names.
    driver.find_element(By.CSS_SELECTOR, '#anatomy [data-node="single"] > .node-button').click()
    lit = driver.execute_script("return window.simfsView.lit.size")
    if lit != 513:
        fail(f"the single-indirect node of /e523 lights {lit} blocks, not 513")


def check_anatomy_of(driver, n):
    """The anatomy of /e{n}, a file of n blocks, in the state on show."""
    driver.find_element(By.CSS_SELECTOR, f'#tree .node[data-path="/e{n}"]').click()
    wait_for(driver, f"the anatomy of /e{n}", lambda d: f"— /e{n}" in text_of(d, "detail") and d.find_elements(By.ID, "anatomy"))
    used = {node.get_attribute("data-node"): int(node.get_attribute("data-used"))
            for node in driver.find_elements(By.CSS_SELECTOR, "#anatomy [data-node]")}
    expected = {"direct": min(n, 10), "single": max(0, min(n - 10, 512)), "double": 1 if n > 522 else 0}
    if n > 522:
        expected["second-level"] = n - 522
    if used != expected:
        fail(f"the anatomy of /e{n} counts {used}, not {expected}")
    text = text_of(driver, "anatomy")
    if n >= 522 and not re.search(r"entries 0–511 → blocks \d+–\d+ \(512\)", text):
        fail(f"the anatomy of /e{n} folds no run of 512 entries: {text[-500:]!r}")
    if f"{n} blocks in the list" not in text:
        fail(f"the anatomy of /e{n} does not count its blocks: {text[:300]!r}")


def focus_seen(driver):
    """The element with the focus, and whether its focus can be seen."""
    return driver.execute_script(
        "const e = document.activeElement, s = getComputedStyle(e);"
        "return [e.id || e.tagName + '.' + e.className + '[' + (e.dataset.key || '') + ']',"
        " s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2];")


def press(driver, *keys):
    chain = ActionChains(driver)
    for k in keys:
        chain.send_keys(k)
    chain.perform()


def tab_to(driver, what, test, most=80):
    for _ in range(most):
        press(driver, Keys.TAB)
        name, seen = focus_seen(driver)
        if not seen:
            fail(f"the focus on {name} cannot be seen")
        if test(driver):
            return
    fail(f"Tab never reached {what}")


def in_element(element_id):
    return lambda d: d.execute_script(f"return document.getElementById('{element_id}').contains(document.activeElement)")


def check_keyboard(driver, url):
    """A whole session, the keyboard alone."""
    driver.get(url)
    loaded(driver)
    live = int(driver.execute_script("return window.simfsView.live"))
    tab_to(driver, "the help button", lambda d: d.switch_to.active_element.get_attribute("id") == "help-button")
    press(driver, Keys.ENTER)
    wait_for(driver, "the help", lambda d: not d.find_element(By.ID, "help").get_attribute("hidden"))
    press(driver, Keys.ESCAPE)
    wait_for(driver, "the help closed", lambda d: d.find_element(By.ID, "help").get_attribute("hidden") is not None)
    if driver.switch_to.active_element.get_attribute("id") != "help-button":
        fail("closing the help does not give the focus back")
    tab_to(driver, "the history", in_element("history"))
    press(driver, Keys.ARROW_DOWN)
    loaded(driver, live - 1)
    press(driver, Keys.ARROW_LEFT)
    loaded(driver, live - 2)
    if driver.find_element(By.ID, "timebar").get_attribute("hidden") is not None:
        fail("the time bar is not shown in the past")
    press(driver, Keys.ARROW_RIGHT)
    loaded(driver, live - 1)
    press(driver, Keys.ESCAPE)
    loaded(driver, live)
    if driver.find_element(By.ID, "timebar").get_attribute("hidden") is None:
        fail("Escape does not go back to now")
    tab_to(driver, "the tree", in_element("tree"))
    press(driver, Keys.ARROW_DOWN, Keys.ENTER)
    wait_for(driver, "an inode chosen in the tree", lambda d: "Inode 1 — /docs" in text_of(d, "detail"))
    tab_to(driver, "the zoom", lambda d: d.switch_to.active_element.get_attribute("id") == "zoom")
    press(driver, Keys.ARROW_DOWN)
    wait_for(driver, "the map zoomed", lambda d: d.execute_script(
        "return document.getElementById('block-map').getBoundingClientRect().width / 200") >= 8)
    tab_to(driver, "the block map", lambda d: d.switch_to.active_element.get_attribute("id") == "block-map")
    press(driver, Keys.ARROW_RIGHT, Keys.ARROW_RIGHT, Keys.ENTER)
    wait_for(driver, "block 2 chosen on the map", lambda d: text_of(d, "detail").startswith("Block 2"))
    screenshot(driver, "history-keyboard-map")
    tab_to(driver, "the steps", in_element("step-list"))
    press(driver, " ")
    wait_for(driver, "a step", lambda d: d.execute_script("return document.body.dataset.step") == "1")
    tab_to(driver, "the walk's path", lambda d: d.switch_to.active_element.get_attribute("id") == "walk-path")
    ActionChains(driver).key_down(Keys.CONTROL).send_keys("a").key_up(Keys.CONTROL).perform()
    press(driver, "/docs/src/b", Keys.ENTER)
    wait_for(driver, "the walk of /docs/src/b", lambda d: d.find_elements(By.CSS_SELECTOR, "#walk-result .walk-end"))
    if "The path names inode" not in text_of(driver, "walk-result"):
        fail(f"the walk by keyboard reads {text_of(driver, 'walk-result')!r}")
    Select(driver.find_element(By.ID, "zoom")).select_by_value("5")


def check_labels(driver):
    """No text is cut off: no element with text hides part of it."""
    cut = driver.execute_script("""
      const cut = [];
      for (const e of document.querySelectorAll('body *')) {
        if (!e.offsetParent || !e.textContent.trim() || e.children.length > 3) continue;
        const s = getComputedStyle(e);
        const hides = ['hidden', 'clip'].includes(s.overflowX) || s.textOverflow === 'ellipsis';
        if (hides && e.scrollWidth > e.clientWidth + 1) cut.push(e.id || e.className || e.tagName);
      }
      return cut;""")
    if cut:
        fail(f"labels cut off: {cut[:10]}")


def main():
    simfs, view, axe_path = (os.path.abspath(p) for p in sys.argv[1:4])
    axe = read_axe(axe_path)
    work = tempfile.mkdtemp(prefix="simfs-view-history-")
    driver = None
    try:
        run_simfs(simfs, work, ["mkdir /docs"])
        base = os.path.join(work, "base.sys")
        shutil.copy(os.path.join(work, "file.sys"), base)
        with serving(view, os.path.join(work, "file.sys")) as url:
            driver = browser(os.path.join(work, "chromium"))
            driver.set_script_timeout(60)
            # The view listens for the shell's stories once it has started.
            driver.get(url)
            loaded(driver)
            run_simfs(simfs, work, SCRIPT)
            check_history(driver)
            screenshot(driver, "history-live")
            check_labels(driver)
            check_axe(driver, axe, "live")
            check_older_change(driver, simfs, base, work)
            check_steps(driver, url)
            check_many_steps(driver, url)
            check_axe(driver, axe, "in the past, with a step shown")
            check_walk(driver, url, simfs, work)
            check_anatomy(driver)
            check_labels(driver)
            check_axe(driver, axe, "with an anatomy shown")
            check_keyboard(driver, url)
            driver.find_element(By.ID, "help-button").click()
            check_axe(driver, axe, "with the help open")
            screenshot(driver, "history-help")
        print("ok")
    finally:
        if driver:
            driver.quit()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
