"""A SystemExit raised by Python code that a call runs (a property or value of a login context, a
conversion's __str__, a download's callback) on the main thread, on a thread of its own and as a
pool's task: it becomes the call's own exception, as pure Python passes it on, or, from a hook no
caller can receive, reaches the host's own sys.excepthook or, under the interpreter's default, is
written on sys.stderr while the call goes on. Never does the process end from that thread (which
hangs a process whose main thread joins it), and nothing is imported on the way. A KeyboardInterrupt
passes on as a SystemExit does, and an error whose traceback leads back to itself is written all
the same. Run as a script with an interpreter, it checks the module built for that interpreter (the
per-interpreter smoke test): python system_exit_routes.py BUILD_DIR BASE_DIR."""
import json
import os
import re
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

class Disguised:
    @property
    def __class__(self):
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

class Exporting:
    def __init__(self, kind):
        self.kind = kind
    def __buffer__(self, flags):
        raise self.kind(7)

class Link:  # a traceback as its attributes show it
    pass

class SelfLinked(Exception):
    @property
    def __traceback__(self):
        link = Link()
        link.tb_frame, link.tb_lineno, link.tb_next = sys._getframe(), 1, link
        return link

def self_linked(*args):
    raise SelfLinked(7)

received = []
def receiving(kind, value, traceback):
    received.append(f"{kind.__name__} {value} in {traceback.tb_frame.f_code.co_name}")

def download_with_excepthook(hook):
    received.clear()
    sys.excepthook = hook
    try:
        return r.set_wget_audit_callback(exiting) or r.pelkwget(
            url, os.path.join(folder, f"file-{next(downloads)}"), use_peer_cache=False) is not None and received[:]
    finally:
        sys.excepthook = sys.__excepthook__

downloads = iter(range(100))
ROUTES = {
    "login context's property": lambda: r.pelkserver_request(os.path.join(folder, "none.ini"), "api",
                                                             auth_context=Login(), use_ssl_auth=False),
    "login context's value": lambda: r.pelkserver_request(os.path.join(folder, "none.ini"), "api",
                                                          auth_context=TokenLogin(), use_ssl_auth=False),
    "template names of an object's text": lambda: r.get_template_filenames(Exiting(), "app"),
    "json of an object's text": lambda: r.pelkjsondumps({"t": Exiting()}),
    "template of an object's text": lambda: r.render_mustache("{{t}}", {"t": Exiting()}),
    "LDAP user's object part": lambda: r.pyldap.PyLdapUser(a_ldap_object=Disguised()),
    "download progress callback": lambda: r.pelkwget(url, os.path.join(folder, f"file-{next(downloads)}"),
                                                     use_peer_cache=False, progress_callback=exiting),
    # The audit callback's routes last: a callback stays for every download after it.
    "download audit callback": lambda: r.set_wget_audit_callback(exiting) or r.pelkwget(
        url, os.path.join(folder, f"file-{next(downloads)}"), use_peer_cache=False) is not None,
    "download audit callback's self-linked traceback": lambda: r.set_wget_audit_callback(self_linked) or r.pelkwget(
        url, os.path.join(folder, f"file-{next(downloads)}"), use_peer_cache=False) is not None,
    "download audit callback to the host's excepthook": lambda: download_with_excepthook(receiving),
    "download audit callback to an exiting excepthook": lambda: download_with_excepthook(exiting),
}
if sys.version_info >= (3, 12):  # where a Python class can be bytes-like
    ROUTES["rsa_sign's bytes-like argument"] = lambda: r.rsa_sign(Exporting(SystemExit), b"", b"")
    ROUTES["rsa_verify's bytes-like argument"] = lambda: r.rsa_verify(b"", Exporting(KeyboardInterrupt), b"")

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
def run(name, where, call):
    print(f"{MARK}{name} / {where}", file=sys.stderr, flush=True)  # what follows on stderr is this run's
    outcomes[name, where] = outcome(call)

