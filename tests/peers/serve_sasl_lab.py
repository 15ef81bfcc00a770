"""Starts the SASL lab and the scripted fake LDAP servers for a C++ test: prints one JSON line
(ports, files, users; per fake server "fake_<name>_port" and "fake_<name>_log"), then serves until
standard input closes.
Usage: python3 -m peers.serve_sasl_lab DIR"""
import hashlib
import json
import ssl
import subprocess
import sys

from .fake_sasl_ldap import FakeSaslLdapServer
from .kdc import REALM, USER, USER_PASSWORD
from .sasl_lab import SPN, SaslLab

DIGEST_PASSWORD = "digest-pw"

# name: (TLS, configuration of the fake server)
FAKES = {
    "sealed": (False, {"offer": "07100000"}),
    "tls": (True, {"offer": "07100000", "bind_channel": True}),
    "spnego_hint": (False, {"offer": "07100000", "spnego_hint": True}),
    "wrapped_form": (True, {"offer": "04008000", "wrapped_form": True}),
    "integrity_only": (False, {"offer": "02001000"}),
    "early_success": (False, {"success_instead_of_offer": True}),
    "oversize_frame": (False, {"offer": "04008000", "after_bind": "oversize_frame"}),
    "unsealed_reply": (False, {"offer": "04008000", "after_bind": "unsealed_reply"}),
    "digest_proof_in_progress": (True, {"proof_in_progress": True}),
    "digest_wrong_proof": (True, {"proof": "wrong"}),
    "digest_missing_proof": (True, {"proof": "missing"}),
    "digest_no_nonce": (True, {"challenge": 'realm="r",qop="auth",algorithm=md5-sess'}),
    "digest": (True, {"realm": "fake.test"}),
}


def main(directory):
    lab = SaslLab(directory)
    fakes = []
    try:
        # The user's tickets, for binds without a password.
        subprocess.run(["kinit", USER], input=USER_PASSWORD.encode(), env=lab.kdc.env, check=True,
                       capture_output=True)
        der = ssl.PEM_cert_to_DER_cert(lab.pki.server_cert.read_text())
        endpoint = hashlib.sha256(der).hexdigest()  # the certificates are signed with SHA-256
        fields = {"ldap_port": lab.slapd.ldap_port, "ldaps_port": lab.slapd.ldaps_port, "root": str(lab.pki.root),
                  "krb5_conf": str(lab.kdc.krb5_conf), "ccache": lab.kdc.env["KRB5CCNAME"], "realm": REALM,
                  "spn": SPN, "kerberos_user": USER, "kerberos_password": USER_PASSWORD,
                  "user": "alice", "user_password": lab.slapd.users["alice"][1],
                  "digest_password": DIGEST_PASSWORD}
        for name, (tls, config) in FAKES.items():
            config = dict(config, keytab=str(lab.keytab), password=DIGEST_PASSWORD)
            if config.pop("bind_channel", False):
                config["channel_binding"] = endpoint
            if tls:
                config.update(tls=True, cert=str(lab.pki.server_chain), key=str(lab.pki.server_key))
            fake = FakeSaslLdapServer(directory, env=lab.kdc.env, **config)
            fakes.append(fake)
            fields[f"fake_{name}_port"] = fake.port
            fields[f"fake_{name}_log"] = str(fake.log_path)
        print(json.dumps(fields), flush=True)
        sys.stdin.read()
    finally:
        for fake in fakes:
            fake.stop()
        lab.stop()


if __name__ == "__main__":
    main(sys.argv[1])
