"""The TLS switch: the stream it returns, the handshake it runs with the phone, the time-outs,
signals and threads around it, that no file ever holds the host's certificate or key, and the
helpers for the interpreter's own ssl contexts."""

import base64
import errno
import os
import select
import signal
import socket
import ssl
import tempfile
import threading
import time

import pytest
from cryptography.hazmat.primitives import serialization

import quillmarsh.ios
from quillmarsh.ios import lockdown, portbridge
from tests.phone.pki import pki

recv_exact = quillmarsh.ios.recv_exact


def echo(stream):
    while data := stream.recv(65536):
        stream.sendall(data)


@pytest.fixture
def session(phone):
    """A Lockdown in a TLS session, with a TLS service "echo" and a way to add services."""
    phone.lockdown.register_service("echo", echo, tls=True)
    [device] = portbridge.list_devices()
    ld = lockdown.Lockdown(device, phone.pairing)
    ld.start_session()
    yield ld
    ld.close()


def service(phone, session, handler, tls=True):
    name = f"svc-{len(phone.lockdown.requests)}"
    phone.lockdown.register_service(name, handler, tls=tls)
    return session.start_service(name)


# -- the stream ------------------------------------------------------------------------------------

def test_stream_is_used_like_the_socket(session):
    stream = session.start_service("echo")
    with stream as s:
        assert s is stream
        for data in (b"hello", bytearray(b"hello"), memoryview(b"xxhelloxx")[2:7]):
            s.sendall(data)
            assert recv_exact(s, 5) == b"hello"
        s.sendall(b"abcdef")
        assert s.recv(2) == b"ab"
        assert recv_exact(s, 4) == b"cdef"
        assert s.recv(0) == b""
        with pytest.raises(ValueError):
            s.recv(-1)
        assert s.fileno() >= 0
    assert stream.fileno() == -1
    stream.close()
    for op in (lambda: stream.recv(1), lambda: stream.sendall(b"x")):
        with pytest.raises(OSError):
            op()


def test_stream_owns_the_socket_and_mirrors_its_time_out(session):
    plain = session.sock
    session.sock = None  # keep close() of the session away from it
    session.session_id = None
    assert type(plain).__name__ == "_TlsStream"
    wrapped_fd = plain.fileno()
    assert plain.gettimeout() == 30.0
    plain.settimeout(2.5)
    assert plain.gettimeout() == 2.5
    # The wrapped socket itself takes the setting: a time-out makes its descriptor non-blocking.
    assert os.get_blocking(wrapped_fd) is False
    plain.settimeout(None)
    assert plain.gettimeout() is None and os.get_blocking(wrapped_fd) is True
    plain.close()
    with pytest.raises(OSError):
        os.fstat(wrapped_fd)


@pytest.mark.parametrize("farewell", ["close_notify", "plain_close"])
def test_end_of_stream_reads_empty(phone, session, farewell):
    def say_bye(stream):
        stream.sendall(b"bye")
        if farewell == "close_notify":
            stream.unwrap().close()
        else:
            stream.close()

    with service(phone, session, say_bye) as s:
        assert recv_exact(s, 3) == b"bye"
        assert s.recv(10) == b""
        assert s.recv(10) == b""
        with pytest.raises(ConnectionError):
            recv_exact(s, 1)


def test_a_value_split_over_many_records(phone, session):
    data = os.urandom(3 * 1024 * 1024 + 17)

    def trickle(stream):
        for i in range(0, len(data), 7001):
            stream.sendall(data[i:i + 7001])
        stream.recv(1)

    with service(phone, session, trickle) as s:
        assert recv_exact(s, 10) == data[:10]
        assert recv_exact(s, len(data) - 10) == data[10:]
        s.sendall(b".")


# -- waiting: time-outs, threads, signals -------------------------------------------------------------

def silent(stream):
    while stream.recv(1 << 16):
        pass


def test_read_honours_the_time_out(phone, session):
    with service(phone, session, lambda s: s.recv(1)) as s:
        s.settimeout(0.3)
        start = time.monotonic()
        with pytest.raises(TimeoutError, match="timed out"):
            s.recv(1)
        assert time.monotonic() - start < 3
        s.sendall(b".")


def test_write_honours_the_time_out(phone, session):
    release = threading.Event()
    with service(phone, session, lambda s: release.wait(10)) as s:
        s.settimeout(0.3)
        start = time.monotonic()
        with pytest.raises(TimeoutError):
            s.sendall(b"\0" * (64 << 20))  # far more than the socket buffers hold
        assert time.monotonic() - start < 5
        release.set()


