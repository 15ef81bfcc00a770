"""Starts the scripted LDAP server with the scenarios of fake_ldap_scenarios for a C++ test:
prints one JSON line with its port, then serves until standard input closes.
Usage: python3 -m peers.serve_fake_ldap DIR"""
import json
import sys

from .fake_ldap import FakeLdapServer
from .fake_ldap_scenarios import handle


def main():
    server = FakeLdapServer(handle, with_request=True)
    try:
        print(json.dumps({"ldap_port": server.port}), flush=True)
        sys.stdin.read()
    finally:
        server.stop()


if __name__ == "__main__":
    main()
