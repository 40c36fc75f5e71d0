"""Runs every benchmark under bench/ (bench_*.py) against the built package, one after another.

Benchmarks print their figures and ratios; they never fail on time. A benchmark exits non-zero
only when it could not run at all.
"""
import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
failed = []
for script in sorted(here.glob("bench_*.py")):
    print(f"== {script.stem}", flush=True)
    if subprocess.run([sys.executable, str(script)], cwd=here.parent).returncode != 0:
        failed.append(script.stem)
if failed:
    sys.exit("benchmarks that could not run: " + ", ".join(failed))
