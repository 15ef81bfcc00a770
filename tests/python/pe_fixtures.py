"""Windows executables built here with mingw-w64 (x86-64 and i686, windres for the version
resource) and signed with osslsigncode under a test code-signing certificate."""
import subprocess
from pathlib import Path

from cryptography.hazmat.primitives import serialization
from cryptography.x509.oid import ExtendedKeyUsageOID

import pki

PROGRAM = "int main(void) { return 0; }\n"
RESOURCE = r"""
1 VERSIONINFO
FILEVERSION 1,2,3,4
PRODUCTVERSION 5,6,7,8
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "Acme R&D \xe9t\xe9"
      VALUE "FileDescription", "Fixture program"
      VALUE "FileVersion", "1.2.3.4"
      VALUE "ProductName", "Fixture"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
"""
TOOLCHAINS = {"x64": "x86_64-w64-mingw32", "x86": "i686-w64-mingw32"}


def build(folder):
    """Writes the executables under folder; returns {name: path}."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "main.c").write_text(PROGRAM)
    (folder / "version.rc").write_text(RESOURCE, encoding="latin-1")
    signer = pki.issue("Fixture Code Signer", eku=[ExtendedKeyUsageOID.CODE_SIGNING])
    (folder / "signer.pem").write_bytes(signer.pem)
    (folder / "signer.key").write_bytes(signer.key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    files = {}
    for arch, prefix in TOOLCHAINS.items():
        resource = folder / f"version-{arch}.o"
        subprocess.run([f"{prefix}-windres", "-c", "1252", str(folder / "version.rc"), "-O", "coff", "-o",
                        str(resource)], check=True)
        with_version = folder / f"{arch}.exe"
        subprocess.run([f"{prefix}-gcc", "-O1", "-s", "-o", str(with_version), str(folder / "main.c"), str(resource)],
                       check=True)
        plain = folder / f"{arch}-plain.exe"
        subprocess.run([f"{prefix}-gcc", "-O1", "-o", str(plain), str(folder / "main.c")], check=True)
        files[arch], files[f"{arch}-plain"] = with_version, plain
        signed = folder / f"{arch}-signed.exe"
        sign(folder, with_version, signed)
        files[f"{arch}-signed"] = signed
    return files


def sign(folder, source, target):
    subprocess.run(["osslsigncode", "sign", "-certs", str(folder / "signer.pem"), "-key", str(folder / "signer.key"),
                    "-n", "Fixture", "-in", str(source), "-out", str(target)], check=True, capture_output=True)
