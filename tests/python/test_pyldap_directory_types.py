"""PyLdapObject, PyLdapUser and PyLdapGroup as Python code builds and changes them: constructors and
their refusals, attributes, the item read of a user, the flag texts and the repr texts."""
import datetime
import time

import pytest

PREFIX = "Exception occured: "
WHEN = datetime.datetime(2024, 1, 2, 3, 4, 5)
WHEN_TUPLE = (2024, 1, 2, 3, 4, 5, 1, 2, -1)  # a Tuesday, the 2nd day of the year
ZERO_TUPLE = (1899, 12, 30, 0, 0, 0, 5, 364, -1)
USER_REFUSAL = "member_of and user_account_control must be a list. a_ldap_object must be a PyLdapObject "
GROUP_REFUSAL = "group_type, member must be list. a_ldap_object must be a PyLdapObject"


def full_object(L):
    return L.PyLdapObject("sam", "CN=x,DC=d", "d/x", "x", "X", "desc", "S-1-5-21-1", "guid", WHEN,
                          datetime.datetime(2024, 1, 3), ["a", "b"], ("1", "2"))


OBJECT_TEXT = ("{sAMAccountName : sam, distinguishedName : CN=x,DC=d, canonicalName : d/x, name : x,  CN : X,  "
               "description : desc,  objectSid : S-1-5-21-1,  objectGUId : guid,  whenCreated : 2024-01-02 03:04:05,  "
               "whenChanged : 2024-01-03,  customNames : a, b customValues : 1, 2}")


def test_object_fields_and_repr(L):
    o = full_object(L)
    assert [o.sAMAccountName, o.distinguished_name, o.canonical_name, o.name, o.CN, o.description, o.object_sid,
            o.object_guid, o.custom_names, o.custom_values] == [
        "sam", "CN=x,DC=d", "d/x", "x", "X", "desc", "S-1-5-21-1", "guid", ["a", "b"], ["1", "2"]]
    assert o.when_created == WHEN_TUPLE
    assert repr(o) == str(o) == OBJECT_TEXT

    # Dates change one at a time; custom lists take tuples and None.
    o.when_changed = datetime.datetime(2025, 6, 7, 8, 9, 10)
    assert o.when_changed[:6] == (2025, 6, 7, 8, 9, 10) and o.when_created == WHEN_TUPLE
    o.custom_names = None
    assert o.custom_names == []


def test_object_made_without_arguments_is_empty_and_dated_now(L):
    before = time.localtime()[:6]
    o = L.PyLdapObject()
    after = time.localtime()[:6]
    assert (o.sAMAccountName, o.canonical_name, o.custom_names, o.custom_values) == ("", "", [], [])
    assert before <= o.when_created[:6] <= after and before <= o.when_changed[:6] <= after


@pytest.mark.parametrize("make, message", [
    (lambda L: L.PyLdapObject(when_created="2024-01-02"), "Value is not a datetime"),
    (lambda L: L.PyLdapObject(when_changed=None), "Value is not a datetime"),
    (lambda L: L.PyLdapObject(custom_names=[1]), "Invalid value for str argument"),
    (lambda L: L.PyLdapUser(member_of=None), USER_REFUSAL),
    (lambda L: L.PyLdapUser(member_of=("g",)), USER_REFUSAL),
    (lambda L: L.PyLdapUser(user_account_control=512), USER_REFUSAL),
    (lambda L: L.PyLdapUser(a_ldap_object=None), USER_REFUSAL),
    (lambda L: L.PyLdapUser(a_ldap_object=L.PyLdapGroup()), USER_REFUSAL),
    (lambda L: L.PyLdapUser(pwd_last_set="yesterday"), "Value is not a datetime"),
    (lambda L: L.PyLdapUser(primary_group_id=-1), "Range check error"),
    (lambda L: L.PyLdapUser(user_account_control=["x"]), "Invalid value for int argument"),
    (lambda L: L.PyLdapGroup(group_type=(1,)), GROUP_REFUSAL),
    (lambda L: L.PyLdapGroup(member="CN=u"), GROUP_REFUSAL),
    (lambda L: L.PyLdapGroup(a_ldap_object=None), GROUP_REFUSAL),
    (lambda L: L.PyLdapGroup(primary_group_id=-5), "Range check error"),
])
def test_constructor_refusals(L, make, message):
    with pytest.raises(Exception) as failure:
        make(L)
    assert type(failure.value) is Exception and str(failure.value) == message


