"""A short tour of the module: what it offers, with a few calls. Run it with `make run`."""
import os
import sys

saved_path = list(sys.path)
sys.path.insert(0, os.environ.get("RZ_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build")))
import rizazovuraze as r  # noqa: E402  (importing keeps only the base directory's entries in sys.path)

sys.path[:] = saved_path


def section(title):
    print(f"\n== {title}")


section("Module")
print("version:       ", r.__version__)
print("file:          ", r.__file__)
print("libpython_path:", r.libpython_path())
print("submodules:    ", ", ".join(m.__name__ for m in (r.pyldap, r.openidconnect, r.pelkmemcache)))

section("Functions")
for name in sorted(n for n in dir(r) if callable(getattr(r, n)) and not n.startswith("_")):
    doc = (getattr(r, name).__doc__ or "").splitlines()
    print(f"  {name:40} {doc[0] if doc else ''}")

section("JSON")
document = r.pelkjsonloads('{"package": "tis-7zip", "depends": ["a", "b"], "size": 1573120}')
print("pelkjsonloads: ", document)
print("pelkjsondumps: ", r.pelkjsondumps({"b": 1, "a": [True, None]}))
print("snakecase:     ", r.snakecase("sAMAccountName"))

section("Two-factor codes and names")
secret = r.totp_generate_secret()
print("register url:  ", r.totp_build_register_url("Example", "jane@example.org", secret))
code = r.totp_calculate(secret)
print("current code:  ", f"{code:06d}", "valid:", r.totp_validate(secret, code))
print("package name:  ", r.make_valid_package_name("Éditeur PDF: rev 2.0"))
print("base dir:      ", r.get_pelk_base_dir())

section("Certificates and signatures")
code_signing = r.get_code_signing_kiv_pem()
print("built-in code signing certificate, sha256:", r.x509_fingerprint(code_signing, "sha256"))
print("canonical text to sign:", r.serialize_for_signature('{"b":1,"a":"\u00e9","signature":"x"}').decode())
print("a random password:", r.random_password(24))

section("Downloads")
import tempfile  # noqa: E402

with tempfile.TemporaryDirectory() as folder:
    source = os.path.join(folder, "source.txt")
    with open(source, "w") as out:
        out.write("hello")
    stats = []
    print("pelkwget file URL ->", r.pelkwget(f"file://{source}", os.path.join(folder, "copy.txt"), stats=stats))
    try:
        r.pelkwget("https://127.0.0.1:1/none.bin", folder, hashhexa="0" * 63)
    except Exception as error:
        print("\na 63-digit hash:   ", error)  # the console progress line ends with a carriage return
print("CA bundle cache cleared:", r.clear_stripped_down_ca_cache(True))

section("Text, expressions and QR codes")
print("evaluate:      ", r.evaluate("2 * (3 + 4)"))
print("re_find:       ", r.re_find(r"(\d+)-(\d+)", "from 10-20"))
print("render_mustache:", r.render_mustache("Hello {{name}}!", {"name": "world"}))
print("\n".join("".join(row) for row in r.build_qrcode_console("rizazovuraze")))

section("System")
summary = r.system_infos_summary()
print("system summary keys:", ", ".join(list(summary)[:6]), "...")
print("uptime (s):    ", r.uptime())
