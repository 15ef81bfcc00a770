"""pyldap.parse_dn: splitting, value unescaping, refusals and reference counts."""
import sys

import pytest


@pytest.mark.parametrize("dn,expected", [
    ("CN=John Smith,OU=Sales,DC=corp,DC=lan",
     [("CN", "John Smith"), ("OU", "Sales"), ("DC", "corp"), ("DC", "lan")]),
    ("CN=a\\2Cb, DC=c", [("CN", "a,b"), ("DC", "c")]),
    ("cn=a\\,b ,o=x", [("cn", "a,b"), ("o", "x")]),
    ("CN=caf\\c3\\a9\\\r\n,uid=x\\", [("CN", "café"), ("uid", "x")]),
    ("CN=a+UID=b", [("CN", "a+UID=b")]),
    ("CN=€", [("CN", "€")]),
    ("", []), ("CN", []), ("=x", []), ("CN=", []), ("   ", []),
])
def test_parse_dn(r, dn, expected):
    assert r.pyldap.parse_dn(dn) == expected


def test_parse_dn_refusals_and_doc(r):
    parse_dn = r.pyldap.parse_dn
    assert parse_dn.__doc__ == "parse_dn(dn: str)->list([str,str])"
    for args in [(), (b"CN=x",), (None,), ("a", "b")]:
        with pytest.raises(TypeError):
            parse_dn(*args)
    with pytest.raises(TypeError):
        parse_dn(dn="CN=x")
    # An undecodable escaped byte does not fail the call.
    assert parse_dn("CN=\\ff") == [("CN", "\ufffd")]


def test_parse_dn_reference_counts(r):
    dn = "CN=" + "x" * 10 + ",DC=y"
    before = sys.getrefcount(dn)
    result = None
    for _ in range(100_000):
        result = r.pyldap.parse_dn(dn)
    assert sys.getrefcount(dn) == before
    assert sys.getrefcount(result) == 2 and all(sys.getrefcount(result[i]) == 2 for i in range(len(result)))
