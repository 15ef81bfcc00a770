"""The LDAP client against a Samba Active Directory domain controller in a network namespace, whose
resolv.conf names the DC as DNS server: finding the controller from a domain name, the discovery
branches of connect (CLDAP, DNS lists, quickest first, TLS first with its fallback), binds over TLS
and sealed Kerberos, memberships among 2,500 users, the membership cache, and computer accounts.

The DC is provisioned once for the whole file; the client runs in fresh interpreters inside the
namespace, each of which sees the lab's resolv.conf and hosts."""
import json
import secrets
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from conftest import Interpreter, prepare_basedir  # noqa: E402
from peers import processes, samba_dc  # noqa: E402

pytestmark = pytest.mark.skipif(not samba_dc.available(), reason="needs root and Samba's AD DC tools")

BASE = "DC=samdom,DC=test"
USERS = 2500
SECOND_ADDRESS = "10.53.0.2"  # the other end of the lab's link; LDAP there is a plain forwarder to the DC

# Plain TCP forwarder: LDAP on port 389 of the second address, nothing on 636 and no CLDAP, so that
# a client trying TLS first must fall back, and a CLDAP ping gets no answer.
FORWARDER = """
import socket, sys, threading
def pump(a, b):
    try:
        while data := a.recv(65536):
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try: s.shutdown(socket.SHUT_RDWR)
            except OSError: pass
listener = socket.create_server((sys.argv[1], 389))
print("ready", flush=True)
while True:
    client, _ = listener.accept()
    server = socket.create_connection((sys.argv[2], 389))
    for a, b in ((client, server), (server, client)):
        threading.Thread(target=pump, args=(a, b), daemon=True).start()
"""


