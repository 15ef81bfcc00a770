"""OpenLDAP slapd on loopback: its cn=config made with slapadd in a folder of its own, LDAP and
LDAPS each on a free port, a small directory with users whose passwords are drawn per run. It
can be killed by its pid and started again on the same ports."""
import os
import secrets
import signal
import subprocess
import time
from pathlib import Path

from .common import StartFailed, free_port, start_on_free_ports, stop, wait_listening

BASE_DN = "dc=rztest,dc=lan"
ADMIN_DN = f"cn=admin,{BASE_DN}"
SCHEMAS = ("core", "cosine", "inetorgperson")
# The database's largest size: the default ten megabytes hold a few thousand entries only. The map
# is sparse, so a large bound costs nothing until it is used.
MAP_SIZE = 4 << 30


class Slapd:
    def __init__(self, directory, pki, extra_ldif=""):
        """`extra_ldif`: more entries, loaded with the others before slapd starts."""
        self.extra_ldif = extra_ldif
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.pki = pki
        self.admin_password = secrets.token_urlsafe(12)
        self.users = {name: (f"uid={name},ou=people,{BASE_DN}", secrets.token_urlsafe(12))
                      for name in ("alice", "bob")}
        self.process = None
        self._configure()
        start_on_free_ports(self._start_on_free_ports)

    @property
    def ldap_uri(self):
        return f"ldap://127.0.0.1:{self.ldap_port}"

    @property
    def ldaps_uri(self):
        return f"ldaps://127.0.0.1:{self.ldaps_port}"

    def _configure(self):
        config = self.dir / "slapd.d"
        data = self.dir / "data"
        config.mkdir()
        data.mkdir()
        includes = "".join(f"include: file:///etc/ldap/schema/{name}.ldif\n\n" for name in SCHEMAS)
        (self.dir / "config.ldif").write_text(f"""dn: cn=config
objectClass: olcGlobal
cn: config
olcPidFile: {self.dir}/slapd.pid
olcTLSCACertificateFile: {self.pki.bundle}
olcTLSCertificateFile: {self.pki.server_chain}
olcTLSCertificateKeyFile: {self.pki.server_key}

dn: cn=module{{0}},cn=config
objectClass: olcModuleList
cn: module{{0}}
olcModulePath: /usr/lib/ldap
olcModuleLoad: back_mdb

dn: cn=schema,cn=config
objectClass: olcSchemaConfig
cn: schema

{includes}dn: olcDatabase={{-1}}frontend,cn=config
objectClass: olcDatabaseConfig
objectClass: olcFrontendConfig
olcDatabase: {{-1}}frontend

dn: olcDatabase={{0}}config,cn=config
objectClass: olcDatabaseConfig
olcDatabase: {{0}}config
olcAccess: {{0}}to * by * none

dn: olcDatabase={{1}}mdb,cn=config
objectClass: olcDatabaseConfig
objectClass: olcMdbConfig
olcDatabase: {{1}}mdb
olcSuffix: {BASE_DN}
olcDbDirectory: {data}
olcDbMaxSize: {MAP_SIZE}
olcRootDN: {ADMIN_DN}
olcRootPW: {self.admin_password}
olcAccess: {{0}}to attrs=userPassword by self write by anonymous auth by * none
olcAccess: {{1}}to * by * read
""")
        entries = f"""dn: {BASE_DN}
objectClass: dcObject
objectClass: organization
dc: rztest
o: rztest

dn: ou=people,{BASE_DN}
objectClass: organizationalUnit
ou: people
"""
        for name, (dn, password) in self.users.items():
            entries += f"""
dn: {dn}
objectClass: inetOrgPerson
uid: {name}
cn: {name.title()}
sn: {name.title()}
userPassword: {password}
"""
        (self.dir / "entries.ldif").write_text(entries + self.extra_ldif)
        for number, ldif in (("0", "config.ldif"), ("1", "entries.ldif")):
            subprocess.run(["slapadd", "-q", "-F", str(config), "-n", number, "-l", str(self.dir / ldif)],
                           check=True, capture_output=True)

    def _start_on_free_ports(self):
        self.ldap_port = free_port()
        self.ldaps_port = free_port()
        self.start()

    def start(self):
        urls = f"{self.ldap_uri}/ {self.ldaps_uri}/"
        log = open(self.dir / "slapd.log", "ab")
        self.process = subprocess.Popen(["slapd", "-d", "0", "-F", str(self.dir / "slapd.d"), "-h", urls],
                                        stdout=log, stderr=log)
        log.close()
        try:
            wait_listening(self.ldap_port, process=self.process)
            wait_listening(self.ldaps_port, process=self.process)
        except StartFailed as failure:
            stop(self.process)
            raise StartFailed(f"{failure}\n{(self.dir / 'slapd.log').read_text()[-2000:]}") from None

    @property
    def pid(self):
        return self.process.pid

    def kill(self):
        """Kills slapd by its pid, as a crash would, and waits until it is gone."""
        if self.process and self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait()

    def restart(self):
        self.kill()
        deadline = time.monotonic() + 10
        while True:  # the ports may linger for a moment after the kill
            try:
                self.start()
                return
            except RuntimeError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.kill()
