"""A SystemExit raised by Python code that a call runs (a property or value of a login context, a
conversion's __str__, a download's callback) on the main thread, on a thread of its own and as a
pool's task: it becomes the call's own exception, as pure Python passes it on, or, from a hook no
caller can receive, is written on sys.stderr while the call goes on. Never does the process end
from that thread (which hangs a process whose main thread joins it), and nothing is imported on the
way. Run as a script with an interpreter, it checks the module built for that interpreter (the
per-interpreter smoke test): python system_exit_routes.py BUILD_DIR BASE_DIR."""
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers.slowdown import SLOWDOWN  # noqa: E402

# One process for every route, which must end by itself with status 0 once the main thread is done.
PROGRAM = """
import builtins, http.server, json, os, threading
from concurrent.futures import ThreadPoolExecutor

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # written whole: send_response imports, beside the calls whose imports are counted
        self.wfile.write(b"HTTP/1.0 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nhello")
    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
url = f"http://127.0.0.1:{server.server_address[1]}/file"
import rizazovuraze as r  # last: it keeps only its own folders in sys.path
folder = sys.argv[1]

class Exiting:
    def __str__(self):
        sys.exit(7)

class Exits:
    def __repr__(self):
        sys.exit(7)

class Login:
    @property
    def user(self):
        sys.exit(7)

class TokenLogin:
    user = "bob"
    token = Exits()  # not a str: read as its repr

def exiting(*args):
    sys.exit(7)

downloads = iter(range(100))
ROUTES = {
    "login context's property": lambda: r.pelkserver_request(os.path.join(folder, "none.ini"), "api",
                                                             auth_context=Login(), use_ssl_auth=False),
    "login context's value": lambda: r.pelkserver_request(os.path.join(folder, "none.ini"), "api",
                                                          auth_context=TokenLogin(), use_ssl_auth=False),
    "template names of an object's text": lambda: r.get_template_filenames(Exiting(), "app"),
    "json of an object's text": lambda: r.pelkjsondumps({"t": Exiting()}),
    "template of an object's text": lambda: r.render_mustache("{{t}}", {"t": Exiting()}),
    "download progress callback": lambda: r.pelkwget(url, os.path.join(folder, f"file-{next(downloads)}"),
                                                     use_peer_cache=False, progress_callback=exiting),
    # Last: the hook stays for every download after it.
    "download audit callback": lambda: r.set_wget_audit_callback(exiting) or r.pelkwget(
        url, os.path.join(folder, f"file-{next(downloads)}"), use_peer_cache=False) is not None,
}

imported = []
real_import = builtins.__import__
def recording_import(name, *args, **kwargs):
    imported.append(name)
    return real_import(name, *args, **kwargs)

def outcome(call):
    try:
        return repr(call())
    except SystemExit as stop:
        return f"SystemExit {stop.code}"
    except BaseException as failure:
        return f"{type(failure).__name__}: {failure}"

outcomes = {}
pool = ThreadPoolExecutor(2)
builtins.__import__ = recording_import
for name, call in ROUTES.items():
    outcomes[name, "main"] = outcome(call)
    worker = threading.Thread(target=lambda: outcomes.__setitem__((name, "thread"), outcome(call)))
    worker.start()
    worker.join()
    outcomes[name, "pool"] = outcome(pool.submit(call).result)
builtins.__import__ = real_import
pool.shutdown()
print(json.dumps({"imported": imported, "outcomes": [[*key, value] for key, value in outcomes.items()]}))
"""


EXITS = dict.fromkeys(("main", "thread", "pool"), "SystemExit 7")
RETURNS = dict.fromkeys(("main", "thread", "pool"), "True")
EXPECTED = {"login context's property": EXITS, "login context's value": EXITS,
            "template names of an object's text": EXITS, "json of an object's text": EXITS,
            "template of an object's text": EXITS, "download progress callback": EXITS,
            "download audit callback": RETURNS}


def check_routes(python, build_dir, base_dir, timeout):
    """Runs the program; raises AssertionError when a route ends otherwise than EXPECTED."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("PELK", "PYTHON"))}
    environment["PELKBASEDIR"] = str(base_dir)
    code = f"import sys\nsys.path.insert(0, {str(build_dir)!r})\n" + PROGRAM
    with tempfile.TemporaryDirectory() as folder:
        result = subprocess.run([str(python), "-c", code, folder], env=environment, capture_output=True, text=True,
                                timeout=timeout)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stderr[-3000:]}"
    report = json.loads(result.stdout.splitlines()[-1])  # after the downloads' progress lines
    assert report["imported"] == [], report["imported"]
    outcomes = {(route, where): value for route, where, value in report["outcomes"]}
    assert outcomes == {(route, where): value for route, values in EXPECTED.items() for where, value in values.items()}
    # The audit hook's error, which no caller can receive, is written with its frames, each time.
    reports = result.stderr.split("Traceback (most recent call last):\n")[1:]
    assert len(reports) == 3, result.stderr
    for text in reports:
        assert 'File "<string>", line ' in text and ", in exiting\n" in text and text.endswith("SystemExit: 7\n"), text


if __name__ == "__main__":
    build, base = (Path(argument) for argument in sys.argv[1:3])
    check_routes(sys.executable, build, base, timeout=120 * SLOWDOWN)
    print(f"SystemExit in Python code of a call: {len(EXPECTED)} routes clean")
