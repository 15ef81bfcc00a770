"""Which module functions let other Python threads run while they wait on the network: pelkwget
releases the interpreter lock for its transfer; the server-certificate functions keep it."""
import ctypes
import errno
import os
import re
import socket
import ssl
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers.certs import make_pki  # noqa: E402
from peers.common import free_port  # noqa: E402
from conftest import (BUILD_DIR, CALLBACKS_AT_EXIT, FORKS_BESIDE_THREADS, SANITIZER_SLOWDOWN, SLOWDOWN,  # noqa: E402
                      killed_after)
from embedding_host import RESTARTED, build_host, host_command  # noqa: E402

GATED_SERVER = Path(__file__).resolve().parents[1] / "peers" / "gated_server.py"


class GatedServer:
    def __init__(self, *options):
        self.process = subprocess.Popen([sys.executable, str(GATED_SERVER), *options], stdout=subprocess.PIPE,
                                        text=True)
        self.port, control_port = map(int, self.process.stdout.readline().split())
        self.control = socket.create_connection(("127.0.0.1", control_port))
        self.stop_ticking = threading.Event()
        self.ticker = threading.Thread(target=self._tick, daemon=True)
        self.ticker.start()

    def _tick(self):
        # Runs Python, so it needs the interpreter lock for every tick; and sends each tick through
        # a C call that keeps the lock (socket.send gives it up around the system call), so that no
        # tick begun before a function took the lock can arrive while the function holds it.
        send = ctypes.PyDLL(None, use_errno=True).send
        send.argtypes = (ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int)
        while not self.stop_ticking.wait(0.005):
            if send(self.control.fileno(), b"t", 1, socket.MSG_DONTWAIT) < 0 and ctypes.get_errno() not in (
                    errno.EAGAIN, errno.EINTR):
                return

    def outcome(self):
        return self.process.stdout.readline().strip()

    def close(self):
        self.stop_ticking.set()
        self.ticker.join()
        self.control.close()
        self.process.kill()
        self.process.wait()


@pytest.fixture
def gated():
    servers = []

    def start(*options):
        servers.append(GatedServer(*options))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


def test_pelkwget_lets_python_threads_run_during_the_transfer(r, gated, tmp_path):
    server = gated()
    target = tmp_path / "file"
    assert r.pelkwget(f"http://127.0.0.1:{server.port}/file", str(target)) == str(target)
    assert server.outcome() == "ticked"
    assert target.read_text() == "ticked"


def test_pelkwget_failure_in_the_transfer_takes_the_lock_back(r, gated, tmp_path):
    server = gated()
    with pytest.raises(Exception, match="hash"):
        r.pelkwget(f"http://127.0.0.1:{server.port}/file", str(tmp_path / "f"), hashhexa="0" * 64)
    assert server.outcome() == "ticked"


def test_server_certificate_functions_keep_the_lock(r, gated, tmp_path):
    pki = make_pki(tmp_path / "pki")
    server = gated("--tls", str(pki.server_chain), str(pki.server_key), "--hold", "2")
    path = r.get_peer_cert_chain_from_server(f"https://127.0.0.1:{server.port}/", str(tmp_path / "chains"))
    assert "BEGIN CERTIFICATE" in Path(path).read_text()
    assert server.outcome() == "held"


def test_template_http_helpers_keep_the_lock(r, gated):
    # Rendering keeps the lock for its whole run, its HTTP helpers' waits included.
    server = gated("--hold", "0.5")
    r.render_mustache("{{HTTPGET u}}", {"u": f"http://127.0.0.1:{server.port}/"})
    assert server.outcome() == "held"


