"""A Samba Active Directory domain controller in a network namespace of its own, provisioned with a
random administrator password, and the offline-join blob it makes for a new machine.

    /usr/bin/python3 -m tests.peers.samba_dc OUTDIR   (as root, from the source folder)

provisions a throwaway domain, saves OUTDIR/ws01.odj and OUTDIR/ws01.json (what the DC holds for
that machine and domain), and removes everything else. tests/python/test_djoin.py decodes such a
blob against a live DC and logs in as the machine with the password it read."""
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from .common import stop
from .netns import IP, _ip
from .slowdown import SLOWDOWN

REALM = "SAMDOM.TEST"
DOMAIN = "SAMDOM"
DNS_DOMAIN = "samdom.test"
HOST = "dc1"
DC_ADDRESS = "10.53.0.1"

# Exits with 0 when the DC at argv[2] serves LDAP and Kerberos and its DNS names the KDC of realm
# argv[3] (argv[1]: the folder of the peers package).
STARTED = """
import socket, sys
sys.path.insert(0, sys.argv[1])
from peers.common import srv_answer
address, realm = sys.argv[2:4]
for port in (389, 88):
    socket.create_connection((address, port), timeout=1).close()
answer = srv_answer(address, 53, "_kerberos._udp." + realm, timeout=1)
sys.exit(0 if answer and answer[0] == 0 and answer[1] > 0 else 1)
"""


def available():
    return os.geteuid() == 0 and os.path.exists(IP) and all(
        shutil.which(tool) for tool in ("samba", "samba-tool", "net", "ldbsearch", "kinit"))


