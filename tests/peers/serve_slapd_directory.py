"""Starts slapd with a generated directory for a C++ test: prints one JSON line with the ports,
the CA, the base and the administrator, then serves until standard input closes.
Usage: python3 -m peers.serve_slapd_directory DIR [USERS [GROUP_MEMBERS]] (3,000 users, 1,500 members)"""
import json
import sys

from .certs import make_pki
from .ldap_directory import directory_ldif
from .slapd import ADMIN_DN, BASE_DN, Slapd


def main(directory, users="3000", group_members="1500"):
    pki = make_pki(f"{directory}/pki")
    slapd = Slapd(f"{directory}/slapd", pki, directory_ldif(BASE_DN, int(users), int(group_members)))
    try:
        dn, password = slapd.users["alice"]
        print(json.dumps({"ldap_port": slapd.ldap_port, "ldaps_port": slapd.ldaps_port, "root": str(pki.root),
                          "base_dn": BASE_DN, "admin_dn": ADMIN_DN, "admin_password": slapd.admin_password,
                          "user_dn": dn, "user_password": password}), flush=True)
        sys.stdin.read()
    finally:
        slapd.stop()


if __name__ == "__main__":
    main(*sys.argv[1:4])