class QuickService:
    """Answers every request at once, in this process: downloads get a small file, the management
    server and the local service a JSON reply (a refusal where it makes the call raise), so that
    threads looping on the module's calls keep entering and leaving the lock-free window.

    A held service (`held=True`) answers nothing until a request for /release comes: it counts the
    requests it holds in `holding`. `refusal` replaces the body of the refusals."""

    def __init__(self, pki=None, held=False, refusal=b'{"success": false}'):
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
        released = self.released = threading.Event()
        holding = self.holding = threading.Semaphore(0)
        if not held:
            released.set()

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                if self.path == "/release":
                    released.set()
                    self.close_connection = True
                    return
                if not released.is_set():
                    holding.release()
                    released.wait()
                if self.path.startswith("/slow"):
                    return self.trickle()
                status, body = (200, b"x" * 4096) if self.path.startswith("/file") else (401, refusal)
                if self.path.startswith("/api/v3/whoami"):
                    status, body = 200, b'{"success": true}'
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Content-Type", "application/json")
                self.end_headers()
                self.wfile.write(body)

            def trickle(self):
                # A download that lasts: a kilobyte every 50 ms of the megabyte announced.
                self.send_response(200)
                self.send_header("Content-Length", str(1 << 20))
                self.end_headers()
                try:
                    for _ in range(1 << 10):
                        self.wfile.write(b"x" * 1024)
                        time.sleep(0.05)
                except OSError:
                    pass

            do_GET = do_POST = reply

        class Server(ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                # A client that went away (a child ended while its call was held) is no fault of ours.
                if not isinstance(sys.exc_info()[1], ConnectionError):
                    super().handle_error(request, client_address)

            def get_request(self):
                connection, address = super().get_request()
                if pki:
                    # The handshake runs on the request's own thread, so that a slow client holds no other.
                    connection = context.wrap_socket(connection, server_side=True, do_handshake_on_connect=False)
                return connection, address

        if pki:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(pki.server_chain, pki.server_key)
        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()


def test_the_interpreter_exits_cleanly_with_threads_inside_lock_free_calls_and_callbacks(fresh, tmp_path):
    # At exit the interpreter ends every daemon thread that asks for its lock back: the threads
    # below ask for it all the time, on leaving each function's network step and on entering and
    # leaving the progress and audit callbacks (which give it up again in time.sleep), where the
    # build allows threads to be ended inside callbacks (see CALLBACKS_AT_EXIT).
    service = QuickService()
    ini = tmp_path / "pelk-get.ini"
    ini.write_text(f"[global]\npelk_server=http://127.0.0.1:{service.port}\nverify_cert=0\n"
                   f"pelkservice_port={service.port}\ndisable_tls=1\n")
    code = f"""
        import os, threading, time
        import rizazovuraze as r
        r.set_pelk_configfilename({str(ini)!r})
        url = "http://127.0.0.1:{service.port}/file"
        folder = {str(tmp_path)!r}
        callbacks = {CALLBACKS_AT_EXIT}
        entered = {{"progress": threading.Event(), "audit": threading.Event()}} if callbacks else {{}}

        def progress(*args):
            entered["progress"].set()
            time.sleep(0.001)

        def audit(*args):
            entered["audit"].set()
            time.sleep(0.001)

        if callbacks:
            r.set_wget_audit_callback(audit)
        calls = {{
            "pelkwget": lambda n: r.pelkwget(url, os.path.join(folder, f"plain-{{n}}"), use_peer_cache=False),
            "progress": lambda n: r.pelkwget(url, os.path.join(folder, f"progress-{{n}}"), use_peer_cache=False,
                                             progress_callback=progress),
            "pelkserver_request": lambda n: r.pelkserver_request({str(ini)!r}, "api/v3/whoami"),
            # A name no certificate can carry: the login sends no request for one, so makes no key.
            "pelkserver_login": lambda n: r.pelkserver_login({str(ini)!r}, "u" * 65, "pw"),
            "pelk_local_json_get": lambda n: r.pelk_local_json_get("status", authtoken="t"),
            "pelk_local_login": lambda n: r.pelk_local_login("bob", "pw"),
        }}
        if not callbacks:
            del calls["progress"]
        served = {{name: 0 for name in calls}}

        def loop(name, n):
            while True:
                try:
                    calls[name](n)
                except Exception:
                    pass
                served[name] += 1

        for n in range(2):
            for name in calls:
                threading.Thread(target=loop, args=(name, n), daemon=True).start()
        for event in entered.values():
            assert event.wait({30 * SLOWDOWN})
        deadline = time.monotonic() + {30 * SLOWDOWN}
        while min(served.values()) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert min(served.values()) >= 3, served
        """
    try:
        for run in range(5):
            result = fresh.run(code, check=False)
            assert result.returncode == 0, f"run {run}: exit {result.returncode}\n{result.stderr[-3000:]}"
    finally:
        service.close()


def test_the_interpreter_exits_cleanly_with_threads_inside_openssl_that_python_loaded_first(fresh, tmp_path):
    # Python's ssl, imported first, initialises OpenSSL, whose exit handler runs once the
    # interpreter is gone: threads still inside a transfer or a handshake then, or ending and
    # freeing their OpenSSL thread state, must find OpenSSL's state whole. An exit handler
    # registered before the import still makes its own call.
    pki = make_pki(tmp_path / "pki")
    service = QuickService(pki)
    ini = tmp_path / "pelk-get.ini"
    ini.write_text(f"[global]\npelk_server=https://127.0.0.1:{service.port}\nverify_cert=0\n")
    code = f"""
        import ssl
        import atexit, os, threading, time
        atexit.register(lambda: print("at exit:", r.pelkserver_request({str(ini)!r}, "api/v3/whoami")["http_status"]))
        import rizazovuraze as r
        url = "https://127.0.0.1:{service.port}/"
        folder = {str(tmp_path)!r}
        calls = {{
            "pelkwget": lambda n: r.pelkwget(url + "file", os.path.join(folder, f"file-{{n}}"),
                                             verify_cert={str(pki.root)!r}, use_peer_cache=False),
            "pelkserver_request": lambda n: r.pelkserver_request({str(ini)!r}, "api/v3/whoami"),
            "get_peer_cert_chain_from_server": lambda n: r.get_peer_cert_chain_from_server(
                url, os.path.join(folder, f"chains-{{n}}")),
        }}
        served = {{name: 0 for name in calls}}

        def loop(name, n):
            while True:
                calls[name](n)
                served[name] += 1

        for n in range(8):
            for name in calls:
                threading.Thread(target=loop, args=(name, n), daemon=True).start()
        deadline = time.monotonic() + 30
        while min(served.values()) < 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert min(served.values()) >= 1, served
        """
    try:
        for run in range(30):
            result = fresh.run(code, check=False)
            assert result.returncode == 0, f"run {run}: exit {result.returncode}\n{result.stderr[-3000:]}"
            assert "at exit: 200" in result.stdout, result.stdout[-3000:]
    finally:
        service.close()


# Exits while daemon threads are inside the module's lock-free calls. Each ends promptly: nothing
# holds a thread back while it keeps what the host's own exit handlers wait for, and nothing waits
# for a thread's call at exit. Each prints when its main thread is done.
PROMPT_EXITS = {
    # logging.shutdown, registered by `import logging` and so run after the module's own exit
    # work, takes each handler's lock, which the threads hold in emit, around pelkwget.
    "logging handler": """
        import logging, os, threading, time
        import rizazovuraze as r

        class Fetching(logging.Handler):
            def emit(self, record):
                r.pelkwget(URL + "file", os.path.join(FOLDER, threading.current_thread().name), use_peer_cache=False)

        log = logging.getLogger("fetching")
        log.addHandler(Fetching())
        emitted = threading.Semaphore(0)

        def loop():
            while True:
                log.warning("tick")
                emitted.release()

        for n in range(2):
            threading.Thread(target=loop, name=f"logger-{n}", daemon=True).start()
        for _ in range(10):
            emitted.acquire()
        print("main returns at", time.monotonic(), flush=True)
        """,
    # A queue's join, registered before the import and so run after the module's exit work: the
    # worker goes on downloading until no task is left.
    "queue joined at exit": """
        import atexit, os, queue, threading, time
        tasks = queue.Queue()
        atexit.register(tasks.join)
        import rizazovuraze as r
        started = threading.Event()

        def work():
            while True:
                name = tasks.get()
                started.set()
                try:
                    r.pelkwget(URL + "file", os.path.join(FOLDER, name), use_peer_cache=False)
                finally:
                    tasks.task_done()

        for n in range(50):
            tasks.put(f"task-{n}")
        threading.Thread(target=work, daemon=True).start()
        started.wait()
        print("main returns at", time.monotonic(), flush=True)
        """,
    # A progress callback that downloads too, while its own download goes on: the call inside the
    # callback comes while the outer one is still running.
    "call inside a progress callback": """
        import os, threading, time
        import rizazovuraze as r
        called = threading.Event()

        def progress(*args):
            called.set()
            time.sleep(0.2)
            r.pelkwget(URL + "file", os.path.join(FOLDER, "inner"), use_peer_cache=False)

        def download():
            while True:
                r.pelkwget(URL + "slow", os.path.join(FOLDER, "outer"), use_peer_cache=False,
                           progress_callback=progress)

        threading.Thread(target=download, daemon=True).start()
        called.wait()
        print("main returns at", time.monotonic(), flush=True)
        """,
    # A child forked while another thread downloads has only the thread that forked: its exit
    # waits for no call of the others.
    "forked child": """
        import os, sys, threading, time
        import rizazovuraze as r
        started = threading.Event()

        def download():
            started.set()
            r.pelkwget(URL + "slow", os.path.join(FOLDER, "slow"), use_peer_cache=False)

        threading.Thread(target=download, daemon=True).start()
        started.wait()
        time.sleep(0.2)
        child = os.fork()
        if child == 0:
            print("main returns at", time.monotonic(), flush=True)
            sys.exit(0)
        os.waitpid(child, 0)
        os._exit(0)
        """,
}


# The scenarios whose threads are ended inside a callback of a transfer (see CALLBACKS_AT_EXIT).
ENDED_INSIDE_A_CALLBACK = {"call inside a progress callback"}
# The scenarios that fork while a download runs on another thread (see FORKS_BESIDE_THREADS).
FORKED_BESIDE_THREADS = {"forked child"}


@pytest.mark.parametrize("scenario", PROMPT_EXITS)
def test_exit_ends_promptly_with_daemon_threads_inside_lock_free_calls(fresh, tmp_path, scenario):
    if scenario in ENDED_INSIDE_A_CALLBACK and not CALLBACKS_AT_EXIT:
        pytest.skip("the sanitizer's runtime may fail its own check on the unwind out of a callback")
    if scenario in FORKED_BESIDE_THREADS and not FORKS_BESIDE_THREADS:
        pytest.skip("the sanitizer's allocator is not fork-safe beside running threads")
    service = QuickService()
    prologue = f"""
        URL = "http://127.0.0.1:{service.port}/"
        FOLDER = {str(tmp_path)!r}
        """
    try:
        result = fresh.run(textwrap.dedent(prologue) + textwrap.dedent(PROMPT_EXITS[scenario]), check=False,
                           wrapper=killed_after(60))
        ended = time.monotonic()
    finally:
        service.close()
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stderr[-3000:]}"
    # Well below ten seconds, which exit once waited for calls still inside.
    returned = float(re.search(r"main returns at (\S+)", result.stdout)[1])
    assert ended - returned < 5 * SANITIZER_SLOWDOWN, result.stdout[-3000:]