def test_constructors_reject_wrong_argument_types_with_the_interpreters_error(L):
    with pytest.raises(TypeError):
        L.PyLdapObject(name=5)
    with pytest.raises(TypeError):
        L.PyLdapGroup(primary_group_id="1")


def test_user_fields_items_and_flag_texts(L):
    u = L.PyLdapUser("u@d", "U", "u@mail", WHEN, datetime.datetime(2024, 2, 1, 12), ["CN=g"], [8, 1, 99, -1], 513)
    assert (u.user_principal_name, u.display_name, u.mail, u.member_of, u.primary_group_id) == (
        "u@d", "U", "u@mail", ["CN=g"], 513)
    assert u.pwd_last_set == WHEN_TUPLE and u.last_logon[:6] == (2024, 2, 1, 12, 0, 0)
    assert u.user_account_control == [1, 8]  # ordinals outside the enumeration name nothing
    assert u["user_account_control"] == "AccountDisable,NormalAccount"
    assert u.keys() == ["user_principal_name", "display_name", "mail", "pwd_last_set", "last_logon", "member_of",
                        "user_account_control", "primary_group_id"]
    assert [u[k] for k in u.keys() if k != "user_account_control"] == [
        getattr(u, k) for k in u.keys() if k != "user_account_control"]
    assert u["ldap_object"] is None and u["nothing"] is None and u[None] is None
    with pytest.raises(Exception, match="^Invalid value for str argument$"):
        u[5]
    assert repr(u) == str(u) == (
        "{Primary_group_id : 513, member_of : CN=g, userPrincipalName : u@d, displayName : U, mail : u@mail, "
        "pwd_last_set : 2024-01-02 03:04:05, last_logon : 2024-02-01 12:00:00, userAccountControl : "
        "[USER_ACCOUNT_CONTROL_ACCOUNT_DISABLE, USER_ACCOUNT_CONTROL_NORMAL_ACCOUNT], ldap_object : "
        "{sAMAccountName : , distinguishedName : , canonicalName : , name : ,  CN : ,  description : ,  "
        "objectSid : ,  objectGUId : ,  whenCreated : 1899-12-30,  whenChanged : 1899-12-30,  customNames :  "
        "customValues : }}")


@pytest.mark.parametrize("ordinals, item, flag_text", [
    ([], "", "[]"),
    ([15], "KerberosTrustedForDelegation", "[]"),  # the two ordinals without a name in the flag text
    ([23, 15], "KerberosTrustedForDelegation,UserUseAesKeys", "[]"),
    ([0, 22], "Script,PartialSecretsRodc",
     "[USER_ACCOUNT_CONTROL_SCRIPT, USER_ACCOUNT_CONTROL_PARTIAL_SECRETS_RODC]"),
    ([12, 16], "PasswordDoNotExpire,KerberosNotDelegated",
     "[USER_ACCOUNT_CONTROL_PASSWORD_DONOT_EXPIRE, USER_ACCOUNT_CONTROL_KERBEROS_NOT_DELEGATED]"),
])
def test_user_account_control_texts(L, ordinals, item, flag_text):
    u = L.PyLdapUser(user_account_control=ordinals)
    assert u.user_account_control == sorted(ordinals)
    assert u["user_account_control"] == item
    assert f"userAccountControl : {flag_text}, ldap_object" in repr(u)


def test_user_defaults_and_setters(L):
    u = L.PyLdapUser(member_of=[])
    assert (u.pwd_last_set, u.last_logon, u.member_of, u.user_account_control) == (ZERO_TUPLE, ZERO_TUPLE, [], [])

    u.user_account_control = [1, 3]
    u.user_account_control = "not a list"  # ignored without a message
    assert u.user_account_control == [1, 3]
    u.user_account_control = []
    assert u.user_account_control == []

    u.primary_group_id = 1101
    with pytest.raises(Exception, match="^" + PREFIX + "Range check error$"):
        u.primary_group_id = -1
    with pytest.raises(Exception, match="^" + PREFIX + "Invalid value for int argument$"):
        u.primary_group_id = "7"
    assert u.primary_group_id == 1101 and u["primary_group_id"] == 1101

    with pytest.raises(Exception, match="^" + PREFIX + "Value is not a datetime$"):
        u.last_logon = "today"
    with pytest.raises(Exception, match="^" + PREFIX + "Invalid value for str argument$"):
        u.mail = 5
    u.last_logon = None
    assert u.last_logon == ZERO_TUPLE