class SambaDC:
    def __init__(self, directory):
        self.dir = Path(directory)
        # Machine-wide: the whole process id keeps it apart from a run in another build tree.
        self.namespace = f"rzad{os.getpid()}"
        self._made = False
        self.password = "Rz-" + secrets.token_urlsafe(18)  # meets AD complexity: upper, lower, digit or symbol
        self.process = None
        self.dir.mkdir(parents=True, exist_ok=True)
        links = (f"rzad{os.getpid() % 10000}s", f"rzad{os.getpid() % 10000}c")
        try:
            _ip("netns", "add", self.namespace)
            self._made = True
            _ip("-n", self.namespace, "link", "set", "lo", "up")
            _ip("link", "add", links[0], "netns", self.namespace, "type", "veth", "peer", "name", links[1],
                "netns", self.namespace)
            for link, address in zip(links, (DC_ADDRESS, "10.53.0.2")):
                _ip("-n", self.namespace, "addr", "add", address + "/24", "dev", link)
                _ip("-n", self.namespace, "link", "set", link, "up")
            (self.dir / "resolv.conf").write_text(f"nameserver {DC_ADDRESS}\nsearch {DNS_DOMAIN}\n")
            (self.dir / "hosts").write_text(f"127.0.0.1 localhost\n{DC_ADDRESS} {HOST}.{DNS_DOMAIN} {HOST}\n")
            self._provision()
            self._start()
        except BaseException:
            self.close()
            raise

    def command(self, *argv):
        """argv inside the namespace, seeing the lab's resolv.conf and hosts instead of the machine's."""
        # /run/samba too: its pid file and sockets would otherwise clash with another lab's DC.
        script = ('mount --bind "$0/resolv.conf" /etc/resolv.conf && mount --bind "$0/hosts" /etc/hosts && '
                  'mkdir -p "$0/run" /run/samba && mount --bind "$0/run" /run/samba && exec "$@"')
        return [IP, "netns", "exec", self.namespace, "unshare", "-m", "sh", "-c", script, str(self.dir), *argv]

    def run(self, *argv, env=None, input=None, timeout=300 * SLOWDOWN):
        environment = dict(os.environ, KRB5_CONFIG=str(self.dir / "dc/private/krb5.conf"), **(env or {}))
        result = subprocess.run(self.command(*argv), env=environment, input=input, capture_output=True, text=True,
                                timeout=timeout)
        if result.returncode != 0:
            raise RuntimeError(f"{argv[0]} failed ({result.returncode}): {result.stdout}\n{result.stderr}")
        return result.stdout

    def _provision(self):
        self.run("samba-tool", "domain", "provision", f"--targetdir={self.dir}/dc", f"--realm={REALM}",
                 f"--domain={DOMAIN}", "--server-role=dc", "--dns-backend=SAMBA_INTERNAL", f"--host-name={HOST}",
                 f"--host-ip={DC_ADDRESS}", f"--adminpass={self.password}", f"--option=interfaces={DC_ADDRESS}",
                 "--option=bind interfaces only=yes")
        # The provision takes the DNS forwarder from the lab's resolv.conf, which names the DC
        # itself: every query for a name outside its zone would go round from the DC to itself until
        # its forwarding times out, tens of thousands of datagrams for half a minute, while the
        # queries of its own zone wait behind them. Without a forwarder such names are unknown.
        conf = self.dir / "dc/etc/smb.conf"
        conf.write_text(re.sub(r"^\s*dns forwarder\s*=.*\n", "", conf.read_text(), flags=re.MULTILINE))
        # The DC adds its LDAP service name itself a while after it starts, a step that times out on
        # a loaded machine; Kerberos binds need it from the start.
        self.run("samba-tool", "spn", "add", f"ldap/{HOST}.{DNS_DOMAIN}", f"{HOST.upper()}$", "-H",
                 f"{self.dir}/dc/private/sam.ldb")

    def _start(self):
        self.log = open(self.dir / "samba.log", "w")
        self.process = subprocess.Popen(self.command("samba", "-i", "-M", "single", "-s", f"{self.dir}/dc/etc/smb.conf"),
                                        stdout=self.log, stderr=subprocess.STDOUT)
        # Started when LDAP and the KDC listen and the DNS server names the KDC: each comes up on
        # its own time, late on a loaded machine, and Kerberos clients find the KDC through DNS.
        deadline = time.monotonic() + 120
        while subprocess.run(self.command("/usr/bin/python3", "-c", STARTED, str(Path(__file__).parents[1]),
                                          DC_ADDRESS, REALM), capture_output=True).returncode != 0:
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("samba did not start: " + (self.dir / "samba.log").read_text()[-2000:])
            time.sleep(0.5)

    def provision_offline_join(self, machine, savefile):
        client = self.dir / "client-smb.conf"
        client.write_text(f"[global]\n workgroup = {DOMAIN}\n realm = {REALM}\n security = ads\n netbios name = {machine}\n"
                          f" private dir = {self.dir}/client\n state directory = {self.dir}/client\n"
                          f" cache directory = {self.dir}/client\n lock directory = {self.dir}/client\n")
        (self.dir / "client").mkdir(exist_ok=True)
        # Right after start-up the DC may still be setting up its services (its first start makes a
        # TLS key), slowly on a loaded machine: tries for up to two minutes.
        deadline = time.monotonic() + 120
        while True:
            try:
                self.run("net", "offlinejoin", "provision", "-s", str(client), "-U", f"Administrator%{self.password}",
                         f"domain={DNS_DOMAIN}", f"machine_name={machine}", f"dcname={HOST}.{DNS_DOMAIN}",
                         f"savefile={savefile}", timeout=120 * SLOWDOWN)
                return
            except RuntimeError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise
                # A failed attempt may have made the account with a password its blob never got:
                # the next attempt starts without it.
                subprocess.run(self.command("samba-tool", "computer", "delete", machine, "-H",
                                            f"{self.dir}/dc/private/sam.ldb"), capture_output=True)
                time.sleep(3)

    def ldb_values(self, base, scope, expression, *attributes):
        """The first entry's values, as ldbsearch prints them (SIDs and GUIDs as text)."""
        out = self.run("ldbsearch", "-H", f"{self.dir}/dc/private/sam.ldb", "-s", scope, "-b", base, expression,
                       *attributes)
        values = {}
        for line in out.splitlines():
            match = re.match(r"^(\w+): (.*)$", line)
            if match and match.group(1) in attributes:
                values.setdefault(match.group(1), match.group(2))
        return values

    def wait_until_serving(self, timeout=300):
        """Waits for what the DC sets up after it first listens: its LDAP service principal name in
        the database it serves, and a TLS handshake on 636 (its first start makes the key)."""
        probe = ("import socket, ssl; context = ssl.create_default_context(); context.check_hostname = False; "
                 "context.verify_mode = ssl.CERT_NONE; "
                 f"context.wrap_socket(socket.create_connection(('{DC_ADDRESS}', 636), timeout=10)).close()")
        deadline = time.monotonic() + timeout
        while True:
            spn = self.ldb_values("DC=" + DNS_DOMAIN.replace(".", ",DC="), "sub",
                                  f"(servicePrincipalName=ldap/{HOST}.{DNS_DOMAIN})", "sAMAccountName")
            if spn and subprocess.run(self.command("/usr/bin/python3", "-c", probe), capture_output=True).returncode == 0:
                return
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("the DC did not finish starting: " + (self.dir / "samba.log").read_text()[-2000:])
            time.sleep(1)

    def add_ldif(self, name, text):
        """Adds every entry of the LDIF text straight into the DC's database, in one process."""
        path = self.dir / name
        path.write_text(text)
        self.run("ldbadd", "-H", f"{self.dir}/dc/private/sam.ldb", str(path))

    def add_dns_record(self, name, kind, data):
        self.run("samba-tool", "dns", "add", DC_ADDRESS, DNS_DOMAIN, name, kind, data, "-U",
                 f"Administrator%{self.password}")

    @property
    def pid(self):
        """The DC's process, the root of its process tree."""
        return self.process.pid

    def kinit(self, principal, password):
        # A KDC slowed down by a loaded machine misses the library's short waits: try again then,
        # but not after a refusal.
        for attempt in range(5):
            try:
                self.run("kinit", principal, input=password + "\n", env={"KRB5CCNAME": f"FILE:{self.dir}/ccache"})
                return
            except RuntimeError as failure:
                unanswered = any(text in str(failure) for text in ("Resource temporarily unavailable",
                                                                   "Cannot contact any KDC"))
                if not unanswered or attempt == 4:
                    raise
                time.sleep(2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.process:
            stop(self.process)
            self.log.close()
        if self._made:  # a name that was taken belongs to someone else
            _ip("netns", "del", self.namespace, check=False)
            self._made = False


def populate(dc, users=2500):
    """`users` accounts bulk0000... added in one process, then u1 (with a password, its primary group
    Domain Users) and the nested groups g1 > g2 > u1. Returns u1's password."""
    base = "DC=" + DNS_DOMAIN.replace(".", ",DC=")
    dc.add_ldif("bulk.ldif", "\n".join(
        f"dn: CN=bulk{i:04},CN=Users,{base}\nobjectClass: user\nsAMAccountName: bulk{i:04}\n" for i in range(users)))
    password = "U1-" + secrets.token_urlsafe(12)
    dc.run("samba-tool", "user", "create", "u1", password, "-H", f"{dc.dir}/dc/private/sam.ldb")
    dc.add_ldif("groups.ldif",
                f"dn: CN=g2,CN=Users,{base}\nobjectClass: group\nsAMAccountName: g2\nmember: CN=u1,CN=Users,{base}\n\n"
                f"dn: CN=g1,CN=Users,{base}\nobjectClass: group\nsAMAccountName: g1\nmember: CN=g2,CN=Users,{base}\n")
    return password


def expected_values(dc, machine):
    """What the DC holds for the machine and its domain, in the dict's shape."""
    base = "DC=" + DNS_DOMAIN.replace(".", ",DC=")
    domain = dc.ldb_values(base, "base", "(objectClass=*)", "objectSid", "objectGUID")
    account = dc.ldb_values(base, "sub", f"(sAMAccountName={machine}$)", "objectSid")
    return {"domain_sid": domain["objectSid"], "domain_guid": domain["objectGUID"],
            "rid": int(account["objectSid"].rsplit("-", 1)[1]), "machine": machine, "realm": REALM,
            "dns_domain": DNS_DOMAIN, "netbios_domain": DOMAIN, "dc_name": f"{HOST}.{DNS_DOMAIN}",
            "dc_address": DC_ADDRESS}


def main(out_dir):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="rz-samba-") as scratch:
        with SambaDC(scratch) as dc:
            dc.provision_offline_join("WS01", out / "ws01.odj")
            values = expected_values(dc, "WS01")
            (out / "ws01.json").write_text(json.dumps(values, indent=2) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
