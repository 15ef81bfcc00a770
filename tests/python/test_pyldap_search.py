"""PyLdapClient searches and changes: paging through slapd loaded with 3,000 users, a group of
1,500 members, whole searches as a dict (python3-ldap3 as the oracle), the writes and password
changes, and a scripted server that sends a 4,000-member group in ranges and broken answers."""
import secrets
import sys
from pathlib import Path

import ldap3
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers import fake_ldap  # noqa: E402
from peers.certs import make_pki  # noqa: E402
from peers.fake_ldap_scenarios import handle, member_dn  # noqa: E402
from peers.ldap_directory import directory_ldif, user_dn  # noqa: E402
from peers.slapd import ADMIN_DN, BASE_DN, Slapd  # noqa: E402
from peers.slow_link import SlowLink  # noqa: E402
from conftest import PACED_PEER_TIMEOUT_MS  # noqa: E402

PEOPLE = f"ou=many,{BASE_DN}"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="module")
def slapd(tmp_path_factory, pki):
    server = Slapd(tmp_path_factory.mktemp("slapd"), pki, directory_ldif(BASE_DN, 3000, 1500))
    yield server
    server.stop()


@pytest.fixture(scope="module")
def fake():
    server = fake_ldap.FakeLdapServer(handle, with_request=True)
    yield server
    server.stop()


def admin(L, slapd, pki, tls=True):
    port = slapd.ldaps_port if tls else slapd.ldap_port
    s = L.PyLdapClientSettings(target_host="127.0.0.1", target_port=str(port), tls=tls,
                               username=ADMIN_DN if tls else "", password=slapd.admin_password if tls else "")
    c = L.PyLdapClient(s, ca_certificates_file=str(pki.root))
    assert c.bind(), c.result_string()
    return c


def test_search_pages_through_every_entry(L, slapd, pki):
    c = admin(L, slapd, pki)
    c.search_page_size = 1000
    names, pages = set(), 0
    while True:
        assert c.search(PEOPLE, False, "(objectClass=inetOrgPerson)", ["uid", "mail"]), c.result_string()
        results = c.search_result()
        names.update(r.object_name for r in results)
        pages += 1
        if not c.search_cookie:
            break
    assert (len(names), pages) == (3000, 3)
    first = results[0]
    assert [(a.name, a.values) for a in first.object_attributes] == [
        ("uid", [first.object_name.split(",")[0][4:]]), ("mail", [f"user{int(first.object_name[8:14])}@rztest.lan"])]

    # Types only, a filter that does not parse, and a base that does not exist.
    c.search_page_size = 0
    assert c.search(user_dn(7, BASE_DN), True, "", ["cn"])
    assert c.search_result()[0].object_attributes[0].values == []
    with pytest.raises(Exception, match="^Exception occured: "):
        c.search(PEOPLE, False, "(uid=x", [])
    assert c.search(f"ou=missing,{BASE_DN}", False, "", []) is False
    assert c.result_code() == 32 and c.search_result() == []


def test_results_outlive_later_searches(L, slapd, pki):
    c = admin(L, slapd, pki, tls=False)
    first = c.search_first(PEOPLE, "(uid=user000001)", ["uid", "sn"])
    listed = c.search_result()
    # Each listed entry is a copy of its own: changing it touches neither the client's entry
    # nor another list of it; a second __init__ rebuilds the copy only.
    changed = c.search_result()[0]
    changed.object_name = "uid=renamed,dc=x"
    changed.__init__("uid=again,dc=x", [L.PyLdapAttribute("cn", ["c"])])
    assert [(a.name, a.values) for a in changed.object_attributes] == [("uid", ["user000001"]), ("sn", ["Number1"]),
                                                                       ("cn", ["c"])]
    assert listed[0].object_name == first.object_name == c.search_result()[0].object_name != changed.object_name
    assert len(c.search_result()[0].object_attributes) == 2
    assert c.search(PEOPLE, False, "(uid=user00002*)", ["uid"])
    assert first.object_name.lower() == user_dn(1, BASE_DN).lower()
    assert [a.values for a in first.object_attributes] == [["user000001"], ["Number1"]]
    assert listed[0].object_name == first.object_name
    assert len(c.search_result()) == 10
    nothing = c.search_first(PEOPLE, "(uid=nobody)", [])
    with pytest.raises(Exception, match="^Exception occured: "):
        nothing.object_name

    members = c.search_object(f"cn=big,ou=groups,{BASE_DN}", "", "member")
    assert members.values == [user_dn(n, BASE_DN) for n in range(1500)]
    entry = c.search_object_from_attributes(f"cn=big,ou=groups,{BASE_DN}", "", ["cn"])
    assert [(a.name, a.values) for a in entry.object_attributes] == [("cn", ["big"])]
    assert c.default_dn() == c.root_dn() == BASE_DN
    assert c.default_dn("o=given") == "o=given" and c.config_dn() == ""


