"""PyLdapClient's Active Directory methods against the small scripted directory of fake_ad: user
and group listings, records, memberships, the membership checker, the domain's NetBIOS name and
well-known containers; and that they keep the interpreter lock while they wait."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers import fake_ad, fake_ldap  # noqa: E402
from peers.fake_ad import BASE, group_dn, user_dn  # noqa: E402
from test_interpreter_lock import gated  # noqa: E402,F401

PREFIX = "Exception occured: "


@pytest.fixture(scope="module")
def server():
    server = fake_ldap.FakeLdapServer(fake_ad.serve, with_request=True)
    yield server
    server.stop()


@pytest.fixture
def client(L, server):
    c = L.PyLdapClient(ldap_server_name=f"127.0.0.1:{server.port}")
    assert c.connect([]), c.result_string()
    return c


@pytest.mark.parametrize("arguments, expected", [
    ({}, ["alice", "dave", "u1"]),  # disabled accounts are left out by default
    ({"unfilter_uac": []}, ["alice", "carol", "dave", "u1"]),
    ({"unfilter_uac": None}, ["alice", "carol", "dave", "u1"]),
    ({"unfilter_uac": [3]}, ["alice", "carol", "u1"]),
    # Accounts with any one of the excluded flags are left out, not only those with all of them.
    ({"unfilter_uac": [1, 3]}, ["alice", "u1"]),
    ({"filter_uac": [3]}, ["dave"]),
    ({"filter_uac": [1, 8], "unfilter_uac": []}, ["carol"]),
    ({"match": "*a*"}, ["alice", "dave"]),
    ({"custom_filter": "(mail=u1@ad.fake)"}, ["u1"]),
    ({"match": "u1", "attribute_name": "distinguishedName"}, []),  # the match is on that attribute
    ({"match": user_dn("u1"), "attribute_name": "distinguishedName"}, [user_dn("u1")]),
    ({"attribute_name": "userPrincipalName", "unfilter_uac": [1]}, ["alice@ad.fake", "dave@ad.fake", "u1@ad.fake"]),
])
def test_get_users(client, arguments, expected):
    assert client.get_users(base_dn=BASE, **arguments) == expected


@pytest.mark.parametrize("arguments, expected", [
    ({}, ["Domain Users", "g1", "g2", "other"]),
    ({"filter_uac": [1, 6]}, ["Domain Users", "g1", "g2", "other"]),
    ({"unfilter_uac": [3, 6]}, []),
    ({"match": "g*"}, ["g1", "g2"]),
    ({"attribute_name": "distinguishedName", "match": "g*"}, []),
    ({"attribute_name": "distinguishedName", "custom_filter": "(cn=g2)"}, [group_dn("g2")]),
])
def test_get_groups(client, arguments, expected):
    assert client.get_groups(base_dn=BASE, **arguments) == expected


def test_arguments_of_the_wrong_kind_fail_before_any_request(client):
    seq = client.seq()
    for call in (lambda: client.get_users(filter_uac=(1,)), lambda: client.get_groups(unfilter_uac="x")):
        with pytest.raises(Exception, match="^" + PREFIX + "Invalid value for LdapClientEntry argument$"):
            call()
    with pytest.raises(Exception, match="^" + PREFIX + "Invalid value for int argument$"):
        client.get_users(unfilter_uac=["1"])
    with pytest.raises(ValueError, match="^Unknown attribute_name employeeNumber$"):
        client.get_groups(attribute_name="employeeNumber")
    assert client.seq() == seq


def test_group_records(L, client):
    found, g = client.get_group_info("g1", "", BASE, True, ["description"])
    assert found and type(g) is L.PyLdapGroup
    assert (g.primary_group_id, g.group_type, g.member) == (1101, [1, 6], [group_dn("g2")])
    o = g.ldap_object
    assert (o.sAMAccountName, o.distinguished_name, o.canonical_name, o.object_sid) == (
        "g1", group_dn("g1"), "ad.fake/Users/g1", "S-1-5-21-1-2-3-1101")
    assert (o.custom_names, o.custom_values) == (["description"], ["group g1"])
    assert o.when_created[:6] == (2024, 1, 2, 3, 4, 5)

    found, g = client.get_group_info("", group_dn("g2"), base_dn=BASE)
    assert found and g.member == [] and g.ldap_object.sAMAccountName == "g2"  # members only when asked for
    assert client.get_group_info("missing", "", BASE) == (False, None)
    assert client.get_group_info("", "", BASE) == (False, None)

    assert client.get_group_dn("g2", BASE) == group_dn("g2")
    assert client.get_group_dn("g2", BASE, "(description=nothing)") == ""
    assert client.get_group_primary_id("other", "", BASE) == (True, 1103)
    assert client.get_group_primary_id("", group_dn("g1"), base_dn=BASE) == (True, 1101)
    assert client.get_group_primary_id("missing", "", BASE) == (False, -1)


def test_user_records(L, client):
    found, u = client.get_user_info(an="carol", base_dn=BASE)
    assert found and type(u) is L.PyLdapUser
    assert (u.user_account_control, u["user_account_control"], u.primary_group_id, u.display_name, u.mail) == (
        [1, 8], "AccountDisable,NormalAccount", 1103, "Carol", "carol@ad.fake")
    assert u.member_of == [] and u.pwd_last_set[:6] == (2024, 2, 27, 0, 0, 0)
    found, u = client.get_user_info(upn="u1@ad.fake", base_dn=BASE, with_member_of=True, custom_attributes=["cn"])
    assert found and u.member_of == [group_dn("g2")]
    assert (u.ldap_object.custom_names, u.ldap_object.custom_values) == (["cn"], ["u1"])
    assert client.get_user_info() == (False, None)
    assert client.get_user_info("nobody", base_dn=BASE) == (False, None)

    assert client.get_user_dn("u1", base_dn=BASE) == (user_dn("u1"), 513, "S-1-5-21-1-2-3-2001")
    assert client.get_user_dn(upn="carol@ad.fake", base_dn=BASE) == (user_dn("carol"), 1103, "S-1-5-21-1-2-3-2002")
    assert client.get_user_dn("nobody", base_dn=BASE) == ("", -1, "")


def test_memberships(client):
    u1 = user_dn("u1")
    assert client.get_is_member_of_group(u1, "g1", "", base_dn=BASE)
    assert not client.get_is_member_of_group(u1, "g1", "", nested=False, base_dn=BASE)
    assert client.get_is_member_of_group(u1, "", group_dn("g2"), "", False, BASE)
    assert not client.get_is_member_of_group(user_dn("alice"), "g1", "", base_dn=BASE)

    assert client.get_is_member_of_groups(u1, "", ["g1", "g2", "other"], [], base_dn=BASE) == (True, ["g1", "g2"])
    assert client.get_is_member_of_groups(u1, "", ("g1",), [group_dn("g2")], False, BASE) == (True, ["g2"])
    assert client.get_is_member_of_groups(user_dn("alice"), "", ["g1"], None, base_dn=BASE) == (False, [])
    assert client.get_is_member_of_groups(u1, "", [], [], base_dn=BASE) == (False, [])


def test_authorized_user_groups(client):
    assert client.bind()  # the checker answers on a bound connection only

    def allowed(user, groups, **options):
        return client.get_authorized_user_groups(user, groups, user_base_dn=BASE, group_base_dn=BASE, **options)

    assert allowed("u1", ["g1"]) == ["g1"]
    assert allowed("u1", ["g1"], group_nested=False) == []
    assert allowed("u1", ["g1"]) == ["g1"]  # nested again once no longer asked otherwise
    assert allowed("carol", ["other"]) == ["other"]  # by her primary group
    assert allowed("alice", [], check_for_groups_dn=[group_dn("g2")]) == []
    # By her primary group given by DN: reported by its name, from the cache the second time.
    for _ in range(2):
        seq = client.seq()
        assert allowed("alice", [], check_for_groups_dn=[group_dn("Domain Users")]) == ["Domain Users"]
    assert client.seq() == seq
    assert allowed("u1", [], check_for_groups_dn=[group_dn("g2")]) == ["g2"]
    assert allowed("nobody", ["g1", "other"]) == []
    assert allowed("u1", ["g1"], search_filter=3) == []  # the user is looked up among groups
    with pytest.raises(Exception, match="^Invalid value for list argument$"):  # no prefix: self-guarded
        allowed("u1", "g1")


def test_domain_information(client):
    assert client.bind()
    assert client.netbios_dn() == "AD"
    assert client.well_known_object(10) == f"CN=Users,{BASE}"
    assert client.well_known_object(10, True) == "ad.fake/Users"
    assert client.well_known_object(0) == f"CN=Computers,{BASE}"
    assert client.well_known_object(11) == ""
    assert client.well_known_object(12) is None and client.well_known_object(-1) is None


def test_method_table_order(L):
    names = [n for n in vars(L.PyLdapClient) if not n.startswith("__") and callable(getattr(L.PyLdapClient, n))]
    assert names[names.index("config_dn") + 1] == "netbios_dn"
    assert names[names.index("supports") + 1] == "well_known_object"
    extended = names.index("extended")
    assert names[extended + 1:extended + 10] == [
        "get_groups", "get_users", "get_group_info", "get_group_dn", "get_group_primary_id", "get_user_info",
        "get_user_dn", "get_is_member_of_group", "get_is_member_of_groups"]
    assert names[names.index("result_string") + 1:names.index("result_string") + 3] == [
        "get_authorized_user_groups", "search_all"]


@pytest.mark.parametrize("call", [
    lambda c: c.connect([]) and c.get_users(base_dn=BASE),
    lambda c: c.connect([]) and c.get_authorized_user_groups("u1", ["g1"], user_base_dn=BASE, group_base_dn=BASE),
])
def test_directory_methods_keep_the_interpreter_lock(L, gated, call):  # noqa: F811
    server = gated("--hold", "0.5")
    c = L.PyLdapClient(L.PyLdapClientSettings(target_host="127.0.0.1", target_port=str(server.port), timeout=3000))
    try:
        call(c)
    except Exception:
        pass  # the gated server answers HTTP: only the lock matters here
    assert server.outcome() == "held"
