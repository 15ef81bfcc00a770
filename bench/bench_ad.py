"""Authorising users against a Samba Active Directory domain controller in a network namespace
(2,500 users, nested groups g1 > g2 > u1): PyLdapClient.get_authorized_user_groups beside
python-ldap doing the same searches, over LDAPS and over LDAP sealed by Kerberos. Uncached calls
ask for another user each time; cached calls repeat one allowed user, answered by the membership
checker's cache. Each side runs in a process of its own inside the namespace."""
import json
import os
import sys
import tempfile
import subprocess
from pathlib import Path

from harness import ROOT, Benchmark

sys.path.insert(0, str(ROOT / "tests"))
from peers import samba_dc  # noqa: E402

CHILD = Path(__file__).resolve().parent / "ad_child.py"


def measure(dc, way, transport):
    env = dict(os.environ, RZ_LAB_PASSWORD=dc.password, RZ_LAB_CA=str(dc.dir / "dc/private/tls/ca.pem"),
               KRB5_CONFIG=str(dc.dir / "dc/private/krb5.conf"), KRB5CCNAME=f"FILE:{dc.dir}/ccache")
    result = subprocess.run(dc.command(sys.executable, str(CHILD), way, transport), env=env, capture_output=True,
                            text=True, cwd=CHILD.parent, timeout=300)
    if result.returncode:
        raise RuntimeError(result.stderr.strip().splitlines()[-1:])
    return json.loads(result.stdout.strip().splitlines()[-1])


def report(benchmark, _r):
    if not samba_dc.available():
        print(f"{benchmark.name}: needs root and Samba's AD DC tools")
        return
    with tempfile.TemporaryDirectory(prefix="rzad", dir="/tmp") as folder, samba_dc.SambaDC(folder) as dc:
        samba_dc.populate(dc)
        dc.wait_until_serving()
        dc.kinit("Administrator@" + samba_dc.REALM, dc.password)
        for transport in ("ldaps", "gssapi"):
            print(f"{benchmark.name} over {'LDAPS' if transport == 'ldaps' else 'LDAP sealed by Kerberos'}")
            ours = measure(dc, "ours", transport)
            try:
                peer = measure(dc, "python-ldap", transport)
            except RuntimeError as failure:
                peer = None
                print(f"    python-ldap not available ({failure})")
            for kind in ("uncached", "cached"):
                rate, p50, p99 = ours[kind]
                line = f"    ours {kind:9} {rate:10.0f} calls/s  p50 {p50:9.1f} us  p99 {p99:9.1f} us"
                if peer and kind == "uncached":
                    peer_rate, peer_p50, peer_p99 = peer[kind]
                    line += (f"   python-ldap p50 {peer_p50:9.1f} us  p99 {peer_p99:9.1f} us"
                             f"  p50 ours/peer {p50 / peer_p50:5.2f}")
                print(line)


BENCHMARKS = [Benchmark("get_authorized_user_groups", None, custom_report=report)]
