"""libbrenix.so loaded through ctypes into a running interpreter: the bridge
attaches to that runtime instead of starting one. Each case runs in a fresh
interpreter process, since a bridge start changes the process for good."""
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("SENSOR_BUILD_DIR", os.path.join(ROOT, "build"))
# ctest names the library it built; a run by hand finds it beside libsensor.so,
# where the core loads it from.
LIBRARY = os.environ.get("SENSOR_BRENIX_LIB") or os.path.join(BUILD, "src", "core", "libbrenix.so")
STUB_HOME = os.path.join(ROOT, "tests", "bridge", "stub_home")


@pytest.fixture(autouse=True)
def built_library():
    # A missing library is a broken build, not a reason to pass: only a run
    # that says it has no bridge skips.
    if os.path.exists(LIBRARY):
        return
    if os.environ.get("SENSOR_TESTS_WITHOUT_BRIDGE") == "1":
        pytest.skip("SENSOR_TESTS_WITHOUT_BRIDGE=1 and libbrenix.so is not built")
    pytest.fail(f"libbrenix.so not found at {LIBRARY} (set SENSOR_BRENIX_LIB or SENSOR_BUILD_DIR)")

PRELUDE = textwrap.dedent(
    f"""
    import ctypes, sys, threading
    sys.path.insert(0, {STUB_HOME!r})
    lib = ctypes.CDLL({LIBRARY!r})
    lib.bx_last_error.restype = ctypes.c_char_p
    lib.bx_backend_info.restype = ctypes.c_char_p
    events = []
    EVENT_FN = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.POINTER(ctypes.c_uint8), ctypes.c_uint32, ctypes.c_void_p)
    callback = EVENT_FN(lambda kind, data, size, user: events.append(
        (kind, ctypes.string_at(data, size), threading.current_thread().name)))
    lib.bx_set_event_callback(callback, None)
    """
)


def run_host(body):
    script = PRELUDE + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def test_attaches_to_the_host_interpreter_and_shares_its_modules():
    out = run_host(
        """
        assert lib.bx_startup(None) == 1, lib.bx_last_error()
        assert lib.bx_is_host_python() == 1
        import sarvik, brenix_native
        assert sarvik.calls == [("start", 30.0)]
        assert lib.bx_backend_info() == b'{"backend": "stub", "python": "3.11"}'

        # An event from a thread of the host reaches the callback on that thread.
        t = threading.Thread(target=brenix_native.emit_event, args=(55, b"abc"), name="engine")
        t.start(); t.join(5)
        assert events == [(55, b"abc", "engine")], events

        # A confirmed write comes back with its WRITE_STAMP on the caller's thread.
        sarvik.answers["write_request"] = b"\\x01\\x00\\x00\\x00\\x01\\x00" + (5000).to_bytes(8, "little")
        assert lib.bx_write_request(b"C0:11", b"s", b"c", b"\\x07", 1, 0) == 1
        assert sarvik.calls[-1] == ("write_request", "C0:11", "s", "c", b"\\x07", 15.0)
        assert events[-1] == (124, b"\\x05C0:11" + (5000).to_bytes(8, "little"), "MainThread"), events

        lib.bx_shutdown()
        assert lib.bx_is_host_python() == -1
        assert sarvik.calls[-1] == ("shutdown", 10.0)
        assert lib.bx_startup(None) == 1 and lib.bx_is_host_python() == 1
        print("attached")
        """
    )
    assert out.strip() == "attached"


def test_attached_start_failure_is_reported_and_leaves_the_bridge_stopped():
    out = run_host(
        """
        import os
        os.environ["STUB_SARVIK_START_ERROR"] = "engine missing"
        assert lib.bx_startup(None) == 0
        print(lib.bx_last_error().decode())
        assert lib.bx_is_host_python() == -1
        del os.environ["STUB_SARVIK_START_ERROR"]
        assert lib.bx_startup(None) == 1
        """
    )
    assert out.strip() == "sarvik.start failed (RuntimeError): engine missing"
