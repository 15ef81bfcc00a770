"""One side of the paged-search benchmark, run in a process of its own so that its peak RSS is its
own: searches the whole directory five times and prints the median seconds and the entry count.
Usage: pyldap_search_child.py WAY URI CA BASE ADMIN_DN PASSWORD"""
import json
import statistics
import sys
import time

from harness import peak_rss_mib

PAGE = 1000
FILTER = "(objectClass=inetOrgPerson)"


def ours_client(uri, ca, admin, password):
    from harness import import_module
    L = import_module().pyldap
    host_port = uri.split("//")[1]
    host, port = host_port.split(":")
    tls = uri.startswith("ldaps")
    settings = L.PyLdapClientSettings(target_host=host, target_port=port, tls=tls, username=admin, password=password,
                                      allow_unsafe_password_bin=not tls)
    c = L.PyLdapClient(settings, ca_certificates_file=ca)
    assert c.bind(), c.result_string()
    # Every side sends the same request: python-ldap dereferences no aliases by default, and
    # slapd spends far more on dereferencing each entry than any client on reading it.
    c.search_aliases = L.lsaNeverDeref
    return c


def ours_search(uri, ca, base, admin, password):
    c = ours_client(uri, ca, admin, password)

    def run():
        c.search_page_size = PAGE
        c.search_cookie = ""
        results = []
        while True:
            assert c.search(base, False, FILTER, []), c.result_string()
            results.extend(c.search_result())
            if not c.search_cookie:
                return results
    return run


def ours_search_all(uri, ca, base, admin, password):
    c = ours_client(uri, ca, admin, password)
    return lambda: c.search_all(base, FILTER)


def python_ldap_connection(uri, ca, admin, password):
    import ldap
    connection = ldap.initialize(uri)
    connection.set_option(ldap.OPT_X_TLS_CACERTFILE, ca)
    connection.set_option(ldap.OPT_X_TLS_NEWCTX, 0)
    connection.simple_bind_s(admin, password)
    return connection


def python_ldap_pages(connection, base):
    import ldap
    from ldap.controls import SimplePagedResultsControl
    control = SimplePagedResultsControl(True, size=PAGE, cookie="")
    while True:
        msgid = connection.search_ext(base, ldap.SCOPE_SUBTREE, FILTER, None, serverctrls=[control])
        _, data, _, controls = connection.result3(msgid)
        yield data
        cookie = next((c.cookie for c in controls if c.controlType == SimplePagedResultsControl.controlType), b"")
        if not cookie:
            return
        control.cookie = cookie


def python_ldap_search(uri, ca, base, admin, password):
    connection = python_ldap_connection(uri, ca, admin, password)

    def run():
        results = []
        for data in python_ldap_pages(connection, base):
            results.extend(data)
        return results
    return run


def python_ldap_dict(uri, ca, base, admin, password):
    connection = python_ldap_connection(uri, ca, admin, password)

    def run():
        found = {}
        for data in python_ldap_pages(connection, base):
            for dn, attributes in data:
                entry = {"objectName": dn}
                for name, values in attributes.items():
                    entry[name] = [v.decode() for v in values]
                found[dn] = entry
        return found
    return run


def ldap3_search(uri, ca, base, admin, password):
    import ldap3
    tls = ldap3.Tls(ca_certs_file=ca)
    server = ldap3.Server(uri, use_ssl=uri.startswith("ldaps"), tls=tls)
    connection = ldap3.Connection(server, admin, password, auto_bind=True)
    return lambda: connection.extend.standard.paged_search(base, FILTER, attributes=ldap3.ALL_ATTRIBUTES,
                                                           dereference_aliases=ldap3.DEREF_NEVER,
                                                           paged_size=PAGE, generator=False)


WAYS = {"ours_search": ours_search, "ours_search_all": ours_search_all, "python-ldap": python_ldap_search,
        "python-ldap_dict": python_ldap_dict, "ldap3": ldap3_search}


def main(way, uri, ca, base, admin, password):
    run = WAYS[way](uri, ca, base, admin, password)
    times, count = [], 0
    for _ in range(5):
        start = time.perf_counter()
        count = len(run())
        times.append(time.perf_counter() - start)
    print(json.dumps({"seconds": statistics.median(times), "entries": count, "peak_rss_mib": peak_rss_mib()}))


if __name__ == "__main__":
    main(*sys.argv[1:7])
