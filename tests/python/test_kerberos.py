"""klist against MIT klist on keytabs made by ktutil, and the server side of Negotiate against
curl and python3-gssapi clients of a loopback MIT KDC."""
import base64
import os
import re
import struct
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers import kdc as kdc_peer  # noqa: E402
from peers.common import free_port, start_listening, start_on_free_ports, stop  # noqa: E402
from peers.slowdown import SLOWDOWN  # noqa: E402

ENCTYPES = {"aes256-cts-hmac-sha1-96": 18, "aes128-cts-hmac-sha1-96": 17, "aes128-cts-hmac-sha256-128": 19,
            "aes256-cts-hmac-sha384-192": 20, "arcfour-hmac": 23, "DEPRECATED:arcfour-hmac": 23}


def ktutil(path, entries):
    script = "".join(f"addent -password -p {principal} -k {kvno} -e {enctype}\n{password}\n"
                     for principal, kvno, enctype, password in entries)
    subprocess.run(["ktutil"], input=script + f"wkt {path}\nq\n", text=True, check=True, capture_output=True)
    return path


def mit_klist(path):
    out = subprocess.run(["klist", "-k", "-t", "-e", "-K", str(path)], check=True, capture_output=True, text=True,
                         env=dict(os.environ, LC_ALL="C", TZ="UTC")).stdout
    return [(int(kvno), stamp, principal, ENCTYPES[enctype], bytes.fromhex(key))
            for kvno, stamp, principal, enctype, key in
            re.findall(r"^\s*(\d+) (\S+ \S+) (\S+) \((\S+)\)\s+\(0x([0-9a-f]+)\)$", out, re.M)]


def ours(r, path):
    return [(e["key_version"], time.strftime("%m/%d/%y %H:%M:%S", time.gmtime(e["timestamp"])), e["principal"],
             e["enc_type"], e["key"]) for e in r.klist(str(path))]


@pytest.fixture(scope="module")
def keytab(tmp_path_factory):
    return ktutil(tmp_path_factory.mktemp("kt") / "made.keytab", [
        ("HTTP/web.example@EXAMPLE.COM", 300, "aes256-cts-hmac-sha1-96", "Passw0rd"),
        ("alice@EXAMPLE.COM", 2, "aes128-cts-hmac-sha1-96", "Passw0rd"),
        ("host/a/b@OTHER.REALM", 7, "aes256-cts-hmac-sha384-192", "x")])


def test_klist_agrees_with_mit_klist(r, keytab):
    expected = mit_klist(keytab)
    assert len(expected) == 3 and expected[0][0] == 300
    assert ours(r, keytab) == expected
    entry = r.klist(keytab_path=str(keytab))[0]
    assert list(entry) == ["principal", "key_version", "timestamp", "enc_type", "name_type", "key"]
    assert entry["name_type"] == 1 and isinstance(entry["key"], bytes)


def test_holes_and_the_first_format(r, keytab, tmp_path):
    data = keytab.read_bytes()
    holed = tmp_path / "holed.keytab"
    holed.write_bytes(data[:2] + struct.pack(">i", -20) + b"\xee" * 20 + data[2:])
    assert ours(r, holed) == mit_klist(holed) == mit_klist(keytab)
    # format 0x0501: host byte order, the realm counted among the components, no name type
    def counted(text):
        return struct.pack("<H", len(text)) + text
    body = (struct.pack("<H", 3) + counted(b"R.ORG") + counted(b"HTTP") + counted(b"h")
            + struct.pack("<IB", 1700000000, 9) + struct.pack("<H", 17) + counted(b"k" * 16))
    first = tmp_path / "first.keytab"
    first.write_bytes(b"\x05\x01" + struct.pack("<i", len(body)) + body)
    assert r.klist(str(first)) == [{"principal": "HTTP/h@R.ORG", "key_version": 9, "timestamp": 1700000000,
                                    "enc_type": 17, "name_type": 0, "key": b"k" * 16}]
    assert ours(r, first) == mit_klist(first)


def test_klist_errors(r, keytab, tmp_path):
    bad = tmp_path / "bad.keytab"
    truncated = tmp_path / "truncated.keytab"
    truncated.write_bytes(keytab.read_bytes()[:40])
    for content in (b"not a keytab", b"\x05\x02" + struct.pack(">i", 1000) + b"short"):
        bad.write_bytes(content)
        with pytest.raises(Exception, match=r"^Unable to read keytab file %s$" % re.escape(str(bad))):
            r.klist(str(bad))
    with pytest.raises(Exception, match=r"^Unable to read keytab file "):
        r.klist(str(truncated))
    missing = tmp_path / "missing.keytab"
    with pytest.raises(Exception, match=r"^keytab file %s does not exist\.$" % re.escape(str(missing))):
        r.klist(str(missing))


