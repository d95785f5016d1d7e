#!/usr/bin/python3
"""simfs-view --shell and the Lab panel in headless Chromium, driven by Selenium.

usage: view_shell_lab_test.py SIMFS SIMFS_VIEW AXE_MIN_JS

The terminal's routes refuse a request without the token, with another
token, or from another site's page (403). In the page opened at the address
simfs-view printed, `mkdir /x` typed into the terminal runs in the shell and
appears in the page's history and tree, even when typed before the view
has first looked at the image the shell made; a line edited with the arrow keys
runs as edited, and clear empties the screen. The Lab's exercise judges answers
typed in (the right commands, and one wrong one with what differs); its crash
lab of `touch /a 3` lists the writes, and a crash point chosen with the
keyboard shows the damaged image with simfs-check's findings beside the
restored one. axe-core finds nothing wrong with the page, the terminal and
the Lab open in it. Last, stopping the server ends the shell as exit does:
the image holds what was typed. Screenshots go to $SIMFS_SCREENSHOTS when set.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_support import (PATIENCE, browser, check_axe, clean_up, fail, listed_names, read_axe, run_simfs,  # noqa: E402
                             screenshot, wait_for)


# Read in one script, so that a list drawn anew meanwhile is never half read.
def tree_paths(driver):
    return driver.execute_script("return Array.from(document.querySelectorAll('#tree [data-path]'), (n) => n.dataset.path)")


def history_shown(driver):
    return driver.execute_script("return Array.from(document.querySelectorAll('#history li'), (n) => n.textContent)")


def status_of(url, method="GET", headers=None, body=None):
    request = urllib.request.Request(url, method=method, headers=headers or {}, data=body)
    try:
        with urllib.request.urlopen(request, timeout=30) as res:
            return res.status, res.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def check_token_refusals(base, token):
    for method, route in [("POST", "/api/terminal/start"), ("GET", "/api/terminal/output?since=0"),
                          ("POST", "/api/terminal/input"), ("POST", "/api/terminal/resize?cols=80&rows=24")]:
        body = b"" if method == "POST" else None
        for headers in [{}, {"X-Simfs-Token": "0" * len(token)}, {"X-Simfs-Token": token[:-1]},
                        {"X-Simfs-Token": token, "Origin": "http://evil.example"}]:
            status, answer = status_of(base + route, method, headers, body)
            if status != 403 or b"token" not in answer:
                fail(f"{method} {route} with {headers} answers {status} {answer!r}, not 403")
    status, _ = status_of(base + "/api/terminal/output?since=0", headers={"X-Simfs-Token": token})
    if status != 200:
        fail(f"the output with the token answers {status}")


def until(driver, what, condition):
    """wait_for, telling the terminal's screen when the page never shows it."""
    try:
        WebDriverWait(driver, PATIENCE, poll_frequency=0.05).until(condition)
    except Exception:
        fail(f"the page never showed {what}; the terminal reads {screen_text(driver)!r}")


def screen_text(driver):
    return driver.execute_script("return window.simfsTerminal ? window.simfsTerminal.screenText() : ''")


def commands_shown(driver):
    return driver.execute_script("return Array.from(document.querySelectorAll('#history li .command'), (n) => n.textContent)")


def check_terminal(driver):
    until(driver, "the shell's prompt", lambda d: "/ >" in screen_text(d))
    # Typed at once, before the view has looked at the image the shell made:
    # the command is still a change of its own, with its line.
    driver.find_element(By.CSS_SELECTOR, "#terminal .xterm-helper-textarea").send_keys("mkdir /x" + Keys.ENTER)
    until(driver, "mkdir /x in the page", lambda d: "/x" in tree_paths(d) and "mkdir /x" in commands_shown(d))
    # readline at work: "mkdir /z" edited into "mkdir yzw" (the / deleted) before it runs.
    driver.find_element(By.CSS_SELECTOR, "#terminal .xterm-helper-textarea").send_keys(
        "mkdir /z" + Keys.LEFT + Keys.BACKSPACE + "y" + Keys.END + "w" + Keys.ENTER)
    until(driver, "the edited line's mkdir yzw", lambda d: "/yzw" in tree_paths(d))
    # clear empties the screen, as at a terminal.
    driver.find_element(By.CSS_SELECTOR, "#terminal .xterm-helper-textarea").send_keys("clear" + Keys.ENTER)
    until(driver, "the screen cleared", lambda d: "mkdir /x" not in screen_text(d).split("clear")[-1]
          and screen_text(d).strip().endswith("/ >") and "simulated inode file system" not in screen_text(d))
    # Tab goes to the shell; Shift+Tab leaves the terminal.
    ActionChains(driver).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).perform()
    if driver.execute_script("return document.getElementById('terminal').contains(document.activeElement)"):
        fail("Shift+Tab does not leave the terminal")
    screenshot(driver, "shell")


