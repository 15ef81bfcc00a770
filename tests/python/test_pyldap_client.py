"""PyLdapClient, PyLdapClientSettings and PyNetTlsContext: construction, settings by name, TLS
options, binds against slapd on loopback, malformed answers from a scripted server, and objects
that outlive their client."""
import gc
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers import fake_ldap  # noqa: E402
from peers.certs import make_pki  # noqa: E402
from peers.slapd import Slapd  # noqa: E402
from peers.trickle_tls import TrickleTls  # noqa: E402
from conftest import PACED_PEER_TIMEOUT_MS  # noqa: E402

PREFIX = "Exception occured: "


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="module")
def slapd(tmp_path_factory, pki):
    server = Slapd(tmp_path_factory.mktemp("slapd"), pki)
    yield server
    server.stop()


def client_for(L, port, pki=None, user="", password="", tls=False, **settings):
    s = L.PyLdapClientSettings(target_host="127.0.0.1", target_port=str(port), username=user, password=password,
                               tls=tls, **settings)
    return L.PyLdapClient(s, ca_certificates_file=str(pki.root) if pki else None)


# Settings and TLS options


def test_settings_by_name(L):
    s = L.PyLdapClientSettings(target_host="dc1", username="u", password="p", timeout=700,
                               allow_unsafe_password_bin=True)
    assert s.target_host == s["target_host"] == "dc1"
    assert (s.target_port, s.username, s.timeout, s.tls, s.allow_unsafe_password_bind) == ("389", "u", 700, False, True)
    assert s.keys() == ["target_host", "target_port", "username", "password", "kerberos_dn", "kerberos_spn",
                        "timeout", "tls", "allow_unsafe_password_bind"]
    s.kerberos_dn = "corp.lan"
    s["timeout"] = 900
    assert s.__dict__() == {"target_host": "dc1", "target_port": "389", "username": "u", "password": "p",
                            "kerberos_dn": "corp.lan", "kerberos_spn": "", "timeout": 900, "tls": False,
                            "allow_unsafe_password_bind": True}
    assert s["other"] is None
    with pytest.raises(AttributeError):
        s.TargetHost
    with pytest.raises(Exception, match="^" + PREFIX):
        s.timeout = "not a number"
    # A key outside the list is refused as a mapping refuses it, naming the key.
    for key in ("other", "TargetHost", None):
        with pytest.raises(KeyError) as refused:
            s[key] = 1
        assert refused.value.args == (key,)
    with pytest.raises(KeyError, match="other"):
        del s["other"]
    with pytest.raises(Exception, match="^" + PREFIX + "cannot delete timeout$"):
        del s["timeout"]
    assert s["timeout"] == 900
    with pytest.raises(TypeError):
        L.PyLdapClientSettings(allow_unsafe_password_bind=True)
    assert repr(s).startswith("<PyLdapClientSettings at ")
    # Without its initialiser there is nothing to read.
    bare = L.PyLdapClientSettings.__new__(L.PyLdapClientSettings)
    with pytest.raises(Exception, match="^" + PREFIX):
        bare.username


def test_tls_context_fields(L):
    t = L.PyNetTlsContext(True, ignore_certificate_errors=True, private_password="key-pw", cipher_list="HIGH",
                          host_names_csv="a,b")
    assert (t.enabled, t.ignore_certificate_errors, t.with_peer_info) == (True, True, False)
    assert (t.private_password, t.cipher_list, t.host_names_csv) == ("key-pw", "HIGH", "a,b")
    text = repr(t)
    assert text.startswith("{enabled: -1, ignore_certificate_errors: -1, with_peer_info: 0, ")
    assert "private_password: ***, " in text and "key-pw" not in text and "host_name_csv: a,b, " in text
    t.last_error = "x"
    t.with_peer_info = []
    assert (t.last_error, t.with_peer_info, t.peer_info) == ("x", False, "")
    with pytest.raises(Exception, match="^" + PREFIX + "Invalid value for str argument"):
        t.cipher_name = 3
    # The file names refuse a NUL as every path argument does, and keep what they held.
    for name in ("certificate_file", "private_key_file", "ca_certificates_file"):
        setattr(t, name, "/etc/ssl/" + name)
        with pytest.raises(ValueError, match="^embedded null byte$"):
            setattr(t, name, "/etc/ssl/x\0y")
        assert getattr(t, name) == "/etc/ssl/" + name
    assert "Attributes:\n            enabled (bool): set by" in L.PyNetTlsContext.__doc__


