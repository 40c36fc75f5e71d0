"""A snippet run in a child interpreter under a memory cap and a time limit, so that a crash, a
runaway allocation or a hang fails one test instead of taking the whole run down."""
import json
import os
import subprocess
import sys

import pytest

MEMORY_CAP = 1 << 30

# The child's last line of output: what the snippet left in `result`, or the exception it raised
# as [type name, message].
_WRAPPER = """
import json, resource, sys
if {limit_address_space}:
    resource.setrlimit(resource.RLIMIT_AS, ({cap}, {cap}))
try:
    result = None
    exec(compile(sys.argv[1], "<capped>", "exec"))
except Exception as e:
    result = [type(e).__name__, str(e)]
print(json.dumps(result))
"""


def child_environment():
    """The environment of a child interpreter (run with -P) that imports the package the run is
    testing: the sanitizer build's copy first when there is one, since this interpreter's own
    sys.path may have the working folder's tree (without those modules) in front of it."""
    package = os.environ.get("QM_PACKAGE")
    return {**os.environ, "PYTHONPATH": os.pathsep.join(([package] if package else []) + sys.path)}


def run_capped(code, *, memory=MEMORY_CAP, timeout=45):
    """Runs `code` in a child interpreter that sees the package as this one does, and returns
    the `result` it set (or [type name, message] of what it raised). The sanitizer runtime
    reserves more address space than any cap, so under it the cap is its own RSS limit."""
    env = child_environment()
    sanitized = "libasan" in env.get("LD_PRELOAD", "")
    if sanitized:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + f":hard_rss_limit_mb={2 * memory >> 20}"
    wrapper = _WRAPPER.format(limit_address_space=not sanitized, cap=memory)
    try:
        done = subprocess.run([sys.executable, "-P", "-c", wrapper, code], capture_output=True, text=True,
                              env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child ran past {timeout} s")
    if done.returncode != 0:
        pytest.fail(f"the child ended with {done.returncode}: {done.stderr[-2000:]}")
    return json.loads(done.stdout.splitlines()[-1])
