"""Children forked by a host that uses the module: they can use it and exit, whatever the parent's
threads were doing at the fork, and they never change the parent's services."""
import hashlib
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers.certs import make_pki  # noqa: E402
from peers.common import free_port  # noqa: E402
from peers.nginx import start_nginx  # noqa: E402
from peers.slapd import ADMIN_DN, BASE_DN, Slapd  # noqa: E402
from conftest import BUILD_DIR, SLOWDOWN, forks_beside_threads, killed_after  # noqa: E402


@pytest.fixture
def pki(tmp_path):
    return make_pki(tmp_path / "pki")


@pytest.fixture
def nginx(tmp_path, pki):
    server = start_nginx(tmp_path / "nginx", pki)
    yield server
    server.stop()


# Waits for every child in `children` (pid: name), each for at most `seconds`; a child still
# running then is killed and reported as hung, one that failed as failed.
WAIT_FOR_CHILDREN = """
import os, signal, sys, time

def wait_for_children(children, seconds):
    deadline = time.monotonic() + seconds
    failed = []
    while children:
        for child, name in list(children.items()):
            ended, status = os.waitpid(child, os.WNOHANG)
            if ended:
                del children[child]
                if os.waitstatus_to_exitcode(status) != 0:
                    failed.append(f"{name} failed ({os.waitstatus_to_exitcode(status)})")
        if children and time.monotonic() > deadline:
            for child, name in children.items():
                os.kill(child, signal.SIGKILL)
                os.waitpid(child, 0)
                failed.append(f"{name} hung")
            break
        time.sleep(0.01)
    return failed
"""


@forks_beside_threads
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


@forks_beside_threads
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


@forks_beside_threads
def test_children_forked_while_the_first_download_sets_up_each_make_a_call(fresh, nginx, tmp_path):
    # Each round is a process of its own, whose first download (on a thread) sets up the transfer
    # engine: children are forked every millisecond or so from its start on, so that some find that
    # one-time set-up under way. Each child then makes a call of its own, bounded.
    (nginx.root / "file").write_bytes(b"x" * 2048)
    url = nginx.url("file", scheme="http")
    round_script = WAIT_FOR_CHILDREN + f"""
import threading
import rizazovuraze as r
url, folder = {url!r}, {str(tmp_path)!r}
round = sys.argv[1]
threading.Thread(target=r.pelkwget, args=(url, os.path.join(folder, f"first-{{round}}")),
                 kwargs=dict(use_peer_cache=False), daemon=True).start()
children = {{}}
for n in range(26):
    child = os.fork()
    if child == 0:
        try:
            r.pelkwget(url, os.path.join(folder, f"child-{{round}}-{{n}}"), use_peer_cache=False)
        finally:
            os._exit(0 if os.path.exists(os.path.join(folder, f"child-{{round}}-{{n}}")) else 3)
    children[child] = f"round {{round}}, child {{n}}"
    time.sleep(0.001)
failed = wait_for_children(children, {20 * SLOWDOWN})
print("\\n".join(failed), file=sys.stderr, flush=True)
os._exit(1 if failed else 0)
"""
    failures = []
    for round in range(8):
        result = fresh.run(round_script, str(round), check=False, wrapper=killed_after(120))
        if result.returncode != 0:
            failures.append(f"round {round}: exit {result.returncode}\n{result.stderr[-1500:]}")
    assert not failures, "\n".join(failures)


LIBRARIES = ("librizazovuraze-core.so", "rizazovuraze.so")


def imports(library, symbol):
    out = subprocess.run(["nm", "-D", "--undefined-only", str(BUILD_DIR / library)], capture_output=True, text=True,
                         check=True).stdout
    return symbol in out


def disassembly(library):
    return subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", str(BUILD_DIR / library)],
                          capture_output=True, text=True, check=True).stdout


