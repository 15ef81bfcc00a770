"""PyLdapClient's SASL binds: DIGEST-MD5 and GSSAPI against slapd with Cyrus SASL and the tests'
KDC, the SHA-2 digests and the odd layer offers against the scripted server, and the arguments
refused before any network work."""
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers.fake_sasl_ldap import FakeSaslLdapServer  # noqa: E402
from peers.kdc import REALM, USER, USER_PASSWORD  # noqa: E402
from peers.sasl_lab import SPN, SaslLab  # noqa: E402

PREFIX = "Exception occured: "
ALICE_DN = "uid=alice,ou=people,dc=rztest,dc=lan"


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    saved = dict(os.environ)
    lab = SaslLab(tmp_path_factory.mktemp("sasl"))
    # The module's Kerberos calls go to the lab's KDC, with the lab user's tickets.
    os.environ.update(lab.kdc.env)
    subprocess.run(["kinit", USER], input=USER_PASSWORD.encode(), env=lab.kdc.env, check=True, capture_output=True)
    yield lab
    lab.stop()
    os.environ.clear()
    os.environ.update(saved)


@pytest.fixture
def fake(lab, tmp_path):
    servers = []

    def start(**config):
        server = FakeSaslLdapServer(tmp_path, env=lab.kdc.env, keytab=str(lab.keytab), **config)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


def client(L, lab, port, tls, user="", password="", spn=SPN):
    settings = L.PyLdapClientSettings(target_host="localhost", target_port=str(port), tls=tls, username=user,
                                      password=password, kerberos_spn=spn)
    return L.PyLdapClient(settings, ca_certificates_file=str(lab.pki.root))


def wait_for(entry, server):
    """Whether the server logs `entry` (it logs after the client has moved on)."""
    for _ in range(400):
        if entry in server.entries():
            return True
        time.sleep(0.05)
    return False


def test_digest_md5_against_slapd(L, lab):
    password = lab.slapd.users["alice"][1]
    c = client(L, lab, lab.slapd.ldaps_port, True, "alice", password)
    assert c.bind_sasl_digest() is True
    assert (c.bound(), c.transmission()) == (True, 2)
    wrong = client(L, lab, lab.slapd.ldaps_port, True, "alice", "wrong")
    assert wrong.bind_sasl_digest(algo=2) is False
    assert (wrong.bound(), wrong.result_code()) == (False, 49)


@pytest.mark.parametrize("algo, mechanism", [(2, "DIGEST-MD5"), (4, "DIGEST-SHA-256"), (6, "DIGEST-SHA-512-256")])
def test_digest_variants_against_scripted_server(L, lab, fake, algo, mechanism):
    server = fake(password="pw", realm="fake.test", tls=True, cert=str(lab.pki.server_chain), key=str(lab.pki.server_key))
    c = client(L, lab, server.port, True, "bob", "pw")
    assert c.bind_sasl_digest(algo) is True, c.result_string()
    assert {"mechanism": mechanism, "credentials": None} in server.entries()


def test_digest_algorithm_refusals(L, lab):
    dead = client(L, lab, 9, False, "alice", "pw")  # nothing listens: a connection attempt would fail
    for algo in (9, -1):
        with pytest.raises(Exception, match=rf"^{PREFIX}Unsupported \w+\.BindSaslDigest\({algo}\) algorithm$"):
            dead.bind_sasl_digest(algo)
    assert dead.seq() == 0
    with pytest.raises(TypeError):
        dead.bind_sasl_digest("2")
    live = client(L, lab, lab.slapd.ldaps_port, True, "alice", "pw")
    for algo, name in [(0, "daUndefined"), (1, "daMD5"), (3, "daSHA256"), (8, "daSHA3_256_Sess")]:
        with pytest.raises(Exception, match=rf"^{PREFIX}Unsupported \w+\.BindSaslDigest\({name}\) algorithm$"):
            live.bind_sasl_digest(algo=algo)
    assert live.bound() is False


def test_kerberos_against_slapd(L, lab):
    c = client(L, lab, lab.slapd.ldap_port, False, USER, USER_PASSWORD)
    assert c.bind_sasl_kerberos() == (True, f"{REALM}\\{USER}")
    assert (c.bound(), c.transmission()) == (True, 2)  # sealed: the connection itself is plain
    assert c.close() is True
    from_tickets = client(L, lab, lab.slapd.ldaps_port, True)
    assert from_tickets.bind_sasl_kerberos(auth_identify="") == (True, f"{REALM}\\{USER}")
    wrong = client(L, lab, lab.slapd.ldap_port, False, USER, "wrong")
    assert wrong.bind_sasl_kerberos() == (False, "")
    assert wrong.result_string().startswith("Kerberos EGssapiError: ")


def test_sealed_messages_larger_than_the_layer_buffer(L, lab):
    c = client(L, lab, lab.slapd.ldap_port, False, USER, USER_PASSWORD)
    assert c.bind_sasl_kerberos()[0] is True
    # A request of over 64 KiB goes out as several sealed buffers, each within the server's maximum.
    long_filter = "(|(uid=alice)" + "".join(f"(cn=absent-{n:06d})" for n in range(4000)) + ")"
    assert c.search("dc=rztest,dc=lan", False, long_filter, ["uid"]), c.result_string()
    assert [r.object_name for r in c.search_result()] == [ALICE_DN]
    # And an answer of over 64 KiB comes back in several.
    c.search_scope = 0
    assert c.search("cn=Subschema", False, "(objectClass=subschema)",
                    ["attributeTypes", "objectClasses", "matchingRules", "matchingRuleUse", "ldapSyntaxes"])
    assert sum(len(v) for a in c.search_result()[0].object_attributes for v in a.values) > 65536
    assert c.transmission() == 2


def test_kerberos_layers_against_scripted_server(L, lab, fake):
    sealed = fake(offer="07100000")
    c = client(L, lab, sealed.port, False, USER, USER_PASSWORD)
    assert c.bind_sasl_kerberos(auth_identify="dn:" + ALICE_DN) == (True, f"{REALM}\\{USER}")
    assert {"choice": "04010000" + ("dn:" + ALICE_DN).encode().hex()} in sealed.entries()
    assert c.transmission() == 2
    c.close()
    assert wait_for({"op": "42", "sealed": True, "framed": True}, sealed)

    integrity = fake(offer="02001000")
    refused = client(L, lab, integrity.port, False, USER, USER_PASSWORD)
    assert refused.bind_sasl_kerberos() == (False, "")
    assert refused.result_string() == "Kerberos: Unsupported [kslIntegrity] method(s)"
    assert refused.bound() is False