def test_search_all_matches_ldap3(L, slapd, pki):
    c = admin(L, slapd, pki)
    found = c.search_all(PEOPLE, "(uid=user0001*)", ["uid", "mail", "employeeNumber"])
    oracle = ldap3.Connection(ldap3.Server(f"ldap://127.0.0.1:{slapd.ldap_port}"), auto_bind=True)
    oracle.search(PEOPLE, "(uid=user0001*)", attributes=["uid", "mail", "employeeNumber"])
    expected = {e.entry_dn: {"objectName": e.entry_dn, **{k: [str(v) for v in e[k].values]
                                                          for k in ("uid", "mail", "employeeNumber")}}
                for e in oracle.entries}
    # Integers are typed in the document, as the attribute types say; the others are texts.
    assert {dn: {k: [str(v) for v in vs] if isinstance(vs, list) else vs for k, vs in e.items()}
            for dn, e in found.items()} == expected
    assert len(found) == 100

    # Every entry, paged by 1000; an empty base is the default naming context; other options.
    assert len(c.search_all(PEOPLE, "(uid=*)", ["uid"])) == 3000
    assert len(c.search_all("", "(uid=user00000*)", ["uid"])) == 10
    capped = c.search_all(PEOPLE, "(uid=*)", ["uid"], max_count=1500)
    assert len(capped) == 2000  # stopped after the page that went past the cap
    sorted_names = c.search_all(PEOPLE, "(uid=user00000*)", ["uid"], "", 0, [L.roSortByName, L.roObjectNameAtRoot])
    assert list(sorted_names) == sorted(sorted_names)
    assert c.search_all(f"ou=missing,{BASE_DN}") == []
    with pytest.raises(Exception, match="^Invalid value for LdapClientEntry argument"):
        c.search_all(PEOPLE, options=(1,))


def test_changes_and_compare(L, slapd, pki):
    c = admin(L, slapd, pki)
    tree = f"ou=writes,{BASE_DN}"
    A = L.PyLdapAttribute
    assert c.add(tree, [A("objectClass", ["organizationalUnit"]), A("ou", ["writes"]), A("description", [])])
    person = f"cn=p,{tree}"
    attributes = [A("objectClass", ["inetOrgPerson"]), A("cn", ["p"]), A("sn", ["One", "Two"])]
    assert c.add(person, attributes)
    assert c.add(person, attributes) is False and c.result_code() == 68
    assert c.compare(person, "sn", "Two") is True
    assert c.compare(person, "sn", "Three") is False and c.result_code() == 5
    assert c.modify(person, 2, A("sn", ["Three"])) and c.compare(person, "sn", "Three")
    assert c.modify(person, 0, A("mail", ["p@x"])) and c.modify(person, 1, A("mail", ["p@x"]))
    # A change without values takes the whole attribute: delete every value, replace with none.
    for op in (1, 2):
        assert c.modify(person, 0, A("description", ["a", "b"]))
        assert c.modify(person, op, A("description", [])), c.result_string()
        assert c.search_first(person, "", ["description"]).object_attributes == []
    assert c.modify(person, 1, A("description", [])) is False and c.result_code() == 16  # none left
    assert c.modify_dn(person, "cn=q", "", True)
    assert c.compare(f"cn=q,{tree}", "cn", "q") and not c.compare(f"cn=q,{tree}", "cn", "p")
    assert c.delete(tree) is False and c.result_code() == 66
    assert c.delete(f"cn=q,{tree}") and c.delete(tree)
    assert c.extended("1.3.6.1.4.1.4203.1.11.3", "") is True  # Who am I?

    seq = c.seq()
    for call in (lambda: c.add(tree, {"ou": "x"}), lambda: c.add(tree, ["ou"]), lambda: c.add(tree, (A("ou", ["x"]),)),
                 lambda: c.modify(tree, 2, ["x"]), lambda: c.compare(tree, "ou")):
        with pytest.raises((TypeError, Exception)):
            call()
    assert c.seq() == seq  # refused before anything was sent
    with pytest.raises(Exception, match="op must be"):
        c.modify(tree, 3, A("ou", ["x"]))


