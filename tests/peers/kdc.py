"""An MIT Kerberos KDC on loopback with a user (password) and an HTTP service principal (keytab),
and a Python HTTP server that accepts Negotiate with python3-gssapi."""
import os
import subprocess
from pathlib import Path

from .common import free_port, stop, wait_listening

REALM = "RZTEST.LOCAL"
USER = "alice"
USER_PASSWORD = "Alice-pw-1"
SERVICE_HOST = "localhost"


class Kdc:
    def __init__(self, directory):
        d = Path(directory)
        d.mkdir(parents=True, exist_ok=True)
        self.dir = d
        self.port = free_port()
        self.krb5_conf = d / "krb5.conf"
        self.keytab = d / "http.keytab"
        self.krb5_conf.write_text(
            f"[libdefaults]\n default_realm = {REALM}\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
            f" rdns = false\n udp_preference_limit = 1\n"
            f"[realms]\n {REALM} = {{\n  kdc = 127.0.0.1:{self.port}\n }}\n"
            f"[domain_realm]\n {SERVICE_HOST} = {REALM}\n")
        (d / "kdc.conf").write_text(
            f"[kdcdefaults]\n kdc_ports = {self.port}\n kdc_tcp_ports = {self.port}\n"
            f"[realms]\n {REALM} = {{\n  database_name = {d}/principal\n  key_stash_file = {d}/stash\n"
            f"  acl_file = {d}/kadm5.acl\n }}\n")
        self.env = dict(os.environ, KRB5_CONFIG=str(self.krb5_conf), KRB5_KDC_PROFILE=str(d / "kdc.conf"),
                        KRB5CCNAME=f"FILE:{d}/ccache")

        def run(*command):
            subprocess.run(command, env=self.env, check=True, capture_output=True)

        run("kdb5_util", "-r", REALM, "-P", "master-pw", "create", "-s")
        run("kadmin.local", "-r", REALM, "-q", f"addprinc -pw {USER_PASSWORD} {USER}")
        run("kadmin.local", "-r", REALM, "-q", f"addprinc -randkey HTTP/{SERVICE_HOST}")
        run("kadmin.local", "-r", REALM, "-q", f"ktadd -k {self.keytab} HTTP/{SERVICE_HOST}")
        self.process = subprocess.Popen(["krb5kdc", "-n", "-r", REALM], env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_listening(self.port)
        except Exception:
            stop(self.process)
            raise

    def add_service(self, principal, keytab):
        """A service principal with a random key, written to the keytab file `keytab`."""
        for query in (f"addprinc -randkey {principal}", f"ktadd -k {keytab} {principal}"):
            subprocess.run(["kadmin.local", "-r", REALM, "-q", query], env=self.env, check=True, capture_output=True)

    def stop(self):
        stop(self.process)


NEGOTIATE_SERVER = r'''
import base64, sys, gssapi
from http.server import BaseHTTPRequestHandler, HTTPServer

class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        header = self.headers.get("Authorization", "")
        if not header.startswith("Negotiate "):
            self.send_response(401)
            self.send_header("WWW-Authenticate", "Negotiate")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        context = gssapi.SecurityContext(usage="accept", creds=gssapi.Credentials(usage="accept"))
        context.step(base64.b64decode(header[len("Negotiate "):]))
        body = str(context.initiator_name).encode()
        self.send_response(200 if context.complete else 403)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

server = HTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
server.serve_forever()
'''


class NegotiateServer:
    """A Python HTTP server whose replies need Kerberos Negotiate with the KDC's service key."""

    def __init__(self, kdc):
        self.port = free_port()
        env = dict(kdc.env, KRB5_KTNAME=str(kdc.keytab))
        self.process = subprocess.Popen(["/usr/bin/python3", "-c", NEGOTIATE_SERVER, str(self.port)], env=env)
        try:
            wait_listening(self.port)
        except Exception:
            stop(self.process)
            raise
        self.url = f"http://{SERVICE_HOST}:{self.port}/"

    def stop(self):
        stop(self.process)
