"""Children forked by a host that uses the module: they can use it and exit, whatever the parent's
threads were doing at the fork, and they never change the parent's services."""
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers.certs import make_pki  # noqa: E402
from peers.common import free_port  # noqa: E402
from peers.nginx import start_nginx  # noqa: E402
from conftest import SLOWDOWN, killed_after  # noqa: E402


@pytest.fixture
def nginx(tmp_path):
    server = start_nginx(tmp_path / "nginx", make_pki(tmp_path / "pki"))
    yield server
    server.stop()


# This compiler's address sanitizer does not hold its allocator's lock across fork(): a child
# forked while a parent thread allocates finds it held for ever, and hangs in the sanitizer's own
# allocator (seen with gdb) before any lock of ours; the plain build runs it.
@pytest.mark.skipif(bool(os.environ.get("RZ_SANITIZER_PRELOAD")),
                    reason="the sanitizer's allocator lock is not fork-safe under busy threads")
def test_children_forked_while_threads_download_each_download_and_exit(fresh, nginx, tmp_path):
    # Threads download all the time, each call passing through the process-wide handlers (the audit
    # hook) and settings: a fork finds one of their locks held now and then. A child that does not
    # end in time is killed, and fails the test.
    (nginx.root / "file").write_bytes(b"x" * 2048)
    result = fresh.run(f"""
        import os, signal, sys, threading, time
        import rizazovuraze as r
        url, folder = {nginx.url("file", scheme="http")!r}, {str(tmp_path)!r}
        r.set_wget_audit_callback(lambda *details: None)

        def download(name):
            while True:
                r.pelkwget(url, os.path.join(folder, name), use_peer_cache=False)

        for n in range(12):
            threading.Thread(target=download, args=(f"thread-{{n}}",), daemon=True).start()
        for n in range(60):
            child = os.fork()
            if child == 0:
                r.pelkwget(url, os.path.join(folder, f"child-{{n}}"), use_peer_cache=False)
                sys.exit(0)
            deadline = time.monotonic() + {30 * SLOWDOWN}
            while (ended := os.waitpid(child, os.WNOHANG)) == (0, 0):
                if time.monotonic() > deadline:
                    os.kill(child, signal.SIGKILL)
                    os.waitpid(child, 0)
                    print(f"child {{n}} hung", file=sys.stderr, flush=True)
                    os._exit(1)
                time.sleep(0.01)
            if os.waitstatus_to_exitcode(ended[1]) != 0:
                print(f"child {{n}} failed", file=sys.stderr, flush=True)
                os._exit(2)
        os._exit(0)
        """, check=False, wrapper=killed_after(600))
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stderr[-3000:]}"


# How a child leaves, and what it calls first.
CHILD_EXITS = {
    "sys.exit": ("", "sys.exit(0)"),
    "end of the script": ("", "break"),
    "peercache_free, then sys.exit": ("r.peercache_free()", "sys.exit(0)"),
}


@pytest.mark.parametrize("way", CHILD_EXITS)
def test_a_forked_childs_exit_leaves_the_parents_service_serving(fresh, tmp_path, way):
    # The service answers on loopback: a wrong bearer gets 403 from its HTTP thread, which a stop
    # sent through the shared wake-up would have ended (the request then gets no answer at all).
    port = free_port(udp=True)
    (fresh.base / "pelk-get.ini").write_text(f"[global]\npeercache_interface_name=lo\npeercache_port={port}\n")
    first, leave = CHILD_EXITS[way]
    seen = tmp_path / "seen by the child"
    fresh.run(f"""
        import encodings.idna, os, sys, urllib.error, urllib.request  # before the import trims sys.path
        import rizazovuraze as r
        assert r.peercache_init("host-1", {str(fresh.base / "pelk-get.ini")!r}) and r.peercache_start()

        def answer():
            link = r.localpeercache_args("http://127.0.0.1:9/x.bin", "0" * 64, "0")
            request = urllib.request.Request(link["direct_uri"], headers={{"Authorization": "Bearer " + "0" * 64}})
            try:
                return urllib.request.urlopen(request, timeout={20 * SLOWDOWN}).status
            except urllib.error.HTTPError as error:
                return error.code

        assert answer() == 403
        for round in range(2):
            child = os.fork()
            if child == 0:
                {first}
                with open({str(seen)!r}, "w") as seen:
                    seen.write(repr(r.peercache_status()))
                {leave}
            code = os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
            assert r.peercache_status()["running"] is True
            assert answer() == 403
            # The service the child found was the parent's, not its own.
            assert (code, open({str(seen)!r}).read()) == (0, "None")
        """, wrapper=killed_after(120))


def test_a_forked_child_draws_identifiers_of_its_own(r):
    r.random_ident(8)  # this thread's generator is seeded before the fork
    read, write = os.pipe()
    child = os.fork()
    if child == 0:
        os.write(write, r.random_ident(32).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        theirs = pipe.read().decode()
    os.waitpid(child, 0)
    assert len(theirs) == 32
    assert theirs != r.random_ident(32)