def test_no_function_static_is_made_behind_a_guard_a_fork_could_find_taken():
    # A thread preempted inside the first construction of a function's static holds the static's
    # guard, which a child forked meanwhile finds taken for ever: its first call to that function
    # hangs. Too rare to show by forking, so the rule is read off the library: no code of ours asks
    # for such a guard (process-wide state is constant-initialised, made at load or a ForkSafeLazy).
    for library in LIBRARIES:
        if not imports(library, "__cxa_guard_acquire"):
            continue
        code = disassembly(library)
        guarded, function = set(), ""
        for line in code.splitlines():
            if line.endswith(">:"):
                function = line[line.index("<") + 1:-2]
            elif "__cxa_guard_acquire" in line:
                guarded.add(function)
        pytest.fail(f"{library}: functions with a guarded static:\n" + "\n".join(sorted(guarded)))


def test_no_static_of_ours_is_destroyed_at_exit():
    # Threads of ours may still run while the process exits and read our statics (a name lookup's
    # one-time set-up, a lock): so none is destroyed then, each is a NoDestructor, whose destructor,
    # registered at load like any, does nothing. Read off the library: every destructor a static
    # initialiser registers with __cxa_atexit (the last one whose address its function loads before
    # the call). One static is destroyed on purpose: the peer cache's stop at unload, a hook of
    # exit of its own (common/exit_phase.h).
    kept = re.compile(r"rz::NoDestructor<.*>::~NoDestructor\(\)|rz::peercache::.*::StopAtUnload::~StopAtUnload\(\)")
    for library in LIBRARIES:
        if not imports(library, "__cxa_atexit"):
            continue
        destroyed, function, loaded = set(), "", []
        for line in disassembly(library).splitlines():
            if line.endswith(">:"):
                function, loaded = line[line.index("<") + 1:-2], []
            elif found := re.search(r"# \w+ <(.*::~.*)>$", line):
                loaded.append(found.group(1))
            elif "<__cxa_atexit@plt>" in line and re.search(r"\b(call|jmp)\b", line) and function != "atexit":
                destructor = loaded[-1] if loaded else f"(none found in {function})"
                if not kept.fullmatch(destructor):
                    destroyed.add(destructor)
        assert not destroyed, f"{library}: statics destroyed at exit:\n" + "\n".join(sorted(destroyed))


# How a child forked inside the progress callable leaves it.
LEAVE_THE_CALLBACK = {
    "sys.exit": "sys.exit(7)",
    "an exception": "raise RuntimeError('the child leaves')",
    "a return": "return False",
}


@forks_beside_threads
@pytest.mark.parametrize("scheme", ["https", "http"])
@pytest.mark.parametrize("way", LEAVE_THE_CALLBACK)
def test_a_child_forked_in_the_progress_callable_ends_its_copy_and_the_parent_completes(
        fresh, nginx, pki, tmp_path, scheme, way):
    # The download is slow (nginx paces /slow/), so that the fork comes in its middle. The child's
    # copy of the transfer ends at once with an error, whichever way it leaves the callable; the
    # parent's goes on over the same connection, into the same ".part", and completes whole.
    data = os.urandom(512 * 1024)
    (nginx.root / "big.bin").write_bytes(data)
    target = tmp_path / "big.bin"
    seen = tmp_path / "seen by the child"
    fresh.run(WAIT_FOR_CHILDREN + f"""
import hashlib
import rizazovuraze as r
parent = os.getpid()
forked = {{}}

def progress(received, total, speed, url):
    if received > 0 and not forked:
        child = os.fork()
        if child == 0:
            {LEAVE_THE_CALLBACK[way]}
        forked[child] = "the child"
    return False

try:
    got = r.pelkwget({nginx.url("slow/big.bin", scheme=scheme)!r}, {str(target)!r},
                     verify_cert={str(pki.root)!r}, use_peer_cache=False, progress_callback=progress)
except BaseException as error:
    if os.getpid() == parent:
        raise
    with open({str(seen)!r}, "w") as seen:
        seen.write(f"{{type(error).__name__}}: {{error}}")
    raise
if os.getpid() != parent:
    with open({str(seen)!r}, "w") as seen:
        seen.write(f"returned {{got!r}}")
    os._exit(9)
assert forked, "no progress came during the download"
assert got == {str(target)!r}
with open(got, "rb") as file:
    assert hashlib.sha256(file.read()).hexdigest() == {hashlib.sha256(data).hexdigest()!r}
# The child ended of itself, by the error its copy of the download raised.
ended = wait_for_children(forked, {30 * SLOWDOWN})
assert len(ended) == 1 and ended[0].startswith("the child failed"), ended
""", wrapper=killed_after(120))
    told = seen.read_text()
    expected = {"sys.exit": "7", "an exception": "the child leaves",
                "a return": "the transfer belongs to the process this one was forked from"}[way]
    assert expected in told, told