def test_client_construction(L):
    c = L.PyLdapClient()
    assert (c.connected(), c.bound(), c.seq(), c.transmission(), c.result_code()) == (False, False, 0, 0, -1)
    assert (c.search_scope, c.search_aliases, c.search_page_size, c.version) == (2, 3, 0, 3)
    assert c.tls_context.ignore_certificate_errors is False
    with pytest.raises(AttributeError):
        c.tls_context = None
    c.search_page_size = 500
    c.search_cookie = "abc"
    assert (c.search_page_size, c.search_cookie) == (500, "abc")
    assert c.__del__() is None and c.result_code() == -1

    for wrong in (3, {}):
        with pytest.raises(SystemError, match="Argument for PyLdapClient must be LdapClientSettings"):
            L.PyLdapClient(wrong)
    with pytest.raises(Exception, match="^Unable to find a LDAP server for domain$"):
        L.PyLdapClient(domain_name="corp.lan")
    with pytest.raises(Exception, match="^Bad LDAP server name http://dc1$"):
        L.PyLdapClient(ldap_server_name="http://dc1")

    c = L.PyLdapClient(domain_name="corp.lan", ldap_server_name="ldaps://dc1.corp.lan", username="u", password="p")
    s = c.settings()
    assert (s.target_host, s.target_port, s.tls, s.kerberos_spn) == ("dc1.corp.lan", "636", True,
                                                                      "LDAP/dc1.corp.lan@CORP.LAN")
    assert (s.username, s.password) == ("u", "p")
    # The client copies a given settings object: later changes do not reach it.
    given = L.PyLdapClientSettings(target_host="a")
    c = L.PyLdapClient(given, ignore_certificate_errors=True)
    given.target_host = "b"
    assert c.settings().target_host == "a" and c.tls_context.ignore_certificate_errors is True
    c.new_tls_context()
    assert c.tls_context.ignore_certificate_errors is False
    # The constructor run on a client's context writes every field: those not given are reset.
    c.tls_context.cipher_list = "HIGH"
    c.tls_context.with_peer_info = True
    context = c.tls_context
    type(context).__init__(context, ignore_certificate_errors=True)
    assert (c.tls_context.ignore_certificate_errors, c.tls_context.cipher_list, c.tls_context.with_peer_info) == (
        True, "", False)


def test_connect_arguments(L):
    c = L.PyLdapClient(L.PyLdapClientSettings())
    for refused in ([3], [-1]):
        with pytest.raises(Exception):
            c.connect(refused)
    with pytest.raises(Exception, match="^" + PREFIX + "Invalid value for LdapClientEntry argument$"):
        c.connect((0,))
    assert c.connect([]) is False and c.result_string() == "Connect: no LDAP server found on this network"


# Methods whose argument errors name them otherwise than their doc strings describe them.
@pytest.mark.parametrize("method, args, error_name, doc", [
    ("supports", (1,), "PyLdapClient.supports(self, mechanism_name : str) -> bool",
     "search if the server supports a given authentication mechanism by name\n"
     "Args: mechanism_name (str): compared without regard to case\nReturns: bool"),
    ("bind", (1,), "PyLdapClient.bind(self) -> bool",
     "Authenticate a client to the directory server with Settings.Username/Password\n\n    Returns:\n        "
     "True on success"),
    ("well_known_object", (1, True, 3),
     "PyLdapClient.well_known_object(self, index : int, as_cn : bool = False) -> str",
     "retrieve a well known object DN or CN from its COMMON_NAME*INDEX\n"
     "Args: index (int): lkoComputers (0) to lkoManagedServiceAccounts (11); as_cn (bool): the canonical name "
     "instead of the DN\nReturns: str, empty when the server has no such object; None for another index"),
    ("bind_sasl_kerberos", (1,), 'PyLdapClient.bind_sasl_kerberos(self, auth_identify : str = "") -> Tuple[bool, str]',
     "Authenticate a client to the directory server using Kerberos\n\n    Args:\n        auth_identify (str): "
     "the authorization identity to ask for, empty for none\n\n    Returns:\n        (success, user): True on "
     "success, and the Kerberos user name as DOMAIN\\user"),
])
def test_argument_error_names_and_docs(L, method, args, error_name, doc):
    bound = getattr(L.PyLdapClient(), method)
    with pytest.raises(TypeError) as raised:
        bound(*args)
    assert str(raised.value).startswith(error_name + "() ")
    assert bound.__doc__ == getattr(L.PyLdapClient, method).__doc__ == doc