@pytest.mark.parametrize("first", ["import ssl", "pass"], ids=["ssl first", "module first"])
def test_openssls_cleanup_is_never_reached_at_exit(fresh, first):
    # Daemon threads may still be inside OpenSSL, or freeing their OpenSSL thread state as the
    # interpreter ends them, while the C library's exit handlers run: OpenSSL's own cleanup must
    # free nothing then. A stop handler of OpenSSL's cleanup, registered here, runs before any of
    # its freeing and aborts. With ssl first, OpenSSL's exit handler is Python's; with the module
    # first, OpenSSL is initialised here only after the import, as a first download would.
    result = fresh.run(f"""
        {first}
        import ctypes
        import rizazovuraze
        crypto = ctypes.CDLL("libcrypto.so.3")
        crypto.OPENSSL_init_crypto.argtypes = (ctypes.c_uint64, ctypes.c_void_p)
        crypto.OPENSSL_atexit.argtypes = (ctypes.c_void_p,)
        assert crypto.OPENSSL_init_crypto(0x8, None)  # OPENSSL_INIT_ADD_ALL_DIGESTS
        assert crypto.OPENSSL_atexit(ctypes.cast(ctypes.CDLL(None).abort, ctypes.c_void_p))
        """, check=False)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stderr[-3000:]}"