pool = ThreadPoolExecutor(2)
builtins.__import__ = recording_import
for name, call in ROUTES.items():
    run(name, "main", call)
    worker = threading.Thread(target=run, args=(name, "thread", call))
    worker.start()
    worker.join()
    run(name, "pool", lambda: pool.submit(call).result())
builtins.__import__ = real_import
pool.shutdown()
print(json.dumps({"version": sys.version_info[:2], "imported": imported,
                  "outcomes": [[*key, value] for key, value in outcomes.items()]}))
"""
MARK = "@@ run of "


WHERE = ("main", "thread", "pool")
EXITS = dict.fromkeys(WHERE, "SystemExit 7")
RETURNS = dict.fromkeys(WHERE, "True")
EXPECTED = {"login context's property": EXITS, "login context's value": EXITS,
            "template names of an object's text": EXITS, "json of an object's text": EXITS,
            "template of an object's text": EXITS, "LDAP user's object part": EXITS,
            "download progress callback": EXITS,
            "download audit callback": RETURNS, "download audit callback's self-linked traceback": RETURNS,
            "download audit callback to the host's excepthook": dict.fromkeys(WHERE, "['SystemExit 7 in exiting']"),
            "download audit callback to an exiting excepthook": dict.fromkeys(WHERE, "[]")}
EXPECTED_FROM_3_12 = {"rsa_sign's bytes-like argument": EXITS,
                      "rsa_verify's bytes-like argument": dict.fromkeys(WHERE, "KeyboardInterrupt: 7")}

# What each route writes on sys.stderr, the frames' line numbers shown as N; nothing for the others.
EXIT_REPORT = 'Traceback (most recent call last):\n  File "<string>", line N, in exiting\nSystemExit: 7\n'
REPORTS = {"download audit callback": EXIT_REPORT,
           "download audit callback to an exiting excepthook":
               f"Error in sys.excepthook:\n{EXIT_REPORT}\nOriginal exception was:\n{EXIT_REPORT}"}


def check_routes(python, build_dir, base_dir, timeout):
    """Runs the program; raises AssertionError when a route ends otherwise than expected, else returns
    how many routes ran."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("PELK", "PYTHON"))}
    environment["PELKBASEDIR"] = str(base_dir)
    code = f"import sys\nsys.path.insert(0, {str(build_dir)!r})\nMARK = {MARK!r}\n" + PROGRAM
    with tempfile.TemporaryDirectory() as folder:
        result = subprocess.run([str(python), "-c", code, folder], env=environment, capture_output=True, text=True,
                                timeout=timeout)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stderr[-3000:]}"
    report = json.loads(result.stdout.splitlines()[-1])  # after the downloads' progress lines
    assert report["imported"] == [], report["imported"]
    outcomes = {(route, where): value for route, where, value in report["outcomes"]}
    expected = {**EXPECTED, **(EXPECTED_FROM_3_12 if tuple(report["version"]) >= (3, 12) else {})}
    expected = {(route, where): value for route, values in expected.items() for where, value in values.items()}
    assert outcomes == expected, {key: value for key, value in outcomes.items() if expected.get(key) != value}
    written = dict(run.split("\n", 1) for run in result.stderr.split(MARK)[1:])
    for (route, where) in outcomes:
        text = re.sub(r"line \d+", "line N", written[f"{route} / {where}"])
        if route == "download audit callback's self-linked traceback":
            # Its frames, as many as the report shows, all alike, and then the error.
            assert text.startswith("Traceback (most recent call last):\n") and text.endswith("SelfLinked: 7\n"), text
        else:
            assert text == REPORTS.get(route, ""), (route, where, text)
    return len(expected) // len(WHERE)


if __name__ == "__main__":
    build, base = (Path(argument) for argument in sys.argv[1:3])
    routes = check_routes(sys.executable, build, base, timeout=120 * SLOWDOWN)
    print(f"SystemExit in Python code of a call: {routes} routes clean")