@pytest.mark.parametrize("timeout", [None, 5.0])
def test_waits_let_the_phone_thread_run(phone, session, timeout):
    """The phone runs in threads of this process: a read or a write that kept the interpreter's
    lock would starve it until the time-out."""
    payload = os.urandom(8 << 20)

    def slow(stream):
        time.sleep(0.2)
        stream.sendall(b"late")
        got = 0
        while got < len(payload):
            got += len(stream.recv(1 << 16))
        stream.sendall(b"done")

    with service(phone, session, slow) as s:
        s.settimeout(timeout)
        assert recv_exact(s, 4) == b"late"
        s.sendall(payload)
        assert recv_exact(s, 4) == b"done"


def test_close_from_another_thread_ends_a_blocked_read(phone, session):
    with service(phone, session, silent) as s:
        s.settimeout(None)
        outcome = []

        def read():
            try:
                outcome.append(s.recv(1))
            except OSError as e:
                outcome.append(e)

        reader = threading.Thread(target=read)
        reader.start()
        time.sleep(0.2)
        s.close()
        reader.join(5)
        assert not reader.is_alive()
        assert outcome[0] == b"" or isinstance(outcome[0], OSError)


class Alarm(Exception):
    pass


def test_a_signal_handler_interrupts_a_blocked_read(phone, session):
    def on_alarm(signum, frame):
        raise Alarm

    old = signal.signal(signal.SIGALRM, on_alarm)
    try:
        with service(phone, session, silent) as s:
            for timeout in (None, 20.0):
                s.settimeout(timeout)
                signal.setitimer(signal.ITIMER_REAL, 0.2)
                start = time.monotonic()
                with pytest.raises(Alarm):
                    s.recv(1)
                assert time.monotonic() - start < 5
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


# -- the handshake ---------------------------------------------------------------------------------------

def test_no_server_name_and_the_host_certificate(phone, session):
    session.get_value(key="DeviceName")  # the phone has finished its side of the handshake
    [hs] = phone.lockdown.handshakes
    assert hs.server_name is None
    assert hs.client_subject == "Simulated Host"


def test_any_phone_certificate_is_accepted(phone, session):
    phone.lockdown.knobs.identity = pki().odd_identity  # self-signed, expired, another name
    with session.start_service("echo") as s:
        s.sendall(b"odd")
        assert recv_exact(s, 3) == b"odd"


@pytest.mark.parametrize("version, name", [
    (ssl.TLSVersion.TLSv1, "TLSv1"), (ssl.TLSVersion.TLSv1_2, "TLSv1.2"), (ssl.TLSVersion.TLSv1_3, "TLSv1.3")])
def test_whatever_version_the_phone_speaks(phone, session, version, name):
    phone.lockdown.knobs.tls_version = version
    with session.start_service("echo") as s:
        s.sendall(b"v")
        assert recv_exact(s, 1) == b"v"
    assert phone.lockdown.handshakes[-1].version == name


@pytest.mark.parametrize("record, error", [
    (None, TypeError), ({}, KeyError), ({"HostCertificate": b""}, KeyError),
    ({"HostCertificate": "text", "HostPrivateKey": "text"}, TypeError),
])
def test_tls_wrap_record_lookups_fail_before_the_connection_is_touched(record, error):
    a, b = socket.socketpair()
    with a, b:
        with pytest.raises(error):
            lockdown.tls_wrap(a, record)
        b.settimeout(0.1)
        with pytest.raises(TimeoutError):
            b.recv(1)  # nothing went out
        assert a.fileno() >= 0


def test_tls_wrap_leaves_a_socket_it_failed_on_to_its_owner():
    a, b = socket.socketpair()
    with a, b:
        b.close()
        with pytest.raises(OSError):
            lockdown.tls_wrap(a, pki_record())
        assert a.fileno() >= 0
        a.close()
        with pytest.raises(OSError, match="closed"):
            lockdown.tls_wrap(a, pki_record())


def hang_up_unread(sock):
    """Closes sock once the other side's bytes have come, unread: on a Unix socket the other
    side's next read is then a reset."""
    select.select([sock], [], [], 5)
    sock.close()


@pytest.mark.parametrize("unread, error, number", [
    (False, BrokenPipeError, errno.EPIPE),  # the client's hello meets a closed socket
    (True, ConnectionResetError, errno.ECONNRESET),
])
def test_a_failing_socket_keeps_its_os_error_class(unread, error, number):
    a, b = socket.socketpair()
    with a, b:
        a.settimeout(5)
        peer = threading.Thread(target=hang_up_unread if unread else socket.socket.close, args=(b,))
        peer.start()
        if not unread:
            peer.join(5)
        with pytest.raises(OSError) as e:
            lockdown.tls_wrap(a, pki_record())
        peer.join(5)
    assert (type(e.value), e.value.errno) == (error, number)


