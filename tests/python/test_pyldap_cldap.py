"""Domain-controller discovery from Python against fake controllers on 127.0.0.x, dnsmasq serving
their SRV records, and a Samba domain controller in a network namespace."""
import json
import sys
import tempfile
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers import samba_dc  # noqa: E402
from peers.dnsmasq import Dnsmasq  # noqa: E402
from peers.fake_cldap import NAMES, FakeControllers, Responder, netlogon  # noqa: E402

KEYS = ["nt_version", "logon_type", "flags", "guid", "forest", "domain", "host_name", "netbios_domain",
        "netbios_hostname", "unk", "user", "ip", "server_site", "client_site"]
USUAL_FLAGS = "PDC,GC,LDAP,DS,KDC,TimeServer,Closest,Writable,GoodTimeServer"


@pytest.fixture
def fakes():
    """Starts fake controllers (see FakeControllers) in a child process: the module keeps the
    interpreter lock while it waits for their answers."""
    made = []

    def make(*specs):
        made.append(FakeControllers(list(specs)))
        return made[-1]

    yield make
    for controllers in made:
        controllers.close()


def test_domain_info_of_both_answer_kinds(r, fakes):
    L = r.pyldap
    names = NAMES[:5] + ["alice"] + ["Site-B", "Site-C"]
    dcs = fakes({"address": "127.0.0.2"},
                {"address": "127.0.0.3", "value": netlogon(opcode=25, flags=0x3FF, names=names)})
    info = L.cldap_get_domain_info("samdom.test", dcs.addresses[0])
    assert list(info) == KEYS
    assert info == {
        "nt_version": 5, "logon_type": "Anonymous", "flags": USUAL_FLAGS,
        "guid": "{13121110-1514-1716-1819-1A1B1C1D1E1F}", "forest": "samdom.test", "domain": "samdom.test",
        "host_name": "dc1.samdom.test", "netbios_domain": "SAMDOM", "netbios_hostname": "DC1", "unk": "", "user": "",
        "ip": "127.0.0.2", "server_site": "Default-First-Site-Name", "client_site": "Default-First-Site-Name"}
    # What was sent, read back by an independent ASN.1 reader.
    [request] = dcs.requests(0, 1)
    assert request["kind"] == "searchRequest" and 0 < request["message_id"] < 2 ** 31
    assert (request["base"], request["scope"], request["deref"], request["attributes"]) == ("", 0, 3, ["NetLogon"])
    assert request["filter"] == ["and", [["eq", "DnsDomain", b"samdom.test".hex()], ["eq", "NtVer", "06000000"]]]

    host, port = dcs.addresses[1].split(":")
    info = L.cldap_get_domain_info(domain_name="samdom.test", ldap_server_address=host, ldap_server_port=port,
                                   timeout_ms=2000)
    assert (info["logon_type"], info["flags"], info["unk"], info["user"]) == ("User", USUAL_FLAGS, "alice", "alice")
    assert (info["server_site"], info["client_site"], info["ip"]) == ("Site-B", "Site-C", "127.0.0.3")


BAD_ANSWERS = [
    ("wrong_id", None),
    ("runt", None),
    ("silent", None),
    ("netlogon", netlogon(raw_names=b"\x01a\xc0\x18" + b"\x00" * 7)),  # a name pointing at itself
    ("netlogon", netlogon(raw_names=b"\xc0\x1a" + b"\x00" * 7)),  # a pointer forward
    ("netlogon", netlogon(tail=b"")),  # nothing after the version
]


def test_answers_that_count_as_none_and_a_late_right_one(r, fakes):
    specs = [{"address": "127.0.0.4", "behaviour": behaviour, "value": value} for behaviour, value in BAD_ANSWERS]
    dcs = fakes(*specs, {"address": "127.0.0.5", "behaviour": "wrong_then_right"})
    for i, answer in enumerate(BAD_ANSWERS):
        assert r.pyldap.cldap_get_domain_info("samdom.test", dcs.addresses[i], timeout_ms=300) is None, answer
        assert len(dcs.requests(i, 1)) == 1
    assert r.pyldap.cldap_get_domain_info("samdom.test", dcs.addresses[-1])["host_name"] == "dc1.samdom.test"


