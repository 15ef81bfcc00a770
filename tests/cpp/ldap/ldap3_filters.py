"""Compiles each line of the file named by argv[1] with ldap3 and prints the BER in hex, one line
per filter: the independent reference for the client's filter compiler."""
import sys

from ldap3.operation.search import compile_filter, parse_filter
from pyasn1.codec.ber import encoder

with open(sys.argv[1], encoding="utf-8") as lines:
    for line in lines.read().splitlines():
        tree = parse_filter(line, None, auto_escape=False, auto_encode=False, validator=None, check_names=False)
        print(encoder.encode(compile_filter(tree.elements[0])).hex())
