"""Caller paths that name a FIFO, where libraries (GSSAPI, OpenSSL, the dynamic loader) or a
local copy would open the name and wait for a writer for ever: each call fails at once with a
clear error. Each runs in a child process that a C-level watchdog ends if the call hangs, with a
ticking thread alongside."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import BUILD_DIR, SLOWDOWN

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers.certs import make_pki  # noqa: E402

LIMIT = 30 * SLOWDOWN  # seconds before the watchdog ends a hung child

CHILD = """
import faulthandler, os, socket, sys, threading, time
faulthandler.dump_traceback_later({limit}, exit=True)  # runs without the interpreter lock
sys.path.insert(0, {build!r})
import rizazovuraze as r
L = r.pyldap
fifo, certificate = sys.argv[1], sys.argv[2]  # certificate: a real one, with no key
ticks = []

def tick():
    while True:
        ticks.append(1)
        time.sleep(0.005)

threading.Thread(target=tick, daemon=True).start()
while not ticks:
    time.sleep(0.005)
listener = socket.create_server(("127.0.0.1", 0))  # accepts by its backlog: TLS set-up is reached

def ldap_client(**given):
    settings = L.PyLdapClientSettings(target_host="127.0.0.1", target_port=str(listener.getsockname()[1]),
                                      tls=True, timeout=2000)
    return L.PyLdapClient(settings, **given)

def bind(client):
    return client.bind(), client.result_string()

def with_tls(client, **files):
    client.new_tls_context(**files)
    return client

{setup}
before = len(ticks)
try:
    outcome = {call}
except Exception as error:
    outcome = "raised: " + str(error)
time.sleep(0.05)
print(repr(outcome))
print("ticked", len(ticks) > before)
"""

NEGOTIATE = '"Authorization: Negotiate YIIBAA=="'

CASES = {
    "keytab": ("", f"r.compute_negotiate_server_authenticate_header(fifo, {NEGOTIATE})", "not a regular file"),
    "ldap CA file": ("", "bind(ldap_client(ca_certificates_file=fifo))", "not a regular file"),
    "ldap certificate file": ("", "bind(with_tls(ldap_client(), certificate_file=fifo))", "not a regular file"),
    "ldap key file": ("", "bind(with_tls(ldap_client(), certificate_file=certificate, "
                          "private_key_file=fifo))", "not a regular file"),
    "ldap CA file of a new context": ("", "bind(with_tls(ldap_client(), ca_certificates_file=fifo))",
                                      "not a regular file"),
    "local copy source": ("", "r.pelkwget('file://' + fifo, os.path.dirname(fifo) + '/copy')", "not a regular file"),
    # The library itself named by a FIFO: not loaded, the system's copy is used instead.
    "GSSAPI library": ("L.set_gsslib(fifo)",
                       f"r.compute_negotiate_server_authenticate_header(certificate, {NEGOTIATE})",
                       "raised: "),
}


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.mark.parametrize("case", CASES)
def test_a_fifo_named_by_the_caller_fails_at_once(base_dir, pki, tmp_path, case):
    setup, call, expected = CASES[case]
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    code = CHILD.format(limit=LIMIT, build=str(BUILD_DIR), setup=setup, call=call)
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("PELK", "PYTHON"))}
    environment["PELKBASEDIR"] = str(base_dir)
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code), str(fifo), str(pki.client_cert)],
                            env=environment, capture_output=True, text=True, timeout=LIMIT + 60 * SLOWDOWN)
    assert "Timeout" not in result.stderr, f"the call hung:\n{result.stderr}"
    assert result.returncode == 0, result.stderr
    outcome, ticked = result.stdout.splitlines()[-2:]
    assert expected in outcome and (expected != "not a regular file" or str(fifo) in outcome), outcome
    assert ticked == "ticked True"
