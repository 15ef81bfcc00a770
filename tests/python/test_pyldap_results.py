"""PyLdapAttribute, PyLdapResult and PyLdapResultList: construction, members, refusals, sharing."""
import sys

import pytest


def test_attribute(L, capsys):
    a = L.PyLdapAttribute("cn", ["a", "b"])
    assert (a.name, a.values, a.type, repr(a), str(a)) == ("cn", ["a", "b"], 0, "{cn : a, b}", "{cn : a, b}")
    a.values = ["c"]
    a.values = ["d", None]
    assert a.values == ["a", "b", "c", "d", ""]
    a.name = "other"
    assert a.name == "cn" and capsys.readouterr().out == "This setter does not exist.\n"
    assert repr(L.PyLdapAttribute("cn", [])) == "{cn : }"
    pwd = L.PyLdapAttribute(name="unicodePwd", values=["secret"], attribute_type=54)
    assert pwd.values == ["xxxxxxxx"] and pwd.type == 54
    pwd.type = 0
    assert pwd.values == ["secret"]


def test_attribute_type_sets_the_rendering(L):
    # str values reach the attribute as UTF-8: twelve such bytes can form a binary SID.
    raw = "\x01\x01\x01\x01\x01\x01\x01\x05    "
    assert L.PyLdapAttribute("objectSid", [raw], 36).values == ["S-1-0x010101010105-538976288"]
    assert L.PyLdapAttribute("x", ["0123456789abcdef"], 37).values == ["33323130-3534-3736-3839-616263646566"]
    assert L.PyLdapAttribute("x", ["0123456789abcdef"]).values == ["0123456789abcdef"]


@pytest.mark.parametrize("args,kwargs,error,text", [
    (("cn", "a"), {}, TypeError, "values must be a list"),
    (("cn", ("a",)), {}, TypeError, "values must be a list"),
    (("cn", [1]), {}, Exception, "Invalid value for str argument"),  # an initialiser's failure: no prefix
    (("cn", ["a"], 57), {}, ValueError, "attribute_type must be between 0 and 56"),
    (("cn",), {}, TypeError, "TPyLdapAttribute.__init__"),
    ((b"cn", []), {}, TypeError, None),
    (("cn", []), {"bogus": 1}, TypeError, None),
])
def test_attribute_refusals(L, args, kwargs, error, text):
    with pytest.raises(error) as caught:
        L.PyLdapAttribute(*args, **kwargs)
    if text:
        assert text in str(caught.value)


def test_attribute_member_errors(L):
    a = L.PyLdapAttribute("cn", [])
    with pytest.raises(TypeError, match="values must be a list"):
        a.values = "x"
    with pytest.raises(Exception, match="^Exception occured: Invalid value for str argument$"):
        a.values = [1]
    with pytest.raises(ValueError):
        a.type = 99
    with pytest.raises(TypeError):
        a.type = "x"
    blank = L.PyLdapAttribute.__new__(L.PyLdapAttribute)
    assert repr(blank) == "{}"
    with pytest.raises(Exception, match="^Exception occured: Object is not initialized$"):
        blank.values


def test_result(L):
    cn = L.PyLdapAttribute("cn", ["x", "y"])
    mail = L.PyLdapAttribute("Mail", ["m1"])
    more = L.PyLdapAttribute("MAIL", ["m2"])
    empty = L.PyLdapAttribute("title", [])
    res = L.PyLdapResult("cn=a,ou=b,dc=c,dc=d", [cn, mail, empty, more])
    assert res.object_name == "CN=a,OU=b,DC=c,DC=d"
    assert [(a.name, a.values) for a in res.object_attributes] == [("cn", ["x", "y"]), ("mail", ["m1", "m2"])]
    assert repr(res) == "{object_name : CN=a,OU=b,DC=c,DC=d, attributes : {cn : x, y}, {mail : m1, m2}}"
    # The attributes handed out are copies.
    res.object_attributes[0].values = ["z"]
    assert res.object_attributes[0].values == ["x", "y"]
    with pytest.raises(AttributeError):
        res.object_attributes = []
    assert L.PyLdapResult("x=y", []).object_name == ""
    res.object_name = "DC=e"
    assert res.object_name == "DC=e"
    assert repr(L.PyLdapResult.__new__(L.PyLdapResult)) == '{object_name : "", attributes : []}'
    with pytest.raises(TypeError, match="object_attributes must be a list"):
        L.PyLdapResult("DC=x", cn)
    with pytest.raises(TypeError, match="result item is not a PyLdapAttribute"):
        L.PyLdapResult("DC=x", [cn, "x"])


def test_result_list(L):
    r1 = L.PyLdapResult("CN=1,DC=x", [L.PyLdapAttribute("cn", ["1"])])
    r2 = L.PyLdapResult("CN=2,DC=x", [])
    lst = L.PyLdapResultList([r1, 5, r2])
    assert [i.object_name for i in lst.items] == ["CN=1,DC=x", "CN=2,DC=x"]
    assert lst.search_time == 0
    lst.search_time = 7
    assert lst.search_time == 0
    assert repr(lst) == "[{object_name : CN=1,DC=x, attributes : {cn : 1}}, {object_name : CN=2,DC=x, attributes : }]"
    # Copies: changing r1 afterwards does not reach the list; changing an item does.
    r1.object_name = "CN=9,DC=x"
    first = lst.items[0]
    assert first.object_name == "CN=1,DC=x"
    first.object_name = "CN=changed,DC=x"
    assert lst.items[0].object_name == "CN=changed,DC=x"
    # An item outlives the list's clearing.
    lst.items = [r2]
    assert first.object_name == "CN=changed,DC=x" and [i.object_name for i in lst.items] == ["CN=2,DC=x"]
    lst.items = lst.items + lst.items
    assert len(lst.items) == 2
    with pytest.raises(TypeError, match="items must be a list"):
        lst.items = 5
    assert len(lst.items) == 2
    with pytest.raises(TypeError, match="items must be a list"):
        L.PyLdapResultList(5)
    assert repr(L.PyLdapResultList([])) == "[]"


def test_doc_strings(L):
    assert L.PyLdapAttribute.__doc__.startswith("Represent an Ldap Attribute\n\n        Attributes:\n")
    assert L.PyLdapResult.__doc__.endswith("Here is list of object attributes\n    ")
    assert "search_time (int)" in L.PyLdapResultList.__doc__
    assert L.PyLdapAttribute.name.__doc__ == " The attribute name\n"
    assert L.PyLdapResultList.items.__doc__ == " access to the TLdapResult objects"


def test_reference_counts(L):
    values = ["a", "b"]
    attribute = L.PyLdapAttribute("cn", values)
    result = L.PyLdapResult("CN=a,DC=b", [attribute])
    lst = L.PyLdapResultList([result])
    counts = [sys.getrefcount(o) for o in (values, attribute, result, lst, L.PyLdapResult)]
    for _ in range(100_000):
        attribute.values
        result.object_attributes
        lst.items
        repr(lst)
    assert [sys.getrefcount(o) for o in (values, attribute, result, lst, L.PyLdapResult)] == counts
