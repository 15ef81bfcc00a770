"""Splitting distinguished names with pyldap.parse_dn beside python3-ldap3's parse_dn, and
building result objects from Python."""
from harness import Benchmark

DNS = [f"CN=User {i}\\, Sales,OU=Team {i % 7},OU=Europe,DC=corp,DC=example,DC=lan" for i in range(1000)]


def ours_parse(r):
    parse_dn = r.pyldap.parse_dn
    return lambda: [parse_dn(dn) for dn in DNS]


def ldap3_parse(r):
    from ldap3.utils.dn import parse_dn
    return lambda: [parse_dn(dn) for dn in DNS]


def ours_results(r):
    L = r.pyldap

    def build():
        items = [L.PyLdapResult(dn, [L.PyLdapAttribute("cn", ["u"]), L.PyLdapAttribute("mail", ["u@x"])])
                 for dn in DNS]
        return L.PyLdapResultList(items).items
    return build


BENCHMARKS = [
    Benchmark("parse_dn, 1000 DNs of 6 parts", ours_parse, {"ldap3": ldap3_parse}, units=len(DNS), unit="DNs"),
    Benchmark("PyLdapResultList of 1000 results", ours_results, units=len(DNS), unit="results"),
]
