"""An MIT Kerberos KDC on loopback with a user (password) and an HTTP service principal (keytab),
and a Python HTTP server that accepts Negotiate with python3-gssapi."""
import os
import subprocess
from pathlib import Path

from .common import free_port, start_listening, start_on_free_ports, stop

REALM = "RZTEST.LOCAL"
USER = "alice"
USER_PASSWORD = "Alice-pw-1"
SERVICE_HOST = "localhost"


class Kdc:
    def __init__(self, directory):
        d = Path(directory)
        d.mkdir(parents=True, exist_ok=True)
        self.dir = d
        self.krb5_conf = d / "krb5.conf"
        self.keytab = d / "http.keytab"
        self.env = dict(os.environ, KRB5_CONFIG=str(self.krb5_conf), KRB5_KDC_PROFILE=str(d / "kdc.conf"),
                        KRB5CCNAME=f"FILE:{d}/ccache")
        self._configure(free_port(udp=True))

        def run(*command):
            subprocess.run(command, env=self.env, check=True, capture_output=True)

        run("kdb5_util", "-r", REALM, "-P", "master-pw", "create", "-s")
        run("kadmin.local", "-r", REALM, "-q", f"addprinc -pw {USER_PASSWORD} {USER}")
        run("kadmin.local", "-r", REALM, "-q", f"addprinc -randkey HTTP/{SERVICE_HOST}")
        run("kadmin.local", "-r", REALM, "-q", f"ktadd -k {self.keytab} HTTP/{SERVICE_HOST}")
        self.process = None
        start_on_free_ports(self._start)

    def _configure(self, port):
        """The client's and the KDC's configuration for a KDC on `port` (UDP and TCP)."""
        self.port = port
        self.krb5_conf.write_text(
            f"[libdefaults]\n default_realm = {REALM}\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
            f" rdns = false\n udp_preference_limit = 1\n"
            f"[realms]\n {REALM} = {{\n  kdc = 127.0.0.1:{port}\n }}\n"
            f"[domain_realm]\n {SERVICE_HOST} = {REALM}\n")
        (self.dir / "kdc.conf").write_text(
            f"[kdcdefaults]\n kdc_ports = {port}\n kdc_tcp_ports = {port}\n"
            f"[realms]\n {REALM} = {{\n  database_name = {self.dir}/principal\n  key_stash_file = {self.dir}/stash\n"
            f"  acl_file = {self.dir}/kadm5.acl\n }}\n")

    def _start(self):
        if self.process is not None:  # a try before, whose port was taken
            self._configure(free_port(udp=True))
        # krb5kdc listens on UDP and TCP; the clients of the tests use TCP, but a taken UDP port
        # ends the KDC all the same.
        self.process = start_listening(["krb5kdc", "-n", "-r", REALM], [self.port], env=self.env)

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
        env = dict(kdc.env, KRB5_KTNAME=str(kdc.keytab))
        start_on_free_ports(lambda: self._start(env))
        self.url = f"http://{SERVICE_HOST}:{self.port}/"

    def _start(self, env):
        self.port = free_port()
        self.process = start_listening(["/usr/bin/python3", "-c", NEGOTIATE_SERVER, str(self.port)], [self.port],
                                       env=env)

    def stop(self):
        stop(self.process)