@pytest.mark.parametrize("tls", [False, True], ids=["ldap", "ldaps"])
def test_a_slow_but_steady_link_carries_large_values(L, slapd, pki, tls):
    # 1 MiB values, each way at a rate that moves one in two and a half time-outs, past a message's
    # deadline of two; the server answers an add only once the whole request has reached it.
    direct, A = admin(L, slapd, pki), L.PyLdapAttribute
    read, added = (f"ou=large-{kind}-{tls},{BASE_DN}" for kind in ("read", "added"))
    value = secrets.token_hex(1 << 19)
    assert direct.add(read, [A("objectClass", ["organizationalUnit"]), A("description", [value])])
    link = SlowLink(slapd.ldaps_port if tls else slapd.ldap_port, (1 << 20) * 2000 // (5 * PACED_PEER_TIMEOUT_MS))
    try:
        s = L.PyLdapClientSettings(target_host="127.0.0.1", target_port=str(link.port), tls=tls, username=ADMIN_DN,
                                   password=slapd.admin_password, allow_unsafe_password_bin=True,
                                   timeout=PACED_PEER_TIMEOUT_MS)
        c = L.PyLdapClient(s, ca_certificates_file=str(pki.root))
        assert c.bind(), c.result_string()
        assert c.search(read, False, "", ["description"]), c.result_string()
        assert c.search_result()[0].object_attributes[0].values == [value]
        assert c.add(added, [A("objectClass", ["organizationalUnit"]), A("description", [value[::-1]])]), \
            c.result_string()
    finally:
        link.stop()
    assert direct.search_first(added, "", ["description"]).object_attributes[0].values == [value[::-1]]
    assert direct.delete(read) and direct.delete(added)


def test_password_changes(L, slapd, pki):
    plain = admin(L, slapd, pki, tls=False)
    user = slapd.users["bob"][0]
    with pytest.raises(Exception, match="^TLdapCheckMember.ExtModifyUserPassword requires encryption$"):
        plain.ext_modify_user_password(user, "", "x")
    with pytest.raises(Exception, match="^TLdapCheckMember.ModifyPassword requires encryption$"):
        plain.modify_password(user, "a", "b")

    c = admin(L, slapd, pki)
    assert c.ext_modify_user_password(user, "", "") is True  # made by the server
    assert c.ext_modify_user_password(user, "", "chosen") is True
    bob = L.PyLdapClient(L.PyLdapClientSettings(target_host="127.0.0.1", target_port=str(slapd.ldaps_port), tls=True,
                                                username=user, password="chosen"),
                         ca_certificates_file=str(pki.root))
    assert bob.bind() is True
    assert bob.ext_modify_user_password(user, "wrong", "other") is False and bob.result_code() != 0
    # slapd has no unicodePwd: the Active Directory change goes out and is refused there.
    assert c.modify_password(user, "chosen", "next") is False and c.result_code() == 17


def test_ranges_and_broken_answers_of_a_scripted_server(L, fake):
    c = L.PyLdapClient(L.PyLdapClientSettings(target_host="127.0.0.1", target_port=str(fake.port)))
    assert c.connect([])
    members = c.search_object("cn=group4000,dc=fake", "", "member")
    assert members.values == [member_dn(n) for n in range(4000)]
    assert c.search_object("cn=stingy,dc=fake", "", "member").values == [member_dn(n) for n in range(1500)]
    entry = c.search_object_from_attributes("cn=group4000,dc=fake", "", ["cn", "member"])
    assert [(a.name, len(a.values)) for a in entry.object_attributes] == [("cn", 1), ("member", 4000)]
    # search_all completes the ranges in its dict, at the root or below a field of the entry.
    found = c.search_all("cn=group4000,dc=fake", attributes=["cn", "member"])
    assert found["cn=group4000,dc=fake"]["member"] == [member_dn(n) for n in range(4000)]
    assert list(found["cn=group4000,dc=fake"]) == ["objectName", "cn", "member"]
    found = c.search_all("cn=group4000,dc=fake", attributes=["cn", "member"], object_attribute_field="attrs",
                         options=[L.roAutoRange, L.roCommonNameAtRoot])
    assert found == {"group4000": {"attrs": {"objectName": "cn=group4000,dc=fake", "cn": "group",
                                             "member": [member_dn(n) for n in range(4000)]}}}
    # A plain search leaves the ranged attribute as the server sent it.
    assert c.search("cn=group4000,dc=fake", False, "", ["member"])
    assert [(a.name, len(a.values)) for a in c.search_result()[0].object_attributes] == [
        ("cn", 1), ("member", 0), ("member;range=0-1499", 1500)]

    for base, text in [("cn=wrong-id,dc=fake", "Unexpected SEQ="), ("cn=wrong-tag,dc=fake", "Unexpected answer 103"),
                       ("cn=bad-entry,dc=fake", "Malformated search entry"),
                       ("cn=cut,dc=fake", "Malformated response: missing ASN.1 SEQ")]:
        broken = L.PyLdapClient(L.PyLdapClientSettings(target_host="127.0.0.1", target_port=str(fake.port)))
        assert broken.connect([])
        assert broken.search(base, False, "", []) is False
        assert (broken.result_code(), broken.result_string()[:len(text)]) == (-1, text)


def paging_requests(c):
    assert c.search("cn=paging-log,dc=fake", False, "", [])
    return c.search_result()[0].object_attributes[0].values


@pytest.mark.parametrize("max_count, entries, requests", [
    (0, 300, ["1000:", "1000:100", "1000:200"]),
    # Cut while the server still holds pages: a request for no entries with the cookie ends it.
    (150, 200, ["1000:", "1000:100", "0:200"]),
    (99, 100, ["1000:", "0:100"]),
    (250, 300, ["1000:", "1000:100", "1000:200"]),  # the server had ended it already
])
def test_search_all_ends_the_paged_search_it_cuts(L, fake, max_count, entries, requests):
    c = L.PyLdapClient(L.PyLdapClientSettings(target_host="127.0.0.1", target_port=str(fake.port)))
    assert c.connect([])
    seen = len(paging_requests(c))
    found = c.search_all("ou=paged,dc=fake", attributes=["cn"], max_count=max_count)
    assert (len(found), paging_requests(c)[seen:]) == (entries, requests)
    assert (c.result_code(), c.search_cookie) == (0, "")
    c.search_page_size = 100
    assert c.search("ou=paged,dc=fake", False, "", ["cn"]) and c.search_cookie == "100"
    assert c.search_result()[0].object_name == "cn=e0,ou=paged,dc=fake"


def test_search_all_refused_midway_ends_the_paged_search(L, fake):
    c = L.PyLdapClient(L.PyLdapClientSettings(target_host="127.0.0.1", target_port=str(fake.port)))
    assert c.connect([])
    seen = len(paging_requests(c))
    assert c.search_all("ou=paged-refused,dc=fake", attributes=["cn"]) == []
    # The refusal stays the outcome the caller sees, though the end request succeeded.
    assert (c.result_code(), c.result_string(), c.search_cookie) == (11, "adminLimitExceeded (#11) [no more pages for you]", "")
    assert paging_requests(c)[seen:] == ["1000:", "1000:100", "0:100"]


PAGED_LOOPS = pytest.mark.parametrize("call", [
    lambda c, base: c.search_all(base, attributes=["cn"]),
    lambda c, base: c.get_users(base_dn=base),
    lambda c, base: c.get_groups(base_dn=base),
], ids=["search_all", "get_users", "get_groups"])


@PAGED_LOOPS
def test_paged_loops_stop_when_the_server_makes_no_progress(L, fake, call):
    c = L.PyLdapClient(L.PyLdapClientSettings(target_host="127.0.0.1", target_port=str(fake.port)))
    assert c.connect([])
    seen = len(paging_requests(c))
    assert call(c, "ou=same-cookie,dc=fake") == []
    text = "Search: the server sent its paging cookie again without a new entry"
    assert (c.result_code(), c.result_string(), c.search_cookie) == (-1, text, "")
    requests = paging_requests(c)[seen:]
    # At most a page past the one that showed it, and the paged search is ended on the server.
    assert len(requests) <= 3 and requests[-1].startswith("0:") and requests[-1] != "0:", requests
    assert c.search("cn=group4000,dc=fake", False, "", ["cn"])  # the connection still serves


@PAGED_LOOPS
@pytest.mark.parametrize("base", ["ou=empty-pages,dc=fake", "ou=same-page,dc=fake"], ids=["empty", "same-entry"])
def test_paged_loops_go_on_through_pages_without_new_entries(L, fake, call, base):
    # A page holds at most the page size, none included; each new cookie is followed.
    c = L.PyLdapClient(L.PyLdapClientSettings(target_host="127.0.0.1", target_port=str(fake.port)))
    assert c.connect([])
    seen = len(paging_requests(c))
    call(c, base)
    assert (c.result_code(), c.search_cookie) == (0, ""), c.result_string()
    assert [request.split(":")[1] for request in paging_requests(c)[seen:]] == ["", "p1", "p2", "p3"]
    assert f"cn=last,{base}" in c.search_all(base, attributes=["cn"])


def test_a_size_limit_the_server_ignores_ends_the_search(L, fake):
    def client():
        c = L.PyLdapClient(L.PyLdapClientSettings(target_host="127.0.0.1", target_port=str(fake.port)))
        assert c.connect([])
        c.search_size_limit = 10
        c.search_time_limit = 5  # no longer than that if the limit is not kept
        return c

    c = client()
    assert c.search("cn=endless-entries,dc=fake", False, "", []) is False
    text = "sizeLimitExceeded (#4) [the server sent more entries than the size limit of 10]"
    assert (c.result_code(), c.result_string()) == (4, text)
    # The entries up to the limit, as a server that keeps it sends them.
    assert [r.object_name for r in c.search_result()] == [f"cn=e{n},cn=endless-entries,dc=fake" for n in range(10)]
    # A paged search ends there too, with no cookie to go on from.
    c = client()
    c.search_all("cn=endless-entries,dc=fake", attributes=["cn"])
    assert (c.result_code(), c.result_string(), c.search_cookie) == (4, text, "")


def test_endless_answers_are_cut_off(L, fake):
    def client():
        c = L.PyLdapClient(L.PyLdapClientSettings(target_host="127.0.0.1", target_port=str(fake.port)))
        assert c.connect([])
        return c

    c = client()
    assert c.search("cn=endless-references,dc=fake", False, "", []) is False
    assert (c.result_code(), c.result_string()) == (-1, "Search: more than 1000 search references")
    assert c.search_result() == [] and len(c.referals()) <= 1001
    # The rest of that answer is still on its way: the connection is gone with it.
    assert c.search("cn=group4000,dc=fake", False, "", ["cn"]) is False

    # The search time limit holds on the client's side too, with a little slack.
    c = client()
    c.search_time_limit = 1
    assert c.search("cn=endless-entries,dc=fake", False, "", []) is False
    assert c.result_code() == -1 and c.result_string().startswith("Search: no complete answer after ")
    assert 1000 <= int(c.result_string().split()[-2]) < 60000
    c = client()
    c.search_time_limit = 1
    assert c.search_all("cn=endless-entries,dc=fake", attributes=["cn"]) == []
    assert c.result_string().startswith("Search: no complete answer after ")

    # Ranges: a server answering the first range again for every later one.
    c = client()
    # Nothing, as for an entry not found, rather than two values passing for all of them.
    assert repr(c.search_object("cn=stuck-range,dc=fake", "", "member")) == "{}"
    assert c.result_string() == ("Search: the server answered the range member;range=0-1 for values from 2")
    blank = repr(L.PyLdapResult.__new__(L.PyLdapResult))
    assert repr(c.search_object_from_attributes("cn=stuck-range,dc=fake", "", ["member"])) == blank
    assert c.search_all("cn=stuck-range,dc=fake", attributes=["member"]) == []