@pytest.fixture(scope="module")
def slapd(tmp_path_factory):
    server = Slapd(tmp_path_factory.mktemp("slapd"), make_pki(tmp_path_factory.mktemp("pki")))
    yield server
    server.stop()


# A directory whose certificate comes from the same authority as the nginx fixture's.
@pytest.fixture
def slapd_of_pki(tmp_path, pki):
    server = Slapd(tmp_path / "slapd", pki)
    yield server
    server.stop()


# How a child leaves the LDAP client it inherited.
LEAVE_THE_LDAP_CLIENT = {"close()": "c.close()", "its destructor": "del c", "the interpreter's exit": "pass"}


@pytest.mark.parametrize("tls", [False, True], ids=["ldap", "ldaps"])
@pytest.mark.parametrize("leave", LEAVE_THE_LDAP_CLIENT)
def test_a_pre_forked_child_searches_beside_the_parent_and_leaves_its_connection_alone(
        fresh, slapd, tmp_path, tls, leave):
    # Parent and child search at once with the client bound before the fork, each for the other of
    # two users in turn: an answer read by the wrong process, or as another request's, names the
    # wrong entry or none. The child's searches go over a connection of its own; its close sends
    # nothing on the parent's (no unbind, no TLS close_notify), so the parent goes on over the very
    # same connection: its message ids never start again from a reconnection.
    report = tmp_path / "child"
    result = fresh.run(WAIT_FOR_CHILDREN + f"""
import json
import rizazovuraze as r
L = r.pyldap
settings = L.PyLdapClientSettings(
    target_host="127.0.0.1", target_port={str(slapd.ldaps_port if tls else slapd.ldap_port)!r}, tls={tls},
    username={ADMIN_DN!r}, password={slapd.admin_password!r}, allow_unsafe_password_bin=True)
c = L.PyLdapClient(settings, ca_certificates_file={str(slapd.pki.root)!r})
assert c.bind(), c.result_string()
dns = {{name: dn for name, (dn, _) in {slapd.users!r}.items()}}

def search_in_turn(names, rounds):
    wrong = []
    for n in range(rounds):
        name = names[n % 2]
        if not c.search("ou=people,{BASE_DN}", False, f"(uid={{name}})", ["uid"]):
            wrong.append(f"{{n}}: {{c.result_string()}}")
        elif [entry.object_name for entry in c.search_result()] != [dns[name]]:
            wrong.append(f"{{n}}: {{[entry.object_name for entry in c.search_result()]}} for {{name}}")
    return wrong

seq = c.seq()
child = os.fork()
if child == 0:
    wrong = search_in_turn(["bob", "alice"], 100)
    with open({str(report)!r}, "w") as told:
        told.write(json.dumps(wrong))
    {LEAVE_THE_LDAP_CLIENT[leave]}
    sys.exit(0)
wrong = search_in_turn(["alice", "bob"], 100)
failed = wait_for_children({{child: "the child"}}, {60 * SLOWDOWN})
wrong += search_in_turn(["alice", "bob"], 10)
print(json.dumps({{"parent": wrong, "child": failed, "seq": c.seq() - seq}}))
""", wrapper=killed_after(120))
    outcome = json.loads(result.stdout)
    assert outcome == {"parent": [], "child": [], "seq": 110}, outcome
    assert json.loads(report.read_text()) == []