# A host whose own exit work takes its time, as any slow C exit handler of a host would: preloaded
# into the child, it registers its exit handler before anything else of the process, so that the
# handler runs last, once every library's exit handlers, static destructors and finalisers have
# run. It first asks the held service to answer (GET /release), so that the replies reach the
# daemon threads in that phase.
SLOW_EXIT_HOST = r"""
#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

static void slow_exit_work(void) {
  const char *port = getenv("SLOW_EXIT_RELEASE_PORT");
  int fd = port ? socket(AF_INET, SOCK_STREAM, 0) : -1;
  struct sockaddr_in service = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(port ? port : "0")),
                                .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  static const char request[] = "GET /release HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (fd >= 0 && connect(fd, (struct sockaddr *)&service, sizeof service) == 0 &&
      write(fd, request, sizeof request - 1) < 0) {
  }
  if (fd >= 0) close(fd);
  usleep(1500000);
}

__attribute__((constructor)) static void register_slow_exit_work(void) { atexit(slow_exit_work); }
"""


@pytest.fixture
def slow_exit_host(tmp_path):
    source = tmp_path / "slow_exit_host.c"
    source.write_text(SLOW_EXIT_HOST)
    library = tmp_path / "libslow_exit_host.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(library), str(source)], check=True)
    return library