class Lab:
    def __init__(self, dc, interpreter):
        self.dc = dc
        self.interpreter = interpreter
        self.ccache = f"FILE:{dc.dir}/ccache"

    def probe(self, code):
        """Runs `code` in a fresh interpreter inside the lab; its last output line is JSON."""
        environment = {"RZ_LAB_PASSWORD": self.dc.password, "RZ_LAB_CA": str(self.dc.dir / "dc/private/tls/ca.pem"),
                       "KRB5_CONFIG": str(self.dc.dir / "dc/private/krb5.conf"), "KRB5CCNAME": self.ccache,
                       "RZ_LAB_TESTS": str(Path(__file__).resolve().parents[1])}
        # Standard modules and the peers' helpers first: importing the module narrows sys.path.
        # Discovery waits up to WAIT ms for the DC's answers, which a loaded machine may delay.
        prologue = ("import json, os\nsys.path.insert(0, os.environ['RZ_LAB_TESTS'])\nfrom peers.processes import frozen\n"
                    "import rizazovuraze as r\nL = r.pyldap\nPASSWORD = os.environ['RZ_LAB_PASSWORD']\n"
                    "CA = os.environ['RZ_LAB_CA']\nADMIN = 'Administrator@samdom.test'\nWAIT = 3000\n")
        result = self.interpreter.run(prologue + code, env=environment, wrapper=self.dc.command())
        return json.loads(result.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    interpreter = Interpreter(prepare_basedir(tmp_path_factory.mktemp("base")))
    with tempfile.TemporaryDirectory(prefix="rzad", dir="/tmp") as folder, samba_dc.SambaDC(folder) as dc:
        samba_dc.populate(dc, USERS)
        dc.wait_until_serving()
        dc.add_dns_record("ldap2", "A", SECOND_ADDRESS)
        for domain, targets in (("fallback", ["ldap2"]), ("pair", ["ldap2", "dc1"]), ("quiet", ["ldap2"])):
            for target in targets:
                dc.add_dns_record(f"_ldap._tcp.{domain}", "SRV", f"{target}.samdom.test 389 0 100")
        forwarder = subprocess.Popen(dc.command("/usr/bin/python3", "-c", FORWARDER, SECOND_ADDRESS,
                                                samba_dc.DC_ADDRESS), stdout=subprocess.PIPE, text=True)
        try:
            assert forwarder.stdout.readline().strip() == "ready"
            yield Lab(dc, interpreter)
        finally:
            forwarder.kill()
            forwarder.wait()


def test_a_domain_name_alone_finds_the_controller(lab):
    seen = lab.probe("""
info = L.cldap_get_domain_info("samdom.test")
client = L.PyLdapClient(domain_name="samdom.test", username=ADMIN, password=PASSWORD, timeout_ms=WAIT)
s = client.settings()
seen = {"info": info, "target": [s.target_host, s.target_port, s.tls, s.kerberos_spn],
        "connected": client.connect(), "transmission": client.transmission()}
try:
    seen["bind"] = client.bind()
except Exception as error:
    seen["bind"] = str(error)
for domain in ("nowhere.test", "quiet.samdom.test"):
    try:
        L.PyLdapClient(domain_name=domain, timeout_ms=300)
        seen[domain] = None
    except Exception as error:
        seen[domain] = str(error)
print(json.dumps(seen))
""")
    info = seen["info"]
    assert (info["host_name"], info["domain"], info["netbios_domain"], info["ip"]) == (
        "dc1.samdom.test", "samdom.test", "SAMDOM", samba_dc.DC_ADDRESS)
    assert {"LDAP", "KDC", "DS"} <= set(info["flags"].split(","))
    # The found host is the target as given: plain LDAP on 389, where a password bind is refused.
    assert seen["target"] == ["dc1.samdom.test", "389", False, "LDAP/dc1.samdom.test@SAMDOM.TEST"]
    assert (seen["connected"], seen["transmission"]) == (True, 1)
    assert "Bind with a password requires a TLS connection" in seen["bind"]
    assert seen["nowhere.test"] == "Unable to find a LDAP server for domain"
    # A controller in DNS that does not answer the CLDAP ping names no server.
    assert seen["quiet.samdom.test"] == "LDAP server name not defined"


CONNECT = """
settings = L.PyLdapClientSettings()
settings.kerberos_dn = {domain!r}
settings.username, settings.password = ADMIN, PASSWORD
client = L.PyLdapClient(settings, ca_certificates_file=CA)
connected = client.connect(delay_ms=WAIT) if {modes!r} == "default" else client.connect({modes!r}, WAIT)
s = client.settings()
seen = {{"connected": connected, "target": [s.target_host, s.target_port, s.tls, s.kerberos_dn, s.kerberos_spn],
        "transmission": client.transmission(), "result": client.result_string()}}
if connected and s.tls:
    seen["bound"] = client.bind()
    seen["default_dn"] = client.default_dn()
print(json.dumps(seen))
"""

SPN = "LDAP/dc1.samdom.test@SAMDOM.TEST"
DC1_TLS = ["dc1.samdom.test", "636", True]
DC1_PLAIN = ["dc1.samdom.test", "389", False]

# kerberos_dn, discover_mode (0 CLDAP, 1 closest, 2 TLS first), then host, port and TLS reached,
# and the Kerberos domain and service name the discovery leaves.
DISCOVERIES = [
    ("samdom.test", "default", DC1_TLS + ["samdom.test", SPN]),
    ("samdom.test", [0], DC1_PLAIN + ["samdom.test", SPN]),
    # From the DNS list: the domain is kept, no service name is made.
    ("samdom.test", [2], DC1_TLS + ["samdom.test", ""]),
    ("fallback.samdom.test", [2], ["ldap2.samdom.test", "389", False, "fallback.samdom.test", ""]),
    # The DC answers the ping and the forwarder does not: the DC comes first whatever DNS said.
    ("pair.samdom.test", [1, 2], DC1_TLS + ["pair.samdom.test", ""]),
    # No domain at all: the machine's own, from the resolver's search list.
    ("", [], DC1_PLAIN + ["samdom.test", ""]),
]


@pytest.mark.parametrize("domain,modes,reached", DISCOVERIES)
def test_connect_discovers_through_cldap_and_dns(lab, domain, modes, reached):
    # One interpreter per case: the process-wide default domain is set by the first discovery.
    seen = lab.probe(CONNECT.format(domain=domain, modes=modes))
    assert seen["connected"], seen["result"]
    assert seen["target"] == reached
    assert seen["transmission"] == (2 if reached[2] else 1)
    if reached[2]:
        assert (seen["bound"], seen["default_dn"]) == (True, BASE)


def test_connect_without_any_controller_says_so(lab):
    seen = lab.probe(CONNECT.format(domain="nowhere.samdom.test", modes=[2]))
    assert (seen["connected"], seen["result"]) == (False, "Connect: no LDAP server found on this network")


def test_kerberos_bind_seals_plain_ldap(lab):
    lab.dc.kinit("Administrator@" + samba_dc.REALM, lab.dc.password)
    password = "Ws-" + secrets.token_urlsafe(12)
    seen = lab.probe(f"""
client = L.PyLdapClient(ldap_server_name="dc1.samdom.test", domain_name="samdom.test")
bound, user = client.bind_sasl_kerberos()
assert bound, client.result_string()
entry = client.search_first("CN=Users,DC=samdom,DC=test", "(sAMAccountName=u1)", ["sAMAccountName"])
s = client.settings()
print(json.dumps({{"bound": bound, "user": user, "transmission": client.transmission(), "port": s.target_port,
                   "tls": s.tls, "found": entry.object_name,
                   "computer": client.add_computer("CN=Computers,DC=samdom,DC=test", "ws03", {password!r})}}))
""")
    assert (seen["bound"], seen["transmission"], seen["port"], seen["tls"]) == (True, 2, "389", False)
    assert seen["user"] == "SAMDOM.TEST\\Administrator"
    assert seen["found"] == f"CN=u1,CN=Users,{BASE}"
    # A sealed connection carries a password as safely as TLS does.
    assert seen["computer"] == [True, ""]
    lab.dc.kinit(f"WS03$@{samba_dc.REALM}", password)


ADMIN_OVER_TLS = """
client = L.PyLdapClient(ldap_server_name="ldaps://dc1.samdom.test", domain_name="samdom.test", username=ADMIN,
                        password=PASSWORD, ca_certificates_file=CA)
client.settings().timeout = 20 * WAIT  # a loaded machine may take its time over a TLS handshake
assert client.bind(), client.result_string()
"""


def test_add_computer_then_log_in_as_it(lab):
    first, second = ("Ws-" + secrets.token_urlsafe(12) for _ in range(2))
    seen = lab.probe(ADMIN_OVER_TLS + f"""
parent = "CN=Computers,DC=samdom,DC=test"
made = client.add_computer(parent, "ws01", {first!r})
again = client.add_computer(parent, "ws01", {first!r})
replaced = client.add_computer(computer_parent_dn=parent, computer_name="ws01", password={second!r},
                               delete_if_present=True)
plain = L.PyLdapClient(ldap_server_name="dc1.samdom.test")
plain.connect()
print(json.dumps([made, again, replaced, plain.add_computer(parent, "ws02", "Pw-1-plain")]))
""")
    assert seen[:3] == [[True, ""], [False, "Computer is already present"], [True, ""]]
    # A password never goes over a connection anyone on the path can read.
    assert seen[3] == [False, "AddComputer.Add failed: a password needs an encrypted connection"]
    stored = lab.dc.ldb_values(BASE, "sub", "(sAMAccountName=WS01$)", "cn", "userAccountControl", "dNSHostName")
    assert (stored["cn"], stored["userAccountControl"]) == ("ws01", "4096")
    lab.dc.kinit(f"WS01$@{samba_dc.REALM}", second)
    with pytest.raises(RuntimeError):
        lab.dc.kinit(f"WS01$@{samba_dc.REALM}", first)  # the replaced account's password is gone


MEMBERSHIP = ADMIN_OVER_TLS + """
methods = ("get_user_dn", "get_is_member_of_group", "get_authorized_user_groups", "get_users")
if not all(hasattr(client, name) for name in methods):
    print(json.dumps(None))
    raise SystemExit
u1 = client.get_user_dn("u1")[0]
seen = {
    "nested": client.get_is_member_of_group(u1, "g1", ""),
    "direct": client.get_is_member_of_group(u1, "g1", "", nested=False),
    "g2": client.get_is_member_of_group(u1, "g2", "", nested=False),
    "u1": client.get_authorized_user_groups("u1", ["g1", "Domain Users", "Domain Admins"]),
    "bulk": client.get_authorized_user_groups("bulk0007", ["Domain Users"]),
    "outsider": client.get_authorized_user_groups("bulk0007", ["g1"]),
    "users": [n for n in client.get_users(unfilter_uac=[]) if n.startswith("bulk")],
}
# The answer comes from the checker's cache: with the DC stopped, no request could be answered.
allowed = client.get_authorized_user_groups("u1", ["g1"])
with frozen(DC_PID):
    seen["cached"] = [allowed, client.get_authorized_user_groups("u1", ["g1"])]
print(json.dumps(seen))
"""


def test_nested_membership_primary_group_and_the_cache(lab):
    try:
        seen = lab.probe(f"DC_PID = {lab.dc.pid}\n" + MEMBERSHIP)
    finally:
        processes.continue_tree(lab.dc.pid)  # a probe ended inside its frozen block cannot
    assert (seen["nested"], seen["direct"], seen["g2"]) == (True, False, True)
    assert sorted(seen["u1"]) == ["Domain Users", "g1"]
    assert seen["bulk"] == ["Domain Users"]  # by its primary group, which no member list holds
    assert seen["outsider"] == []
    assert sorted(seen["users"]) == [f"bulk{i:04}" for i in range(USERS)]
    assert seen["cached"] == [["g1"], ["g1"]]


# Characters that are legal in a common name and special in a DN or a filter. The accounts'
# names hold only those that a sAMAccountName may hold.
ODD_NAMES = f"""dn: CN=u*(1)\\,\\\\x,CN=Users,{BASE}
objectClass: user
sAMAccountName: star(u)

dn: CN=g*(1)\\,\\\\x,CN=Users,{BASE}
objectClass: group
sAMAccountName: star(g)
member: CN=u*(1)\\,\\\\x,CN=Users,{BASE}
"""

ODD_MEMBERSHIP = ADMIN_OVER_TLS + """
DOMAIN_USERS = "CN=Domain Users,CN=Users,DC=samdom,DC=test"
user, group = client.get_user_dn("star(u)")[0], client.get_group_dn("star(g)")
found, info = client.get_group_info("", group, with_member=True)
seen = {
    "user": user, "group": group, "info": [found, info and info.ldap_object.sAMAccountName, info and info.member],
    "primary_id": client.get_group_primary_id("", group)[0], "user_info": client.get_user_info(dn=user)[0],
    "nested": client.get_is_member_of_group(user, "", group),
    "direct": client.get_is_member_of_group(user, "", group, nested=False),
    "by_dn": client.get_authorized_user_groups("star(u)", [], [group]),
    "by_name": client.get_authorized_user_groups("star(u)", ["star(g)"]),
    "with_primary": client.get_authorized_user_groups("star(u)", [], [DOMAIN_USERS, group]),
    # Allowed by the primary group given by DN, twice: the second answer comes from the cache.
    "primary_by_dn": [client.get_authorized_user_groups("bulk0007", [], [DOMAIN_USERS]) for _ in range(2)],
}
print(json.dumps(seen))
"""


def test_names_with_filter_and_dn_characters_and_primary_groups_by_dn(lab):
    lab.dc.add_ldif("odd.ldif", ODD_NAMES)
    seen = lab.probe(ODD_MEMBERSHIP)
    user, group = seen["user"], seen["group"]
    assert user.startswith("CN=u*(1)") and user.endswith(f",CN=Users,{BASE}")
    assert group.startswith("CN=g*(1)") and group.endswith(f",CN=Users,{BASE}")
    assert seen["info"] == [True, "star(g)", [user]]
    assert (seen["primary_id"], seen["user_info"], seen["nested"], seen["direct"]) == (True, True, True, True)
    assert seen["by_dn"] == seen["by_name"] == ["star(g)"]
    assert seen["with_primary"] == ["star(g)", "Domain Users"]
    assert seen["primary_by_dn"] == [["Domain Users"], ["Domain Users"]]
