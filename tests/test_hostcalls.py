"""quillmarsh.hostcalls as every platform sees it, and its calls off Windows.

The Windows calls themselves are tested under Wine by tests/windows (see the README).
"""

import sys

import pytest

from quillmarsh import hostcalls

off_windows = pytest.mark.skipif(sys.platform == "win32", reason="the calls are bound on Windows")
on_windows = pytest.mark.skipif(sys.platform != "win32", reason="the calls are bound on Windows only")

DOCS = {
    "signer_organization": (
        "The organisation (O=) of whoever signed the file, if Windows finds its Authenticode "
        "signature valid and\n    trusted; otherwise None. handle: an open handle to check through, "
        "so the file can't change underneath."
    ),
    "open_locked": (
        "Open a file so nobody can change, replace or delete it until close_handle(); others may "
        "still read it (the\n    installer does)."
    ),
    "close_handle": None,
    "system_program": (
        "The full path of one of Windows' own programs (msiexec.exe, cmd.exe), never one found on PATH."
    ),
    "run_as_admin": (
        "Run one of Windows' programs as administrator; Windows asks the customer first. Returns its "
        "exit code.\n    Raises Cancelled if the customer says no, TimeoutError if it runs too long."
    ),
}


def test_module_text_gives_the_reason_after_its_first_sentence():
    first = "Windows calls the driver install needs, made directly instead of through PowerShell."
    doc = hostcalls.__doc__
    assert doc.startswith(first)
    reason = doc[len(first):]
    assert "antivirus" in reason and "WinVerifyTrust" in reason and '"runas"' in reason


@pytest.mark.parametrize("name", sorted(DOCS))
def test_function_texts(name):
    assert getattr(hostcalls, name).__doc__ == DOCS[name]


def test_cancelled_and_its_code():
    assert hostcalls.ERROR_CANCELLED == 1223 and type(hostcalls.ERROR_CANCELLED) is int
    cancelled = hostcalls.Cancelled
    assert cancelled.__bases__ == (Exception,)
    assert cancelled.__doc__ is None
    assert set(vars(cancelled)) <= {"__module__", "__doc__", "__weakref__", "__dict__"}
    assert cancelled.__module__ == "quillmarsh.hostcalls"
    assert cancelled().args == ()


@off_windows
def test_no_library_bindings_off_windows():
    assert not {"_kernel", "_shell", "_wintrust", "_crypt"} & set(vars(hostcalls))


class Untouchable:
    """An argument that records any attempt to read it as a path, text or number."""

    def __init__(self, touched):
        self.touched = touched

    def _touch(self, how):
        self.touched.append(how)
        raise AssertionError(f"argument used through {how}")

    def __str__(self):
        return self._touch("__str__")

    def __fspath__(self):
        return self._touch("__fspath__")

    def __index__(self):
        return self._touch("__index__")

    def __float__(self):
        return self._touch("__float__")


CALLS = [
    ("_setup_signatures", 0, {}, "_wintrust"),
    ("signer_organization", 1, {}, "_wintrust"),
    ("signer_organization", 2, {}, "_wintrust"),
    ("signer_organization", 0, {"path": 0, "handle": 0}, "_wintrust"),
    ("open_locked", 1, {}, "_kernel"),
    ("open_locked", 0, {"path": 0}, "_kernel"),
    ("close_handle", 1, {}, "_kernel"),
    ("system_program", 1, {}, "_kernel"),
    ("run_as_admin", 3, {}, "_shell"),
    ("run_as_admin", 0, {"program": 0, "parameters": 0, "timeout": 0}, "_shell"),
]


@off_windows
@pytest.mark.parametrize("name, positional, keywords, missing", CALLS)
def test_calls_raise_the_missing_library_before_looking_at_anything(name, positional, keywords, missing):
    touched = []
    args = [Untouchable(touched) for _ in range(positional)]
    kwargs = {key: Untouchable(touched) for key in keywords}
    with pytest.raises(NameError) as raised:
        getattr(hostcalls, name)(*args, **kwargs)
    assert str(raised.value) == f"name '{missing}' is not defined"
    assert raised.value.name == missing
    assert touched == []


@pytest.mark.parametrize(
    "name, args",
    [
        ("signer_organization", ()),
        ("open_locked", ()),
        ("close_handle", ()),
        ("system_program", ()),
        ("run_as_admin", ("program", "parameters")),
        ("signer_organization", ("path", None, "extra")),
    ],
)
def test_wrong_argument_counts_are_type_errors(name, args):
    with pytest.raises(TypeError):
        getattr(hostcalls, name)(*args)


@on_windows
def test_a_lone_surrogate_reaches_windows_as_it_stands(tmp_path):
    # Windows file names may hold one; the interpreter's own calls pass it on, and so do these.
    name = tmp_path / "setup\udc80.msi"
    name.write_bytes(b"installer")
    handle = hostcalls.open_locked(name)
    hostcalls.close_handle(handle)
    assert hostcalls.signer_organization(name) is None
    assert hostcalls.system_program("x\udc80.exe").endswith("\\x\udc80.exe")


@on_windows
@pytest.mark.parametrize(
    "call",
    [
        hostcalls.open_locked,
        hostcalls.signer_organization,
        hostcalls.system_program,
        lambda text: hostcalls.run_as_admin(text, "", 1),
        lambda text: hostcalls.run_as_admin(r"C:\no-such-program.exe", text, 1),
    ],
)
def test_a_nul_inside_a_text_is_a_value_error(call):
    with pytest.raises(ValueError):
        call("setup\0.exe")