def check_exercise(driver, base):
    driver.find_element(By.CSS_SELECTOR, "#lab-details > summary").click()
    seed = driver.find_element(By.ID, "lab-seed")
    seed.clear()
    seed.send_keys("7")
    ops = driver.find_element(By.ID, "lab-ops")
    ops.clear()
    ops.send_keys("3")
    driver.find_element(By.CSS_SELECTOR, "#lab-exercise-form button[type=submit]").click()
    wait_for(driver, "the exercise", lambda d: len(d.find_elements(By.CSS_SELECTOR, "#lab-questions .lab-answer")) == 3)
    _, body = status_of(base + "/api/lab/exercise?kind=what-happened&seed=7&ops=3&answers=1")
    commands = json.loads(body)["commands"]
    fields = driver.find_elements(By.CSS_SELECTOR, "#lab-questions .lab-answer")
    for field, command in zip(fields, commands[:2] + ["mkdir /not-it"]):
        field.send_keys(command)
    driver.find_element(By.ID, "lab-check").click()
    wait_for(driver, "the verdicts", lambda d: "2 of 3 right" in d.find_element(By.ID, "lab-score").text)
    verdicts = [v.text for v in driver.find_elements(By.CSS_SELECTOR, "#lab-questions .lab-verdict")]
    if verdicts[:2] != ["right", "right"] or not verdicts[2].startswith("wrong: "):
        fail(f"the verdicts read {verdicts}")
    screenshot(driver, "lab-exercise")


def check_crash_lab(driver):
    driver.find_element(By.CSS_SELECTOR, "#lab-crash-form button[type=submit]").click()
    wait_for(driver, "the crash run", lambda d: len(d.find_elements(By.CSS_SELECTOR, "#lab-points li")) > 3)
    writes = driver.find_elements(By.CSS_SELECTOR, "#lab-writes li[data-n]")
    if not writes[0].text.startswith("inode bitmap: inode 1 taken"):
        fail(f"the first write reads {writes[0].text!r}")
    first = driver.find_element(By.CSS_SELECTOR, "#lab-points li")
    first.click()
    first.send_keys(Keys.ARROW_DOWN)
    wait_for(driver, "the second point", lambda d: d.execute_script("return window.simfsLab.point") == 1
             and "after write 2" in d.find_element(By.ID, "lab-point").text)
    point = driver.find_element(By.ID, "lab-point").text
    if "simfs-check finds:" not in point or "It is the state before the command." not in point:
        fail(f"the crash point reads {point!r}")
    if driver.switch_to.active_element.get_attribute("data-key") != "1":
        fail("the focus did not follow the arrow key to the second point")
    if len(driver.find_elements(By.CSS_SELECTOR, "#lab-point canvas")) != 4:
        fail("the crash point draws no maps of both images")
    screenshot(driver, "lab-crash")


def main():
    simfs, view, axe_path = (os.path.abspath(p) for p in sys.argv[1:4])
    axe = read_axe(axe_path)
    work = tempfile.mkdtemp(prefix="simfs-view-shell-")
    server = driver = None
    try:
        image = os.path.join(work, "file.sys")
        server = subprocess.Popen([view, "--shell", image, "--port", "0"], stdout=subprocess.PIPE, text=True)
        line = server.stdout.readline()
        match = re.search(r"(http://127\.0\.0\.1:\d+)/\?token=([0-9a-f]{32}) ", line)
        if not match:
            fail(f"simfs-view printed {line!r}")
        base, token = match.group(1), match.group(2)
        check_token_refusals(base, token)

        driver = browser(os.path.join(work, "chromium"))
        # Without the token the page is the read-only view.
        driver.get(base + "/")
        wait_for(driver, "the view", lambda d: d.execute_script("return document.body.dataset.generation"))
        if driver.find_element(By.ID, "terminal-panel").is_displayed():
            fail("the page without the token shows the terminal")

        driver.get(f"{base}/?token={token}")
        check_terminal(driver)
        check_exercise(driver, base)
        check_crash_lab(driver)
        driver.set_script_timeout(60)
        check_axe(driver, axe, "with the terminal and the Lab open")

        # Stopping the server hangs up on the shell, which saves the volume.
        started = time.monotonic()
        server.send_signal(2)
        if server.wait(timeout=60) != 0:
            fail(f"simfs-view exited with {server.returncode}")
        print(f"server and shell stopped in {time.monotonic() - started:.2f} s")
        server = None
        names = listed_names(run_simfs(simfs, work, ["ls /"]))
        if names != [".", "..", "x", "yzw"]:
            fail(f"the image after the stop lists {names}")
        print("ok")
    finally:
        clean_up(driver, (server,), work)


if __name__ == "__main__":
    main()
