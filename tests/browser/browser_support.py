"""What the browser tests of simfs-view share: simfs runs, a view on a free
port, headless Chromium driven by Selenium, and waiting for the page.

Chromium is looked up on PATH (chromium, chromium-browser) or taken from
SIMFS_CHROMIUM; the driver is /usr/bin/chromedriver (SIMFS_CHROMEDRIVER).
With SIMFS_SCREENSHOTS set to a folder, the tests leave their screenshots there.
"""

import contextlib
import os
import re
import shutil
import subprocess
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

# How long the page may take to show something before the test gives up.
# The page's own speed is measured by `make bench`, not here.
PATIENCE = 30

ANSI = re.compile(r"\x1b\[[0-9;]*m")


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def shell_env():
    return {k: v for k, v in os.environ.items() if k != "TERM"}


def run_simfs(simfs, folder, lines):
    """Runs simfs in folder on the lines (then exit); returns its output."""
    done = subprocess.run([simfs], input="".join(line + "\n" for line in lines + ["exit"]), cwd=folder,
                          env=shell_env(), capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        fail(f"simfs exited with {done.returncode}")
    return ANSI.sub("", done.stdout)


ENTRY = re.compile(r"(?: dir |file |unkn )\s*\d+  \s*\S+  \d{4}-\d\d-\d\d \d\d:\d\d:\d\d "
                   r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  (.*)$", re.M)


def listed_names(text):
    """The names that one ls printed, in its order."""
    return ENTRY.findall(text)


def sum_value(text, label):
    return int(re.search(label + r":\s+(-?\d+)", text).group(1))


@contextlib.contextmanager
def serving(view, image):
    """simfs-view on image for the time of a with block; gives its address."""
    server = subprocess.Popen([view, image, "--port", "0"], stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            fail(f"simfs-view printed {line!r}")
        yield match.group(0)
    finally:
        if server.poll() is None:
            server.terminate()
            server.wait(timeout=30)


def clean_up(driver, children, work):
    """The end of every test, passed or failed: the browser closed, the
    programs it started that still run killed, its folder removed."""
    if driver:
        driver.quit()
    for child in children:
        if child and child.poll() is None:
            child.kill()
            child.wait()
    shutil.rmtree(work, ignore_errors=True)


def browser(user_dir):
    options = Options()
    chromium = os.environ.get("SIMFS_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        fail("no chromium on PATH (set SIMFS_CHROMIUM)")
    options.binary_location = chromium
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage", "--window-size=1920,1080",
                 f"--user-data-dir={user_dir}"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    service = Service(os.environ.get("SIMFS_CHROMEDRIVER", "/usr/bin/chromedriver"))
    return webdriver.Chrome(service=service, options=options)


def wait_for(driver, what, condition, patience=PATIENCE):
    try:
        return WebDriverWait(driver, patience, poll_frequency=0.05).until(lambda d: condition(d))
    except Exception:
        fail(f"the page never showed {what}; history shown: {history_shown(driver)!r}")


def history_shown(driver):
    return [li.text for li in driver.find_elements(By.CSS_SELECTOR, "#history li")]


def history_generations(driver):
    return [int(li.get_attribute("data-generation")) for li in driver.find_elements(By.CSS_SELECTOR, "#history li")]


def tree_paths(driver):
    return [row.get_attribute("data-path") for row in driver.find_elements(By.CSS_SELECTOR, "#tree .node")]


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def loaded(driver, generation=None):
    """Waits until the page shows a state (of this generation, when given)."""
    want = str(generation) if generation is not None else None
    wait_for(driver, f"generation {generation}", lambda d: (d.execute_script("return document.body.dataset.generation")
                                                           or None) if want is None else
             d.execute_script("return document.body.dataset.generation") == want)


def screenshot(driver, name):
    folder = os.environ.get("SIMFS_SCREENSHOTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        driver.save_screenshot(os.path.join(folder, name + ".png"))


def api(url, path):
    """A document of the view's API, fetched by the test itself."""
    import json
    import urllib.request
    with urllib.request.urlopen(url.rstrip("/") + path, timeout=PATIENCE) as answer:
        return json.loads(answer.read())


def wait_until(what, condition, patience=PATIENCE):
    until = time.monotonic() + patience
    while time.monotonic() < until:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    fail(f"never: {what}")


def read_axe(axe_path):
    """The accessibility engine's script, which tools/ensure-axe.sh installs."""
    if not os.path.exists(axe_path):
        fail(f"no {axe_path}: run tools/ensure-axe.sh BUILD_DIR (make test does)")
    with open(axe_path) as f:
        return f.read()


def check_axe(driver, axe, where):
    driver.execute_script(axe)
    result = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "axe.run(document, {resultTypes: ['violations']}).then((r) => done(r.violations.map((v) =>"
        " v.id + ': ' + v.help + ' (' + v.nodes.map((n) => n.target.join(' ')).slice(0, 4).join(', ') + ')')),"
        " (e) => done(['axe failed: ' + e]));")
    if result:
        fail(f"axe-core finds, {where}: " + "; ".join(result))