def test_objects_outlive_their_client(L):
    c = L.PyLdapClient(L.PyLdapClientSettings(target_host="dc1"))
    tls = c.tls_context
    tls.with_peer_info = True
    assert c.tls_context.with_peer_info
    del c  # alone: the settings object below would keep the client as well
    gc.collect()
    tls.cipher_list = "HIGH"
    assert (tls.with_peer_info, tls.cipher_list) == (True, "HIGH")

    c = L.PyLdapClient(L.PyLdapClientSettings(target_host="dc1"))
    settings = c.settings()
    settings.username = "someone"
    assert c.settings().username == "someone"
    del c
    gc.collect()
    settings.target_port = 636
    assert (settings.target_host, settings.target_port, settings.username) == ("dc1", "636", "someone")


# Against slapd


def test_binds(L, slapd, pki):
    anonymous = client_for(L, slapd.ldap_port)
    assert anonymous.bind() is True
    assert (anonymous.bound(), anonymous.result_code(), anonymous.seq(), anonymous.transmission()) == (True, 0, 1, 1)
    assert anonymous.bind() is False and anonymous.seq() == 1  # bound already: nothing sent
    assert anonymous.close() is True and anonymous.connected() is False

    dn, password = slapd.users["alice"]
    plain = client_for(L, slapd.ldap_port, user=dn, password=password)
    with pytest.raises(Exception, match="^" + PREFIX + "TLdapCheckMember.Bind with a password requires a TLS connection$"):
        plain.bind()
    name_only = client_for(L, slapd.ldaps_port, pki, user=dn, tls=True)
    with pytest.raises(Exception, match="requires a password"):
        name_only.bind()

    user = client_for(L, slapd.ldaps_port, pki, user=dn, password=password, tls=True)
    assert user.bind() is True, user.result_string()
    assert (user.transmission(), user.tls_context.enabled, user.tls_context.peer_subject) == (2, True, "CN=127.0.0.1")

    wrong = client_for(L, slapd.ldaps_port, pki, user=dn, password="wrong", tls=True)
    assert wrong.bind() is False
    assert (wrong.result_code(), wrong.result_string(), wrong.bound()) == (49, "invalidCredentials (#49)", False)


def test_certificates_checked_by_default(L, slapd, pki):
    unknown_ca = client_for(L, slapd.ldaps_port, tls=True)
    assert unknown_ca.bind() is False
    assert "certificate verify failed" in unknown_ca.result_string()
    assert "certificate verify failed" in unknown_ca.tls_context.last_error

    wrong_host = client_for(L, slapd.ldaps_port, pki, tls=True)
    wrong_host.tls_context.host_names_csv = "ldap.example.org"
    assert wrong_host.bind() is False and "hostname mismatch" in wrong_host.result_string()
    wrong_host.tls_context.host_names_csv = "ldap.example.org, localhost"
    assert wrong_host.bind() is True, wrong_host.result_string()

    skipped = client_for(L, slapd.ldaps_port, tls=True)
    skipped.tls_context.ignore_certificate_errors = True
    assert skipped.bind() is True


# Against a scripted server


@pytest.fixture
def fake():
    servers = []

    def start(script):
        servers.append(fake_ldap.FakeLdapServer(script))
        return servers[-1]

    yield start
    for server in servers:
        server.stop()


AD_TEXT = "80090308: LdapErr: DSID-0C0903A9, comment: AcceptSecurityContext error, data 52e, v1db1"