def test_dates_read_as_tuples_can_be_written_back(L):
    u = L.PyLdapUser(pwd_last_set=WHEN)
    copy = L.PyLdapUser(pwd_last_set=u.pwd_last_set, last_logon=u.last_logon)
    assert (copy.pwd_last_set, copy.last_logon) == (WHEN_TUPLE, ZERO_TUPLE)
    copy.last_logon = u.pwd_last_set
    assert copy.last_logon == WHEN_TUPLE

    o = L.PyLdapObject(when_created=WHEN)
    o.when_changed = o.when_created
    assert o.when_changed == WHEN_TUPLE
    assert L.PyLdapObject(when_created=o.when_changed).when_created == WHEN_TUPLE
    with pytest.raises(Exception, match="^" + PREFIX + "Value is not a datetime$"):
        o.when_changed = (2024, 13, 2, 3, 4, 5, 1, 2, -1)  # no thirteenth month


def test_object_part_copies(L):
    o = full_object(L)
    u = L.PyLdapUser(a_ldap_object=o)
    part = u.ldap_object
    assert type(part) is L.PyLdapObject
    # The constructor copies every field but the canonical name.
    assert (part.sAMAccountName, part.canonical_name, part.custom_values, part.when_created) == (
        "sam", "", ["1", "2"], WHEN_TUPLE)
    u.ldap_object = o
    assert u.ldap_object.canonical_name == "d/x"
    u.ldap_object = "not an object"  # ignored without a message
    part.name = "changed"  # the part handed out is a copy
    assert u.ldap_object.name == "x"
    assert repr(u).endswith("ldap_object : " + OBJECT_TEXT + "}")

    g = L.PyLdapGroup(a_ldap_object=o)
    assert (g.ldap_object.CN, g.ldap_object.canonical_name) == ("X", "")
    g.ldap_object = o
    assert g.ldap_object.canonical_name == "d/x"


def test_group_fields_setters_and_repr(L):
    g = L.PyLdapGroup(1101, [6, 1, 7], ["CN=u1", "CN=g2"])
    assert (g.primary_group_id, g.group_type, g.member) == (1101, [1, 6], ["CN=u1", "CN=g2"])
    assert repr(g) == str(g) == (
        "{Primary_group_id : 1101, member : CN=u1, CN=g2, group_type : [GROUP_TYPE_GLOBAL, GROUP_TYPE_SECURITY], "
        "ldap_object : {sAMAccountName : , distinguishedName : , canonicalName : , name : ,  CN : ,  description : ,  "
        "objectSid : ,  objectGUId : ,  whenCreated : 1899-12-30,  whenChanged : 1899-12-30,  customNames :  "
        "customValues : }}")
    g.group_type = 3  # ignored without a message
    assert g.group_type == [1, 6]
    g.group_type = [0, 2, 3, 4, 5]
    assert "group_type : [GROUP_TYPE_BUILT_IN, GROUP_TYPE_DOMAIN_LOCAL, GROUP_TYPE_UNIVERSAL, GROUP_TYPE_APP_BASIC, " \
           "GROUP_TYPE_APP_QUERY]" in repr(g)
    with pytest.raises(Exception, match="^" + PREFIX + "Range check error$"):
        g.primary_group_id = -1
    with pytest.raises(Exception, match="^" + PREFIX + "Invalid value for list argument$"):
        g.member = "CN=u1"
    assert g.primary_group_id == 1101 and g.member == ["CN=u1", "CN=g2"]


def test_type_doc_strings_and_attribute_order(L):
    assert [n for n in vars(L) if n.startswith("Py")] == [
        "PyLdapAttribute", "PyLdapResult", "PyLdapResultList", "PyLdapObject", "PyLdapUser", "PyLdapGroup",
        "PyNetTlsContext", "PyLdapClientSettings", "PyLdapClient"]
    assert L.PyLdapObject.__doc__.startswith("High-level information of a User or Group object")
    assert L.PyLdapUser.__doc__.startswith(" high-level information of a User in the LDAP database\n")
    assert L.PyLdapGroup.__doc__.endswith("            ldap_object (LdapObject):\n    ")
    assert L.PyLdapUser.user_account_control.__doc__ == " enum USER_ACCOUNT_CONTROL_*"
    assert L.PyLdapObject.when_created.__doc__ == " DateTime"
    names = [n for n in vars(L.PyLdapGroup) if not n.startswith("__")]
    assert names == ["primary_group_id", "group_type", "member", "ldap_object"]
