"""Exit while daemon threads are inside Python code that a call of the module runs: a conversion's
__str__, __getitem__ or as_dict, a setting's value, an attribute of an argument, a callback. That
code gives up the interpreter lock (time.sleep(0)) and asks for it back; once the interpreter
finalises it ends such a thread there, by a forced unwind through the module's frames above it,
which must leave without touching Python again. Run as a script with an interpreter, it checks the
module built for that interpreter (the per-interpreter smoke test):
python exit_unwind_routes.py BUILD_DIR BASE_DIR."""
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers.slowdown import SLOWDOWN  # noqa: E402

# What every route may use: `gives_up_the_lock()`, Python code that lets other threads run and asks
# for the lock back, and values whose conversion runs it. It imports nothing that imports datetime
# (http.server does, so serve_file imports it): a thread's first conversion of an object then
# finds datetime only where the module's own start-up imported it, and an import of its own
# would race the finalisation.
COMMON = """
import collections.abc, os, socket, sys, threading, time
import encodings.idna  # the loopback server names its host
path = list(sys.path)
import rizazovuraze as r
sys.path[:] = path  # as an installation's own standard library would be: an import made later is found

ran = threading.Event()

def gives_up_the_lock():
    ran.set()
    time.sleep(0)

class Text:
    def __str__(self):
        gives_up_the_lock()
        return "text"

class Mapping(collections.abc.Mapping):
    def __getitem__(self, key):
        gives_up_the_lock()
        return {"name": "value"}[key]
    def __iter__(self):
        return iter(["name"])
    def __len__(self):
        gives_up_the_lock()
        return 1

# Fresh containers and values at each conversion, held by the module's frames alone, which the
# unwind crosses: nested, through the conversion's recursion guards.
class Nested:
    def __init__(self, make):
        self.make = make
    def as_dict(self):
        gives_up_the_lock()
        return {"outer": [{"inner": [self.make(), self.make()]}, self.make(), "plain"]}

def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]

def serve_file():
    # A loopback server of this process's own, whose file takes a few progress reports.
    import http.server
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b"x" * (256 << 10)
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            for start in range(0, len(body), 16 << 10):
                self.wfile.write(body[start:start + (16 << 10)])
                time.sleep(0.002)
        def log_message(self, *args):
            pass
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}/file"

FOLDER = sys.argv[1]
RETURN_AFTER = 0.05  # the main thread's wait between the first Python code run and its return
"""

# Each route sets `call(n)`, which thread n runs over and over.
ROUTES = {
    "json of an object's text": "call = lambda n: r.pelkjsondumps(Nested(Text))",
    "json of a mapping": "call = lambda n: r.pelkjsondumps(Nested(Mapping))",
    "template of an object's text": "call = lambda n: r.render_mustache('{{#outer}}{{inner}}{{/outer}}', Nested(Text))",
    "template of a mapping": "call = lambda n: r.render_mustache('{{outer}}', Nested(Mapping))",
    "template names": "call = lambda n: r.get_template_filenames(Text(), 'app')",
    "OpenID Connect settings": """
        clients = [r.openidconnect.OpenIdConnectClient() for _ in range(8)]
        def call(n):
            try:
                clients[n].config = Nested(Text)
            except (TypeError, ValueError):
                pass
        """,
    "server call's login context": """
        ini = os.path.join(FOLDER, "pelk-get.ini")
        with open(ini, "w") as file:
            file.write(f"[global]\\npelk_server=http://127.0.0.1:{closed_port()}\\n")

        class Login:
            @property
            def user(self):
                gives_up_the_lock()
                return "bob"
            token = Text()
            session_cookies = Nested(Mapping)

        def call(n):
            try:
                r.pelkserver_request(ini, "api/v3/whoami", auth_context=Login(), use_ssl_auth=False)
            except Exception:
                pass
        """,
    # A first conversion while another thread's is under way: a program's finder makes the import
    # of datetime wait with the lock released, and the main thread returns as soon as it is asked.
    # A conversion that imported would wait in the import machinery's lock, which the finalisation
    # frees under it (SIGSEGV); the module imported what it uses at start-up, and the finder is
    # never asked.
    "first conversion beside an import": """
        class SlowDatetime:
            def find_spec(self, name, path=None, target=None):
                if name == "datetime":
                    gives_up_the_lock()
                    time.sleep(0.02)
                return None
        sys.meta_path.insert(0, SlowDatetime())
        RETURN_AFTER = 0
        call = lambda n: r.pelkjsondumps({"t": Text()})
        """,
    "download progress callback": """
        url = serve_file()
        def call(n):
            r.pelkwget(url, os.path.join(FOLDER, f"progress-{n}"), use_peer_cache=False,
                       progress_callback=lambda *args: gives_up_the_lock())
        """,
    "download audit callback": """
        url = serve_file()
        r.set_wget_audit_callback(lambda *args: [gives_up_the_lock() for _ in range(50)])
        call = lambda n: r.pelkwget(url, os.path.join(FOLDER, f"audit-{n}"), use_peer_cache=False)
        """,
}

# Threads looping on the route; the main thread returns once its Python code has run.
THREADS = f"""
def loop(n):
    while True:
        call(n)

for n in range(8):
    threading.Thread(target=loop, args=(n,), daemon=True).start()
assert ran.wait({30 * SLOWDOWN}), "the route ran no Python code"
time.sleep(RETURN_AFTER)
"""

# Runs for each route: the race is lost only now and then, on some interpreters rarely.
RUNS = 10


def route_code(route):
    return textwrap.dedent(COMMON) + textwrap.dedent(ROUTES[route]) + textwrap.dedent(THREADS)


def check_route(python, build_dir, base_dir, route, wrapper=(), runs=RUNS):
    """Runs the route's program `runs` times; raises AssertionError on the first that fails.
    `wrapper`: a command line the interpreter runs under, one that ends a child which hangs, say;
    each run's own bound comes after any such."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("PELK", "PYTHON"))}
    environment["PELKBASEDIR"] = str(base_dir)
    code = f"import sys\nsys.path.insert(0, {str(build_dir)!r})\n" + route_code(route)
    for run in range(runs):
        with tempfile.TemporaryDirectory() as folder:
            result = subprocess.run([*wrapper, str(python), "-c", code, folder], env=environment,
                                    capture_output=True, text=True, timeout=120 * SLOWDOWN)
        if result.returncode != 0:
            raise AssertionError(f"{route}, run {run}: exit {result.returncode}\n{result.stderr[-3000:]}")


# 3.10's own take_gil reads the freed interpreter when a daemon thread's sleep ends after the
# finalisation: the same threads in pure Python (a __str__ that calls time.sleep(0)) end with SIGSEGV
# there as well, so a crash on 3.10 says nothing of the module's frames.
INTERPRETER_CRASHES_ITSELF = sys.version_info[:2] == (3, 10)


if __name__ == "__main__":
    if INTERPRETER_CRASHES_ITSELF:
        print("exit with threads inside Python code of a call: skipped, this interpreter crashes in that shape itself")
        sys.exit(0)
    build, base = (Path(argument) for argument in sys.argv[1:3])
    failed = []
    for name in ROUTES:
        try:
            check_route(sys.executable, build, base, name)
        except (AssertionError, subprocess.TimeoutExpired) as failure:
            failed.append(name)
            print(failure)
    print(f"exit with threads inside Python code of a call: {len(ROUTES) - len(failed)} routes clean")
    sys.exit(1 if failed else 0)