# A host's fork pool whose tasks download over HTTPS and then bind over LDAPS, while threads of the
# host download over HTTPS all the while: each fork may come while one of them is inside OpenSSL.
POOL_ROUNDS = """
import concurrent.futures.process, multiprocessing.pool, os, sys, threading  # before the import trims sys.path
import rizazovuraze as r
url, ca, port, dn, password, folder, kind, rounds = sys.argv[1:9]

def download(name):
    r.pelkwget(url, os.path.join(folder, name), verify_cert=ca, use_peer_cache=False)

def task(n):
    download(f"task-{os.getpid()}-{n}")
    settings = r.pyldap.PyLdapClientSettings(target_host="127.0.0.1", target_port=port, username=dn,
                                             password=password, tls=True)
    client = r.pyldap.PyLdapClient(settings, ca_certificates_file=ca)
    return client.bind()

def keep_downloading(n):
    while True:
        download(f"thread-{n}")

for n in range(3):
    threading.Thread(target=keep_downloading, args=(n,), daemon=True).start()
context = multiprocessing.get_context("fork")
hung = []
for round in range(int(rounds)):
    if kind == "ProcessPoolExecutor":
        pool = concurrent.futures.ProcessPoolExecutor(4, mp_context=context)
        results = [pool.submit(task, n) for n in range(8)]
        done, waiting = concurrent.futures.wait(results, timeout=SECONDS)
        ok = not waiting and all(result.result() for result in done)
    else:
        pool = context.Pool(4, maxtasksperchild=1)
        results = pool.map_async(task, range(8))
        results.wait(SECONDS)
        ok = results.ready() and all(results.get())
    if not ok:
        # A pool with a hung worker is left as it is: its own ending would wait for that worker.
        hung.append(round)
        for worker in multiprocessing.active_children():
            worker.kill()
    elif kind == "ProcessPoolExecutor":
        pool.shutdown()
    else:
        pool.close()
        pool.join()
print(f"rounds with a hung worker: {hung}", file=sys.stderr, flush=True)
os._exit(1 if hung else 0)
"""


# A stress run, not part of the suite: now and then a worker still hangs (1 round in some hundreds
# on a machine loaded to several times its cores). Where it was caught, the worker's first download
# waited in libcurl's check of OpenSSL's random generator for the generator's lock, which a thread
# of the parent held inside its own transfer when the pool forked: a step of libcurl's that no fork
# can wait for. The same pool downloading with Python's own urllib and ssl hangs as often or more
# (in OpenSSL's locks as well). The module's own routes are covered one by one by the fork-waits
# tests of the C++ suites. RZ_FORK_POOL_STRESS=1 runs it.
@pytest.mark.skipif(not os.environ.get("RZ_FORK_POOL_STRESS"), reason="a stress run: RZ_FORK_POOL_STRESS=1")
@forks_beside_threads
@pytest.mark.parametrize("kind", ["ProcessPoolExecutor", "multiprocessing.Pool"])
def test_pool_workers_forked_beside_tls_threads_download_and_bind_over_ldaps(fresh, nginx, slapd_of_pki, pki, tmp_path, kind):
    (nginx.root / "file").write_bytes(b"x" * 2048)
    dn, password = slapd_of_pki.users["alice"]
    command, environment = fresh.command(POOL_ROUNDS.replace("SECONDS", str(20 * SLOWDOWN)), nginx.url("file"),
                                         str(pki.root), str(slapd_of_pki.ldaps_port), dn, password, str(tmp_path), kind, "40",
                                         wrapper=killed_after(900))
    result = subprocess.run(command, env=environment, capture_output=True, text=True)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr[-3000:]}"