# Daemon threads inside each family of the module's lock-free calls, and the peer cache's own
# threads, while the process exits. Each call waits on the held service, which answers once the
# host's slow exit work has begun: the threads come back from their network wait when every
# library has been torn down. Some families serve one call at a time (the local service, the peer
# cache's fetch of one file): the child returns once one call waits, whatever the others do.
WIDENED_EXIT_CALLS = {
    "server login": 'r.pelkserver_login(INI, "bob", "pw")',
    "server request": 'r.pelkserver_request(INI, "api/v3/whoami")',
    "local service login": 'r.pelk_local_login("bob", "pw")',
    "local service request": 'r.pelk_local_json_get("status", authtoken="t")',
    "pelkwget": 'r.pelkwget(URL + "file", os.path.join(FOLDER, NAME()), use_peer_cache=False)',
    # The peer cache's worker thread fetches the file for the local download: its wait is held.
    "peer cache": 'r.pelkwget(URL + "file", os.path.join(FOLDER, NAME()), hashhexa="0" * 64, try_local_peercache=True)',
}

# Processor work of lock-free calls that crosses the mark: the service answers at once, the
# threads loop, and the child returns while they compute. A refusal of a million numbers that ends
# with one past a double's range has the reader look at every number before it makes a parser for
# that one: a thread meets the mark in that walk, and that parse comes after the teardown.
CROSSING_EXIT_CALLS = {
    "reply walked across the mark": 'r.pelkserver_login(INI, "u" * 65, "pw")',
}
CROSSING_REFUSAL = b'{"success": false, "walked": [' + b"1," * 1_000_000 + b"1e999]}"