def test_a_reset_under_an_open_stream_is_connection_reset_error(phone, session):
    with service(phone, session, hang_up_unread) as s:
        s.sendall(b"never read")
        with pytest.raises(OSError) as e:
            s.recv(1)
    assert (type(e.value), e.value.errno) == (ConnectionResetError, errno.ECONNRESET)


def test_wrapped_socket_closed_behind_the_streams_back(phone):
    [device] = portbridge.list_devices()
    ld = lockdown.Lockdown(device, phone.pairing)
    plain = ld.sock
    ld.start_session()
    plain.close()
    with pytest.raises(OSError, match="closed"):
        ld.sock.recv(1)
    ld.close()


def pki_record():
    p = pki()
    return {"HostCertificate": p.host_cert, "HostPrivateKey": p.host_key}


# -- no file ever holds the certificate or the key -----------------------------------------------------------

def markers():
    """Byte strings any file holding the host certificate or key would contain, in PEM or DER."""
    p = pki()
    out = []
    for pem in (p.host_cert, p.host_key):
        lines = pem.decode().splitlines()
        out.append(lines[1].encode())  # a line of the PEM body
        out.append(base64.b64decode("".join(lines[1:-1]))[:64])
    key = serialization.load_pem_private_key(p.host_key, None)
    out.append(key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption())[-64:])
    return out


def snapshot(roots):
    seen = {}
    for root in roots:
        for folder, _, files in os.walk(root):
            for f in files:
                path = os.path.join(folder, f)
                try:
                    st = os.lstat(path)
                except OSError:
                    continue
                seen[path] = (st.st_mtime_ns, st.st_size, st.st_ino)
    return seen


def new_files_holding_secrets(before, roots):
    found = []
    for path, stamp in snapshot(roots).items():
        if before.get(path) == stamp or not os.path.isfile(path):
            continue
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            continue
        if any(m in data for m in markers()):
            found.append(path)
    return found


@pytest.mark.parametrize("outcome", ["switched", "key_mismatch", "refused"])
def test_no_file_holds_the_certificate_or_key(phone, outcome):
    roots = [tempfile.gettempdir(), os.getcwd()]
    [device] = portbridge.list_devices()
    record = dict(phone.pairing)
    if outcome == "key_mismatch":
        record["HostPrivateKey"] = pki().other_key
    elif outcome == "refused":
        phone.lockdown.knobs.refuse_certificate = True
        phone.lockdown.knobs.tls_version = ssl.TLSVersion.TLSv1_2
    before = snapshot(roots)
    ld = lockdown.Lockdown(device, record)
    try:
        if outcome == "switched":
            ld.start_session()
            assert ld.get_value(key="DeviceName")
        else:
            with pytest.raises(lockdown.HandshakeFailed):
                ld.start_session()
    finally:
        ld.close()
    assert new_files_holding_secrets(before, roots) == []
    # The check itself sees a file that does hold one.
    with tempfile.NamedTemporaryFile(suffix=".pem") as leak:
        leak.write(pki().host_key)
        leak.flush()
        assert new_files_holding_secrets(before, roots) == [leak.name]


# -- the interpreter's own TLS layer ------------------------------------------------------------------------

def test_openssl_context_class_and_no_certificate_check():
    assert lockdown.openssl_context_class() is ssl.SSLContext
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    lockdown._no_certificate_check(ctx)
    assert (ctx.check_hostname, ctx.verify_mode) == (False, ssl.CERT_NONE)
    assert "replaced" in lockdown.openssl_context_class.__doc__
    assert "RecursionError" in lockdown._no_certificate_check.__doc__


def test_with_the_default_context_type_replaced(monkeypatch):
    original = ssl.SSLContext

    class CheckedContext(ssl.SSLContext):
        """Stands for a network module's process-wide replacement: its verification setter is
        ssl.SSLContext's own, which looks ssl.SSLContext up anew on every call."""

    monkeypatch.setattr(ssl, "SSLContext", CheckedContext)
    assert lockdown.openssl_context_class() is original
    ctx = CheckedContext(ssl.PROTOCOL_TLS_CLIENT)
    with pytest.raises(RecursionError):
        ctx.verify_mode = ssl.CERT_NONE  # the trap the helper avoids
    lockdown._no_certificate_check(ctx)
    assert (ctx.check_hostname, ctx.verify_mode) == (False, ssl.CERT_NONE)


def test_context_class_outside_the_ssl_module(monkeypatch):
    class Foreign:
        pass

    monkeypatch.setattr(ssl, "SSLContext", Foreign)
    assert lockdown.openssl_context_class() is Foreign
    with pytest.raises(TypeError):
        lockdown._no_certificate_check(Foreign())
