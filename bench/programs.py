"""The benchmark's own C programs (bench/Makefile), built into BUILD_DIR/bench."""

import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def build(build_dir):
    """Builds what is out of date; returns the folder that holds the programs."""
    out = os.path.join(os.path.abspath(build_dir), "bench")
    subprocess.run(["make", "-s", "-C", HERE, "OUT=" + out], check=True)
    return out
