"""One side of the Active Directory benchmark, run inside the lab's network namespace: binds over
LDAPS or sealed Kerberos, then times get_authorized_user_groups (or python-ldap doing the same two
searches) call by call. Prints JSON: {"uncached": [calls/s, p50 us, p99 us], "cached": [...]}.
Usage: ad_child.py WAY TRANSPORT  (WAY ours or python-ldap, TRANSPORT ldaps or gssapi); the admin
password and the CA file come in RZ_LAB_PASSWORD and RZ_LAB_CA."""
import itertools
import json
import os
import sys

from harness import latencies

HOST = "dc1.samdom.test"
BASE = "DC=samdom,DC=test"
ADMIN = "Administrator@samdom.test"
SECONDS = float(os.environ.get("RZ_BENCH_SECONDS", "3"))
# Each uncached call asks for another user, none of whom the cache has seen.
USERS = [f"bulk{i:04}" for i in range(2500)]
IN_CHAIN = "1.2.840.113556.1.4.1941"


def ours(transport):
    from harness import import_module
    L = import_module().pyldap
    if transport == "ldaps":
        client = L.PyLdapClient(ldap_server_name=f"ldaps://{HOST}", domain_name="samdom.test", username=ADMIN,
                                password=os.environ["RZ_LAB_PASSWORD"], ca_certificates_file=os.environ["RZ_LAB_CA"])
        assert client.bind(), client.result_string()
    else:
        client = L.PyLdapClient(domain_name="samdom.test")
        assert client.bind_sasl_kerberos()[0], client.result_string()
        assert client.transmission() == 2
    check = client.get_authorized_user_groups
    assert check("u1", ["g1"]) == ["g1"]
    users = itertools.cycle(USERS)
    return (lambda: check(next(users), ["g1"])), (lambda: check("u1", ["g1"]))


def python_ldap(transport):
    import ldap
    import ldap.sasl
    if transport == "ldaps":
        connection = ldap.initialize(f"ldaps://{HOST}")
        connection.set_option(ldap.OPT_X_TLS_CACERTFILE, os.environ["RZ_LAB_CA"])
        connection.set_option(ldap.OPT_X_TLS_NEWCTX, 0)
        connection.simple_bind_s(ADMIN, os.environ["RZ_LAB_PASSWORD"])
    else:
        connection = ldap.initialize(f"ldap://{HOST}")
        connection.sasl_interactive_bind_s("", ldap.sasl.gssapi())  # Cyrus seals by default
    connection.set_option(ldap.OPT_REFERRALS, 0)
    group = connection.search_s(BASE, ldap.SCOPE_SUBTREE, "(&(objectCategory=group)(sAMAccountName=g1))",
                                ["primaryGroupToken"])
    assert group

    def authorized(user):
        # The same two searches: the user's DN and primary group, then the allowed groups holding it.
        found = connection.search_s(BASE, ldap.SCOPE_SUBTREE,
                                    f"(&(objectCategory=person)(objectClass=user)(|(sAMAccountName={user})"
                                    f"(userPrincipalName={user})))", ["distinguishedName", "primaryGroupID"])
        entries = [entry for entry in found if entry[0]]
        if not entries:
            return []
        dn = entries[0][0]
        groups = connection.search_s(BASE, ldap.SCOPE_SUBTREE,
                                     f"(&(objectCategory=group)(sAMAccountName=g1)(member:{IN_CHAIN}:={dn}))",
                                     ["sAMAccountName"])
        return sorted(entry[1]["sAMAccountName"][0].decode() for entry in groups if entry[0])

    assert authorized("u1") == ["g1"]
    users = itertools.cycle(USERS)
    return (lambda: authorized(next(users))), None


def main(way, transport):
    uncached, cached = (ours if way == "ours" else python_ldap)(transport)
    figures = {"uncached": latencies(uncached, SECONDS)}
    if cached:
        figures["cached"] = latencies(cached, SECONDS)
    print(json.dumps(figures))


if __name__ == "__main__":
    main(*sys.argv[1:3])