def test_argument_errors(r, fakes):
    L = r.pyldap
    dcs = fakes({"address": "127.0.0.6"})
    for domain in ("sam*dom", "sam\\dom"):
        with pytest.raises(Exception, match=r"^Invalid input name: sam.dom$"):
            L.cldap_get_domain_info(domain, dcs.addresses[0])
    with pytest.raises(Exception, match="^Range check error$"):
        L.cldap_get_ldap_controller("samdom.test", timeout_ms=-1)
    with pytest.raises(Exception, match="^Range check error$"):
        L.cldap_get_domain_info("samdom.test", dcs.addresses[0], timeout_ms=-1)
    assert dcs.requests(0, 1, timeout=0.3) == []
    with pytest.raises(Exception, match="^Invalid value for list argument$"):
        L.cldap_get_best_ldap_controller("a:389", "samdom.test")
    with pytest.raises(TypeError, match=r"cldap_get_ldap_controller\(domain_name"):
        L.cldap_get_ldap_controller()
    assert L.cldap_get_best_ldap_controller(None, "samdom.test") == ""
    # An address that does not resolve is a failed ping, not an error.
    assert L.cldap_get_domain_info("samdom.test", "no-such-host.invalid") is None


def test_controllers_through_dns_and_sites(r, fakes):
    L = r.pyldap
    in_site_b = netlogon(names=NAMES[:6] + ["Site-A", "Site-B"])
    dcs = fakes({"address": "127.0.0.7", "value": in_site_b}, {"address": "127.0.0.8", "value": in_site_b},
                {"address": "127.0.0.9"}, {"address": "127.0.0.10"}, {"address": "127.0.0.11"},
                {"address": "127.0.0.12", "behaviour": "silent"}, {"address": "127.0.0.13", "behaviour": "silent"})
    main, site, plain, silent = dcs.addresses[:2], dcs.addresses[2], dcs.addresses[3:5], dcs.addresses[5:]
    records = [f"_ldap._tcp.samdom.test,{address.replace(':', ',')}" for address in main]
    records.append(f"_ldap._tcp.Site-B._sites.samdom.test,{site.replace(':', ',')}")
    with Dnsmasq(records) as dns:
        # The client's site (from the first controller's answer) narrows the choice to its controller.
        assert L.cldap_get_ldap_controller("samdom.test", dns.server, 2000) == site
        assert L.cldap_get_best_ldap_controller([main[1]], "samdom.test", name_server=dns.server) == site
        assert L.cldap_get_ldap_controller("other.test", dns.server) == ""
    # Without a site record for the client's site, the pick is among the given controllers.
    picks = {L.cldap_get_best_ldap_controller(tuple(plain), "samdom.test") for _ in range(30)}
    assert picks == set(plain)
    # Silent controllers give no site, and the pick is made without pinging again.
    assert L.cldap_get_best_ldap_controller(silent, "samdom.test", timeout_ms=50) in silent
    assert [len(dcs.requests(i, 1)) for i in (5, 6)] == [1, 1]


def test_waits_keep_the_interpreter_lock(r):
    # A responder thread of this interpreter gets the request but cannot run to answer it before
    # the call has given up: no other Python thread runs during the wait.
    responder = Responder("127.0.0.14")
    try:
        assert r.pyldap.cldap_get_domain_info("samdom.test", responder.address, timeout_ms=300) is None
        deadline = time.monotonic() + 5
        while not responder.requests and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(responder.requests) == 1
    finally:
        responder.close()


def test_domain_info_without_arguments_does_not_fail(r):
    # This machine belongs to no directory domain: the own-domain lookup finds nothing.
    assert r.pyldap.cldap_get_domain_info(timeout_ms=100) is None


@pytest.mark.skipif(not samba_dc.available(), reason="needs root and Samba's AD DC tools")
def test_live_samba_controller(fresh):
    probe = """
        import json, rizazovuraze as r
        L = r.pyldap
        print(json.dumps([L.cldap_get_domain_info("samdom.test"), L.cldap_get_domain_info(timeout_ms=2000),
                          L.cldap_get_ldap_controller("samdom.test", timeout_ms=2000)]))
    """
    with tempfile.TemporaryDirectory(prefix="rzad", dir="/tmp") as lab, samba_dc.SambaDC(lab) as dc:
        # Inside the namespace the lab's resolv.conf names the DC as DNS server and samdom.test as
        # the search domain: the machine's own domain is found with no argument at all.
        by_domain, own, controller = json.loads(fresh.run(probe, wrapper=dc.command()).stdout)
        guid = dc.ldb_values("DC=samdom,DC=test", "base", "(objectClass=*)", "objectGUID")["objectGUID"]
    assert by_domain == own
    assert list(by_domain) == KEYS
    assert by_domain["guid"] == "{" + guid.upper() + "}"
    expected = {"logon_type": "Anonymous", "forest": "samdom.test", "domain": "samdom.test",
                "host_name": "dc1.samdom.test", "netbios_domain": "SAMDOM", "netbios_hostname": "DC1", "user": "",
                "ip": samba_dc.DC_ADDRESS, "server_site": "Default-First-Site-Name",
                "client_site": "Default-First-Site-Name"}
    assert {key: by_domain[key] for key in expected} == expected
    assert set(USUAL_FLAGS.split(",")) <= set(by_domain["flags"].split(","))
    assert controller == "dc1.samdom.test:389"
