"""For each SDDL text in the file named by argv[1] (one per line), prints the self-relative
descriptor Samba packs from it, then Samba's SDDL of it with and without the domain SID, tab
separated, hexadecimal for the bytes. argv[2] is the domain SID."""
import sys

from samba.dcerpc import security
from samba.ndr import ndr_pack

domain = security.dom_sid(sys.argv[2])
print(ndr_pack(domain).hex())
with open(sys.argv[1], encoding="utf-8") as lines:
    for line in lines.read().splitlines():
        descriptor = security.descriptor.from_sddl(line, domain)
        print("\t".join([ndr_pack(descriptor).hex(), descriptor.as_sddl(domain), descriptor.as_sddl()]))
