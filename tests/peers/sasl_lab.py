"""The SASL lab: the tests' MIT KDC, and slapd (tests/peers/slapd.py) with Cyrus SASL behind it:
DIGEST-MD5 against the directory's own userPassword values, GSSAPI with a keytab for
ldap/localhost, TLS channel bindings checked (tls-endpoint), and a minimum strength of 56 so that
a Kerberos bind without TLS must seal. SASL identities map to the users' entries."""
import os
import subprocess
from pathlib import Path

from .certs import make_pki
from .kdc import REALM, Kdc
from .slapd import BASE_DN, Slapd

SASL_HOST = "localhost"
SPN = f"ldap/{SASL_HOST}@{REALM}"


class SaslSlapd(Slapd):
    """slapd whose cn=config also holds the SASL settings."""

    def _configure(self):
        super()._configure()
        (self.dir / "sasl.ldif").write_text(f"""dn: cn=config
changetype: modify
replace: olcSaslHost
olcSaslHost: {SASL_HOST}
-
replace: olcSaslAuxprops
olcSaslAuxprops: slapd
-
replace: olcSaslSecProps
olcSaslSecProps: noanonymous,minssf=56
-
replace: olcSaslCBinding
olcSaslCBinding: tls-endpoint
-
replace: olcAuthzRegexp
olcAuthzRegexp: {{0}}"^uid=([^,]+)(,cn=[^,]+)?,cn=(digest-md5|gssapi),cn=auth$" "uid=$1,ou=people,{BASE_DN}"
""")
        subprocess.run(["slapmodify", "-F", str(self.dir / "slapd.d"), "-n", "0", "-l", str(self.dir / "sasl.ldif")],
                       check=True, capture_output=True)


class SaslLab:
    def __init__(self, directory):
        d = Path(directory)
        self.pki = make_pki(d / "pki")
        self.kdc = Kdc(d / "kdc")
        try:
            self.keytab = d / "ldap.keytab"
            self.kdc.add_service(SPN, self.keytab)
            self.slapd = None
            # slapd inherits the Kerberos configuration and its keytab.
            os.environ.update(KRB5_CONFIG=str(self.kdc.krb5_conf), KRB5_KTNAME=str(self.keytab))
            self.slapd = SaslSlapd(d / "slapd", self.pki)
        except Exception:
            self.kdc.stop()
            raise

    def stop(self):
        if self.slapd:
            self.slapd.stop()
        self.kdc.stop()
