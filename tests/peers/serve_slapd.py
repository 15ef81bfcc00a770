"""Starts the test PKI and slapd for a C++ test: prints one JSON line with the ports, the CA and a
user, then serves until standard input closes. The line "restart" kills slapd by its pid and starts
it again on the same ports; "ok" answers when it listens again.
Usage: python3 -m peers.serve_slapd DIR"""
import json
import sys

from .certs import make_pki
from .slapd import BASE_DN, Slapd


def main(directory):
    pki = make_pki(f"{directory}/pki")
    slapd = Slapd(f"{directory}/slapd", pki)
    try:
        dn, password = slapd.users["alice"]
        print(json.dumps({"ldap_port": slapd.ldap_port, "ldaps_port": slapd.ldaps_port, "root": str(pki.root),
                          "base_dn": BASE_DN, "user_dn": dn, "user_password": password}), flush=True)
        for line in sys.stdin:
            if line.strip() == "restart":
                slapd.restart()
                print("ok", flush=True)
    finally:
        slapd.stop()


if __name__ == "__main__":
    main(sys.argv[1])