@pytest.mark.parametrize("answer, text", [
    (lambda i: fake_ldap.result(i, 49, AD_TEXT), f"invalidCredentials (#49) 1326 ERROR_LOGON_FAILURE [{AD_TEXT}]"),
    (lambda i: fake_ldap.result(i + 1, 0), "Unexpected SEQ=2 expected=1"),
    (lambda i: fake_ldap.result(i, 0)[:-3], "Timeout: 127.0.0.1:{port} sent nothing for 2000 ms"),  # cut short
    (lambda i: b"\x30\x84\x04\x00\x00\x01" + b"x" * 1024, "Malformated response: missing ASN.1 SEQ"),  # 64 MiB + 1
    (lambda i: b"\x30\x85\x00\x00\x00\x00\x05", "Malformated response: missing ASN.1 SEQ"),    # 5 length bytes
    (lambda i: b"\x31\x00", "Malformated response: missing ASN.1 SEQ"),
    (lambda i: None, "Malformated response: missing ASN.1 SEQ"),                                  # closed
    # Silent, as after the answer cut short: a time-out is not a malformed answer.
    (lambda i: b"", "Timeout: 127.0.0.1:{port} sent nothing for 2000 ms"),
])
def test_malformed_answers(L, fake, answer, text):
    server = fake(lambda message_id, op_tag: answer(message_id))
    c = client_for(L, server.port, timeout=2000)  # room for a loaded machine; the silent case waits it out
    assert c.bind() is False
    text = text.format(port=server.port)
    assert (c.result_code(), c.result_string(), c.bound()) == (-1 if "#" not in text else 49, text, False)


def test_an_answer_to_another_operation_fails_the_request_and_drops_the_connection(L, fake):
    # A ModifyResponse of code 0 to a delete: no success of the delete's, whatever its code, and
    # what may follow it on the stream would be read as the next request's answer.
    server = fake(lambda message_id, op_tag: fake_ldap.result(message_id, 0, op_tag=0x67))
    c = client_for(L, server.port)
    assert c.connect([])
    assert c.delete("cn=gone,dc=fake") is False
    assert (c.result_code(), c.result_string(), c.connected()) == (-1, "Unexpected answer 103 to Delete", False)


def test_referrals_are_collected(L, fake):
    uris = fake_ldap.ber(0xA3, fake_ldap.ber(0x04, b"ldap://other/") + fake_ldap.ber(0x04, b"ldap://third/"))
    server = fake(lambda message_id, op_tag: fake_ldap.result(message_id, 10, "go away", after=uris))
    c = client_for(L, server.port)
    assert c.bind() is False
    assert c.referals() == ["ldap://other/", "ldap://third/"]
    assert c.result_string() == "referral (#10) [go away]"
    assert server.connections == 1  # not chased


def test_interpreter_lock_held_while_waiting(L, fake):
    # A silent server: the bind waits its whole time-out. Methods keep the interpreter lock, so a
    # ticking thread does not tick meanwhile: that is what serialises one client between threads.
    import threading
    server = fake(lambda message_id, op_tag: b"")
    ticks, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.01)

    c = client_for(L, server.port, timeout=1000)
    ticker = threading.Thread(target=tick)
    ticker.start()
    while not ticks:
        pass
    before = len(ticks)
    assert c.bind() is False
    during = len(ticks) - before
    stop.set()
    ticker.join()
    # A free lock would give about a hundred ticks in the second waited; a loaded machine may
    # switch threads a few times on the way in and out of the call.
    assert during <= 10


def test_a_trickled_tls_handshake_ends_at_the_time_out(L, pki):
    # Each byte of the server's handshake comes within the read time-out, the whole does not.
    relay = TrickleTls(pki.server_chain, pki.dir / "server.key", 0.05)
    try:
        c = client_for(L, relay.port, pki, tls=True, timeout=1000)
        started = time.monotonic()
        assert c.connect([]) is False
        assert time.monotonic() - started < 5  # before: a read time-out per byte, over a minute
    finally:
        relay.stop()


def test_a_tls_answer_trickled_ends_at_the_message_deadline(L, pki):
    # The handshake at full speed, then each byte of the answer's record well within the read
    # time-out: one blocking read waits for the whole record, some 40 bytes, half a second each,
    # twice the message's deadline of two time-outs.
    timeout = PACED_PEER_TIMEOUT_MS
    server = fake_ldap.FakeLdapServer(lambda message_id, op_tag: fake_ldap.Trickled(fake_ldap.result(message_id, 0), 0.5),
                                      tls=(pki.server_chain, pki.dir / "server.key"))
    try:
        c = client_for(L, server.port, pki, tls=True, timeout=timeout)
        started = time.monotonic()
        assert c.bind() is False
        assert time.monotonic() - started < 2 * timeout / 1000 + 5  # before: the whole record, about 20 s
        assert c.result_string() == f"Timeout: 127.0.0.1:{server.port} is too slow to answer"
    finally:
        server.stop()
