"""The pyldap module surface: functions in table order with their doc strings, the types, the
constants, set_gsslib and the member failure convention."""
import pytest

FUNCTIONS = [
    # name, doc string (None: the common functions, whose texts belong to the host layer)
    ("libpython_path", None),
    ("sys_argv", None),
    ("sys_path", None),
    ("cldap_get_best_ldap_controller",
     "cldap_get_best_ldap_controller(ldap_servers, domain_name, name_server=None,timeout_ms=500)->str\r\n"
     "Pick a domain controller at random, as host:port: among those of the client's site when a given one names "
     "it, else among the given ones; empty when none"),
    ("cldap_get_ldap_controller",
     "cldap_get_ldap_controller(domain_name,name_server=None,timeout_ms=500)->str\r\n"
     "Find a domain controller of the domain through DNS and CLDAP, as host:port; empty when none"),
    ("cldap_get_domain_info",
     'cldap_get_domain_info(domain_name, ldap_server_address, ldap_server_port="389", timeout_ms=500) -> dict'),
    ("set_gsslib", "set_gsslib(gsslib_path: str) -> None\r\nSet GSS Lib api path (not available under windows)"),
    ("parse_dn", "parse_dn(dn: str)->list([str,str])"),
]

# (first name, count) of each enumeration, in the order the constants are added.
ENUMERATIONS = [
    ("lkoComputers", 12), ("uacScript", 24), ("gtBuiltIn", 7), ("atsAny", 14), ("lmoAdd", 3),
    ("lssBaseObject", 3), ("lsaNeverDeref", 4), ("leUnknown", 75), ("atUndefined", 57), ("satUnknown", 10),
    ("sfAttrNotReplicated", 12), ("aoAlways", 5), ("ofNone", 14), ("lccNoDiscovery", 4), ("roTypesOnly", 21),
    ("lsfOwnerSecurityInformation", 4),
]


def test_functions_in_table_order(r):
    L = r.pyldap
    builtins = [name for name, value in vars(L).items() if type(value).__name__ == "builtin_function_or_method"]
    assert builtins == [name for name, _ in FUNCTIONS]
    for name, doc in FUNCTIONS:
        if doc is not None:
            assert getattr(L, name).__doc__ == doc
    for name in ("PyLdapAttribute", "PyLdapResult", "PyLdapResultList"):
        assert isinstance(getattr(L, name), type) and getattr(L, name).__name__ == name
    assert L.__doc__


def test_constants(r):
    L = r.pyldap
    names = [name for name, value in vars(L).items() if type(value) is int]
    assert len(names) == 269 == sum(count for _, count in ENUMERATIONS)
    at = 0
    for first, count in ENUMERATIONS:
        assert names[at] == first
        assert [getattr(L, n) for n in names[at:at + count]] == list(range(count))
        at += count
    rows = {"lssWholeSubtree": 2, "lccTlsFirst": 3, "roAllValuesAsArray": 10, "lsfDaclSecurityInformation": 2,
            "leSuccess": 1, "leUnknown": 0, "leConfidentalityRequired": 13, "leEsyncRefreshRequired": 73,
            "atTokenGroups": 56, "uacUserUseAesKeys": 23, "gtSecurity": 6, "roRawEncryptionTypes": 20,
            "satAppQueryGroup": 9, "lkoManagedServiceAccounts": 11, "ofExpirableUsers": 13}
    assert {name: getattr(L, name) for name in rows} == rows


def test_set_gsslib(r, tmp_path):
    L = r.pyldap
    library = tmp_path / "libgss.so"
    library.write_bytes(b"")
    link = tmp_path / "link.so"
    link.symlink_to(library)
    try:
        assert L.set_gsslib(str(library)) is None
        assert L.set_gsslib(gsslib_path=str(link)) is None
        for bad in (str(tmp_path), str(tmp_path / "missing.so")):
            with pytest.raises(Exception, match="^No lib file found at gsslib_path$"):
                L.set_gsslib(bad)
        # A NUL is refused as in every path argument, not cut short.
        with pytest.raises(ValueError, match="^embedded null byte$"):
            L.set_gsslib(str(library) + "\0x")
        for args in ((), (5,), ("a", "b"), ("\ud800",)):
            with pytest.raises(Exception, match="^Bad arguments$") as caught:
                L.set_gsslib(*args)
            assert type(caught.value) is Exception
    finally:
        assert L.set_gsslib("") is None


def test_same_module_on_every_import(r):
    import pyldap
    assert pyldap is r.pyldap
    assert pyldap.PyLdapAttribute is r.pyldap.PyLdapAttribute
