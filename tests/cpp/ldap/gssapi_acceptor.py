"""The server side of SASL GSSAPI binds for the C++ tests: starts an MIT KDC with the user of
tests/peers/kdc.py and the service ldap/localhost, then answers commands on standard input, one a
line, with one line each (bytes in hexadecimal):
  new [CHANNEL-BINDING]   a fresh acceptor context, expecting that channel-binding data
  accept TOKEN            one acceptor step: "OUTPUT COMPLETE(0/1)", or "error TEXT"
  wrap SEAL MESSAGE       the message protected, sealed when SEAL is 1
  unwrap TOKEN            "MESSAGE SEALED(0/1)", or "error TEXT"
  name                    the initiator's principal
The first line printed is "ready KRB5_CONFIG KRB5CCNAME USER PASSWORD"; the ticket cache holds the
user's ticket."""
import os
import subprocess
import sys
import tempfile

import gssapi
import gssapi.raw

sys.path.insert(0, os.path.join(os.environ["RZ_SOURCE_DIR"], "tests"))
from peers.kdc import Kdc, REALM, USER, USER_PASSWORD  # noqa: E402


def main():
    with tempfile.TemporaryDirectory() as folder:
        kdc = Kdc(folder)
        try:
            keytab = os.path.join(folder, "ldap.keytab")
            kdc.add_service(f"ldap/localhost@{REALM}", keytab)
            os.environ.update(kdc.env)
            subprocess.run(["kinit", USER], input=USER_PASSWORD.encode(), env=kdc.env, check=True,
                           capture_output=True)
            serve(keytab, kdc)
        finally:
            kdc.stop()


def serve(keytab, kdc):
    credentials = gssapi.Credentials(usage="accept", store={"keytab": keytab})
    context = None
    print("ready", kdc.krb5_conf, kdc.env["KRB5CCNAME"], USER, USER_PASSWORD, flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        command, args = words[0], [bytes.fromhex(w) if i != 0 or words[0] != "wrap" else w
                                   for i, w in enumerate(words[1:])]
        try:
            if command == "new":
                bindings = gssapi.raw.ChannelBindings(application_data=args[0]) if args else None
                context = gssapi.SecurityContext(usage="accept", creds=credentials, channel_bindings=bindings)
                answer = "ok"
            elif command == "accept":
                output = context.step(args[0] if args else b"") or b""
                answer = f"{output.hex() or '-'} {int(context.complete)}"
            elif command == "wrap":
                answer = context.wrap(args[1] if len(args) > 1 else b"", args[0] == "1").message.hex() or "-"
            elif command == "unwrap":
                result = context.unwrap(args[0])
                answer = f"{result.message.hex() or '-'} {int(result.encrypted)}"
            elif command == "name":
                answer = str(context.initiator_name)
            else:
                answer = "error unknown command"
        except gssapi.exceptions.GSSError as e:
            answer = "error " + " ".join(str(e).split())
        print(answer, flush=True)


main()