@pytest.fixture(scope="module")
def kdc(tmp_path_factory):
    server = kdc_peer.Kdc(tmp_path_factory.mktemp("kdc"))
    subprocess.run(["kinit", kdc_peer.USER], input=kdc_peer.USER_PASSWORD + "\n", text=True, env=server.env,
                   check=True, capture_output=True)
    yield server
    server.stop()


# The module keeps only the base directory in sys.path: whatever the server needs is imported first.
SERVER = """
import encodings.idna, sys
from http.server import BaseHTTPRequestHandler, HTTPServer
import rizazovuraze as r

class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        try:
            answer = r.compute_negotiate_server_authenticate_header(sys.argv[2], str(self.headers))
        except Exception:
            self.send_response(401)
            self.send_header("WWW-Authenticate", "Negotiate")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = answer["auth_user"].encode()
        name, value = answer["www_authenticate"].split(": ", 1)
        self.send_response(200)
        self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

HTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
"""


def test_curl_negotiates_with_our_server(kdc, tmp_path):
    from conftest import BUILD_DIR, prepare_basedir
    base = prepare_basedir(tmp_path / "base")
    env = {k: v for k, v in kdc.env.items() if not k.startswith(("PELK", "PYTHON"))}
    env["PELKBASEDIR"] = str(base)
    prologue = f"import sys\nsys.path.insert(0, {str(BUILD_DIR)!r})\n"

    def start():
        port = free_port()
        return port, start_listening([sys.executable, "-c", prologue + SERVER, str(port), str(kdc.keytab)], [port],
                                     env=env)

    port, server = start_on_free_ports(start)
    try:
        result = subprocess.run(["curl", "-sS", "--fail", "--negotiate", "-u", ":",
                                 f"http://{kdc_peer.SERVICE_HOST}:{port}/"],
                                env=kdc.env, capture_output=True, text=True, timeout=60 * SLOWDOWN)
    finally:
        stop(server)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{kdc_peer.USER}@{kdc_peer.REALM}".lower()


def test_kerberos_token_and_mutual_reply(kdc, tmp_path):
    # a bare Kerberos token (no SPNEGO wrapping) from python3-gssapi, in a process of its own
    client = textwrap.dedent("""
        import base64, sys, gssapi
        name = gssapi.Name("HTTP@localhost", gssapi.NameType.hostbased_service)
        ctx = gssapi.SecurityContext(name=name, mech=gssapi.MechType.kerberos, usage="initiate",
                                     flags=gssapi.RequirementFlag.mutual_authentication)
        print(base64.b64encode(ctx.step()).decode(), flush=True)
        reply = sys.stdin.readline().strip()
        ctx.step(base64.b64decode(reply))
        print("complete" if ctx.complete else "incomplete")
    """)
    process = subprocess.Popen(["/usr/bin/python3", "-c", client], env=kdc.env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    token = process.stdout.readline().strip()
    from conftest import Interpreter, prepare_basedir
    fresh = Interpreter(prepare_basedir(tmp_path / "base"))
    answer = fresh.run(f"""
        import json, rizazovuraze as r
        headers = "Host: localhost\\r\\nauthorization:  NEGOTIATE {token}  \\r\\nAccept: */*"
        print(json.dumps(r.compute_negotiate_server_authenticate_header({str(kdc.keytab)!r}, headers)))
    """, env={k: v for k, v in kdc.env.items() if k.startswith("KRB5")}).stdout
    import json
    result = json.loads(answer)
    assert result["auth_user"] == "alice@rztest.local"
    assert result["www_authenticate"].startswith("WWW-Authenticate: Negotiate ")
    out, _ = process.communicate(result["www_authenticate"].split(" ", 2)[2] + "\n", timeout=30 * SLOWDOWN)
    assert out.strip() == "complete"


def test_negotiate_errors(r, kdc, tmp_path):
    with pytest.raises(Exception, match=r"^Error computing kerberos server header\. No AuthUser$"):
        r.compute_negotiate_server_authenticate_header(str(kdc.keytab), "Host: x\r\nAccept: */*")
    missing = tmp_path / "none.keytab"
    with pytest.raises(Exception, match=r"^keytab file %s does not exist\.$" % re.escape(str(missing))):
        r.compute_negotiate_server_authenticate_header(str(missing), "Authorization: Negotiate AAAA")
    with pytest.raises(Exception, match=r"^Negotiate authentication failed: "):
        r.compute_negotiate_server_authenticate_header(
            str(kdc.keytab), "Authorization: Negotiate " + base64.b64encode(b"\x60\x03garbage").decode())