@pytest.mark.parametrize("family", [*WIDENED_EXIT_CALLS, *CROSSING_EXIT_CALLS])
def test_exit_is_clean_when_daemon_threads_come_back_after_the_libraries_teardown(fresh, tmp_path, slow_exit_host,
                                                                                  family):
    held = family in WIDENED_EXIT_CALLS
    threads, children = (2, 3) if held else (3, 5)
    service = QuickService(held=True) if held else QuickService(refusal=CROSSING_REFUSAL)
    ini = tmp_path / "pelk-get.ini"
    ini.write_text(f"[global]\npelk_server=http://127.0.0.1:{service.port}\nverify_cert=0\n"
                   f"pelkservice_port={service.port}\ndisable_tls=1\npeercache_interface_name=lo\n"
                   f"peercache_port={free_port(udp=True)}\npeercache_broadcast_timeout_ms=20\n")
    code = f"""
        import os, sys, threading
        import rizazovuraze as r
        INI, URL, FOLDER = {str(ini)!r}, "http://127.0.0.1:{service.port}/", {str(tmp_path)!r}
        NAME = lambda: threading.current_thread().name
        r.set_pelk_configfilename(INI)
        r.pelkjsonloads("[1]")  # as any agent has: the JSON parser's objects are made, and torn down at exit
        if {family == "peer cache"}:
            assert r.peercache_init("host-1", INI) and r.peercache_start()
        warm = threading.Semaphore(0)

        def call():
            for turn in range(1 if {held} else 1 << 30):
                try:
                    {WIDENED_EXIT_CALLS.get(family) or CROSSING_EXIT_CALLS[family]}
                except Exception:
                    pass
                if turn == 0:
                    warm.release()  # the thread's own parser is made: what is left is the walk

        for n in range({threads}):
            threading.Thread(target=call, name=f"caller-{{n}}", daemon=True).start()
        if {held}:
            sys.stdin.readline()  # the service holds every call: the main thread returns
        else:
            for n in range({threads}):
                warm.acquire()
        """
    command, environment = fresh.command(code, env={"LD_PRELOAD": str(slow_exit_host),
                                                    "SLOW_EXIT_RELEASE_PORT": str(service.port)})
    try:
        for child in range(children):
            if held:
                service.released.clear()
            process = subprocess.Popen(command, env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
            try:
                if held:
                    assert service.holding.acquire(timeout=60 * SLOWDOWN), f"child {child}: no call came"
                # A bound that only catches a hang: the host's exit work takes 1.5 s.
                _, stderr = process.communicate("\n", timeout=60 * SLOWDOWN)
            except subprocess.TimeoutExpired:
                pytest.fail(f"child {child} hangs at exit")
            finally:
                process.kill()
                process.wait()
            while service.holding.acquire(blocking=False):
                pass  # the calls of the child's that came after the count
            assert process.returncode == 0, f"child {child}: exit {process.returncode}\n{stderr[-3000:]}"
            assert "pure virtual" not in stderr and "runtime error" not in stderr, f"child {child}:\n{stderr[-3000:]}"
    finally:
        service.close()


# A host that calls exit() without finalising the interpreter: its Python threads go on calling
# the module, with the interpreter lock, all through the libraries' teardown (the C call gives the
# lock up). Each step is called by threads started one after another, so that a thread's first
# parse or first transfer comes after the teardown too. Where the libraries keep their state
# (PCRE2, libzip), the calls go on to the end; where the exit tears it down (simdjson, GSSAPI, the
# transfer engine), the threads park at the entry of their next step.
HOST_EXIT_STEPS = {
    "JSON parse": 'r.pelkjsonloads(\'{"a": [1, 2.5, "x"], "b": 1e999}\')',
    "regular expression": 'r.re_find("(a|b)+c", "ab" * 500 + "c")',
    "zip": 'r.unzip(ZIP, os.path.join(FOLDER, NAME()))',
    "GSSAPI": 'r.compute_negotiate_server_authenticate_header(KEYTAB, "Authorization: Negotiate YIIBAA==")',
    "pelkwget": 'r.pelkwget(URL + "file", os.path.join(FOLDER, NAME()), use_peer_cache=False)',
}


@pytest.mark.parametrize("family", HOST_EXIT_STEPS)
def test_exit_without_finalising_is_clean_while_threads_go_on_calling(fresh, tmp_path, slow_exit_host, family):
    import zipfile
    service = QuickService()
    archive = tmp_path / "files.zip"
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for n in range(20):
            z.writestr(f"folder/file-{n}.txt", "text " * 2000)
    keytab = tmp_path / "junk.keytab"
    keytab.write_bytes(b"\x05\x02" + b"\0" * 60)
    code = f"""
        import ctypes, itertools, os, threading, time
        import rizazovuraze as r
        URL, FOLDER, ZIP, KEYTAB = "http://127.0.0.1:{service.port}/", {str(tmp_path)!r}, {str(archive)!r}, {str(keytab)!r}
        NAME = lambda: threading.current_thread().name
        r.pelkjsonloads("[1]")  # as any agent has: the JSON parser's objects are made, and torn down at exit
        done = [0]

        def step():
            try:
                {HOST_EXIT_STEPS[family]}
            except Exception:
                pass
            done[0] += 1

        def spawn(n):
            for k in itertools.count():
                worker = threading.Thread(target=step, name=f"step-{{n}}-{{k}}", daemon=True)
                worker.start()
                worker.join()

        for n in range(3):
            threading.Thread(target=spawn, args=(n,), daemon=True).start()
        while done[0] < 20:
            time.sleep(0.01)
        ctypes.CDLL(None).exit(0)  # gives the interpreter lock up while the process exits
        """
    command, environment = fresh.command(code, env={"LD_PRELOAD": str(slow_exit_host)})
    try:
        for child in range(3):
            try:
                result = subprocess.run(command, env=environment, capture_output=True, text=True,
                                        timeout=60 * SLOWDOWN)
            except subprocess.TimeoutExpired:
                pytest.fail(f"child {child} hangs at exit")
            assert result.returncode == 0, f"child {child}: exit {result.returncode}\n{result.stderr[-3000:]}"
            assert "pure virtual" not in result.stderr, f"child {child}:\n{result.stderr[-3000:]}"
    finally:
        service.close()


def test_threads_of_a_finalised_interpreter_stay_parked_when_the_host_starts_another(fresh, tmp_path):
    # An application that embeds the interpreter finalises it while daemon threads wait inside
    # lock-free calls, then starts another. The new interpreter gets no module; the old threads,
    # released once it runs, come back to thread states the finalisation freed and to locks of the
    # old calls: they must stay parked, and the process must go on and end cleanly.
    service = QuickService(held=True)
    ini = tmp_path / "pelk-get.ini"
    ini.write_text(f"[global]\npelk_server=http://127.0.0.1:{service.port}\nverify_cert=0\n"
                   f"pelkservice_port={service.port}\ndisable_tls=1\n")
    calls = [WIDENED_EXIT_CALLS[family] for family in ("server request", "local service login", "pelkwget")]
    first = f"""
        import os, sys, threading
        sys.path.insert(0, {str(BUILD_DIR)!r})
        import rizazovuraze as r
        INI, URL, FOLDER = {str(ini)!r}, "http://127.0.0.1:{service.port}/", {str(tmp_path)!r}
        NAME = lambda: threading.current_thread().name
        r.set_pelk_configfilename(INI)

        def call(code):
            try:
                exec(code)
            finally:  # a thread that took the interpreter lock back, whatever its call gave
                with open(os.path.join(FOLDER, "came back"), "a") as marks:
                    marks.write(NAME() + "\\n")

        for n, code in enumerate({calls!r}):
            threading.Thread(target=call, args=(code,), name=f"caller-{{n}}", daemon=True).start()
        sys.stdin.readline()  # once the service holds every call
        """
    release = f"""
        sys.path[:] = PATH  # as the host had it before a module narrowed it
        with socket.create_connection(("127.0.0.1", {service.port})) as release:
            release.sendall(b"GET /release HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n")
            release.recv(1)  # the service closes the connection unanswered
        time.sleep(5)  # the released threads come back meanwhile
        print("went on", flush=True)
        """
    steps = [first, "--restart", "import socket, sys, time; PATH = list(sys.path)", "{try}", "{try}", release]
    command, environment = host_command(build_host(tmp_path), steps, BUILD_DIR, fresh.base)
    process = subprocess.Popen(command, env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        for held in range(len(calls)):
            assert service.holding.acquire(timeout=60 * SLOWDOWN), f"{held} of {len(calls)} calls came"
        stdout, stderr = process.communicate("\n", timeout=120 * SLOWDOWN)
    except subprocess.TimeoutExpired:
        pytest.fail("the host hangs")
    finally:
        process.kill()
        process.wait()
        service.close()
    assert process.returncode == 0, f"exit {process.returncode}\n{stdout}\n{stderr[-3000:]}"
    assert stdout.splitlines() == [RESTARTED] * 2 + ["went on"], stderr[-3000:]
    assert not (tmp_path / "came back").exists(), (tmp_path / "came back").read_text()
