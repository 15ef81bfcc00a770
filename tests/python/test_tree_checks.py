"""The checks of the source tree (scripts/check-layering.py, scripts/check-locale-calls.py,
scripts/check-catch-alls.py, scripts/check-imports.py, scripts/check-openssl-objects.py,
scripts/check-path-opens.py) on small trees made by each test: what they let through and what they
refuse; and what the scanner they share (scripts/source_scan.py) blanks."""
import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parents[2] / "scripts"
# A check loaded here finds the module the checks share beside it, as when it runs as a script.
sys.path.insert(0, str(SCRIPTS))


def make_tree(root, files):
    for name, text in files.items():
        path = root / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


def run(script, root):
    result = subprocess.run([sys.executable, str(SCRIPTS / script), str(root)], capture_output=True, text=True)
    return result.returncode, result.stdout


# A subsystem (http), the Python layer (host) and a Python face (module) over common.
LAYERED = {
    "common/CMakeLists.txt": "rz_subsystem(rz_common)\n",
    "common/text.h": "#pragma once\n",
    "http/CMakeLists.txt": "rz_subsystem(rz_http DEPENDS rz_common LIBRARIES CURL::libcurl)\n",
    "http/client.h": '#pragma once\n#include "common/text.h"\n',
    "http/client.cpp": '#include "http/client.h"\n#include "client.h"\n#include <curl/curl.h>\n',
    "host/CMakeLists.txt": "rz_subsystem(rz_host DEPENDS rz_common LIBRARIES Python3::Module)\n",
    "host/py_ref.h": '#pragma once\n#include <Python.h>\n#include "common/text.h"\n',
    "module/CMakeLists.txt": "rz_subsystem(rz_module DEPENDS rz_common rz_host rz_http)\n",
    "module/functions.cpp": '#include <Python.h>\n#include "host/py_ref.h"\n#include "http/client.h"\n',
}


@pytest.mark.parametrize("changes, expected", [
    ({}, None),
    ({"http/client.cpp": '#include "../host/py_ref.h"\n#include "http/client.h"\n'},
     "http: uses the Python layer (host/) but does not bind Python"),
    ({"http/client.h": '#pragma once\n#include "http/../host/py_ref.h"\n#include "common/text.h"\n'},
     "http: includes host/ without declaring it in its CMakeLists.txt"),
    ({"http/client.cpp": '#include "http/client.h"\n#include <Python.h>\n'},
     "http/client.cpp: includes <Python.h>, which only the Python layer and its faces may"),
    ({"http/CMakeLists.txt": "rz_subsystem(rz_http DEPENDS rz_common LIBRARIES CURL::libcurl Python3::Python)\n"},
     "http: its CMakeLists.txt uses Python3::Python, which only the Python layer and its faces may"),
    ({"common/CMakeLists.txt": "rz_subsystem(rz_common)\ntarget_include_directories(rz_common PRIVATE ${Python3_INCLUDE_DIRS})\n"},
     "common: its CMakeLists.txt uses ${Python3_INCLUDE_DIRS}"),
    ({"server/CMakeLists.txt": "rz_subsystem(rz_server DEPENDS rz_common)\n",
      "server/service.h": '#pragma once\n#include "common/text.h"\n',
      "ldap/CMakeLists.txt": "rz_subsystem(rz_ldap DEPENDS rz_common rz_server)\n",
      "ldap/client.cpp": '#include "server/service.h"\n'},
     "ldap: depends on server/, which is not below it"),
    # A sub-folder is its folder's, and those of one folder may meet only through the folder's top.
    ({"http/tls/socket.cpp": '#include "../client.h"\n#include "host/py_ref.h"\n'},
     "http: uses the Python layer (host/) but does not bind Python"),
    ({"common/a/one.h": '#pragma once\n#include "common/b/two.h"\n',
      "common/b/two.h": '#pragma once\n#include "common/text.h"\n',
      "common/text.h": '#pragma once\n#include "common/a/one.h"\n'}, None),
    ({"common/a/one.h": '#pragma once\n#include "common/b/two.h"\n',
      "common/b/two.h": '#pragma once\n#include "../a/one.h"\n'},
     "common: its sub-folders include each other in a circle: a/ -> b/ -> a/"),
], ids=["clean", "relative include", "include through a root", "Python.h", "Python target", "Python headers folder",
        "upward include", "sub-folder", "sub-folders through the top", "sub-folder circle"])
def test_layering(tmp_path, changes, expected):
    code, out = run("check-layering.py", make_tree(tmp_path, {**LAYERED, **changes}))
    if expected is None:
        assert code == 0, out
    else:
        assert code == 1 and expected in out, out


def whole_tree():
    """Every ranked folder, each including (and declaring) the first folder of the rank below it:
    the ranks exactly as the includes give them."""
    spec = importlib.util.spec_from_file_location("check_layering", SCRIPTS / "check-layering.py")
    layering = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(layering)
    files, chain = {}, []
    for line in layering.RANKS:
        for folder in line:
            below = chain[-1] if chain else None
            files[f"{folder}/CMakeLists.txt"] = f"rz_subsystem(rz_{folder} DEPENDS {' '.join('rz_' + f for f in chain)})\n"
            files[f"{folder}/{folder}.h"] = "#pragma once\n" + (f'#include "{below}/{below}.h"\n' if below else "")
        chain.append(line[0])
    return files


def test_layering_ranks_each_folder_by_what_it_includes(tmp_path):
    files = whole_tree()
    code, out = run("check-layering.py", make_tree(tmp_path / "whole", files))
    assert code == 0, out
    # server/ dropping its includes but common/ would leave it ranked above what it needs.
    files["server/CMakeLists.txt"] = "rz_subsystem(rz_server DEPENDS rz_common)\n"
    files["server/server.h"] = '#pragma once\n#include "common/common.h"\n'
    code, out = run("check-layering.py", make_tree(tmp_path / "loose", files))
    assert code == 1 and "server: ranked" in out and "what it includes puts it at 1" in out, out


# The one call the locale check allows, so that its allow-list is not stale.
C_LOCALE = {"common/text/c_locale.cpp": "  return fnmatch(mask.c_str(), name, flags) == 0;\n"}


@pytest.mark.parametrize("line, refused", [
    ('if (strcasecmp(a, "x") == 0) {}', "folds case through the locale"),
    ("bool same = !strncasecmp(a, b, n);", "folds case through the locale"),
    ("char c = std::tolower(text[0]);", "a character class of the locale"),
    ("if (isdigit(c)) ++n;", "a character class of the locale"),
    ("double d = strtod(text, nullptr);", "decimal point"),
    ('std::snprintf(out, sizeof out, "%.1f %s", value, unit);', "decimal point"),
    ("if (fnmatch(mask, name, 0) == 0) {}", "MaskMatches"),
    ("std::ostringstream out;", "global C++ locale"),
    # A line of code may begin with a dereference, as a comment's may with a star.
    ("*out = tolower(*in);", "a character class of the locale"),
    ('strftime(out, sizeof out, "%d %b %Y", &tm);', "names of days and months"),
    # Not the locale's: ASCII kin, integers, numeric dates, comments and texts.
    ("char c = ToLowerAscii(text[0]); bool d = IsAsciiDigit(c);", None),
    ('std::snprintf(out, sizeof out, "%05d", counter);', None),
    ('strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);', None),
    ("double d = strtod_l(text, nullptr, c);", None),
    ('Log("strcasecmp(a, b) is not used here");  // nor tolower(c)', None),
    ("/* Never folded\n * by tolower(c) */", None),
])
def test_locale_calls(tmp_path, line, refused):
    code, out = run("check-locale-calls.py", make_tree(tmp_path, {**C_LOCALE, "http/x.cpp": line + "\n"}))
    if refused is None:
        assert code == 0, out
    else:
        assert code == 1 and "http/x.cpp:1:" in out and refused in out, out


def test_a_stale_allowance_fails_the_locale_check(tmp_path):
    code, out = run("check-locale-calls.py", make_tree(tmp_path, {"http/x.cpp": "int x;\n"}))
    assert code == 1 and "is gone" in out, out



@pytest.mark.parametrize("source, refused", [
    # Swallowed: the forced unwind would end there.
    ("void f() { try { g(); } catch (...) { } }", True),
    ("int f() { try { return g(); } catch (...) { return 0; } }", True),
    ("void f() { try { g(); } catch (...) { failure = std::current_exception(); } }", True),
    ("void f() { try { g(); } catch (...) { if (kept) return; throw; } }", True),
    ("void f() { try { g(); } catch (...) { throw; tidy(); } }", True),
    # Another handler first is no excuse, nor a forced-unwind handler that does not rethrow.
    ("void f() { try { g(); } catch (const std::exception&) { throw; } catch (...) { } }", True),
    ("void f() { try { g(); } catch (const ForcedUnwind&) { log(); } catch (...) { } }", True),
    ("void f() {\n  try {\n    g();\n  }\n  catch ( ... )\n  {\n    n = 0;\n  }\n}", True),
    # Let through: rethrown at once after tidying up, or behind the forced unwind's own handler.
    ("void f() { try { g(); } catch (...) { tidy(); throw; } }", False),
    ("void f() { try { g(); } catch (...) {\n  if (open) { close(); }\n  throw;  // on\n} }", False),
    ("T f() { try { return g(); } catch (const ForcedUnwind&) { throw; } catch (const E&) { throw; } "
     "catch (...) { return h(); } }", False),
    ("void f() { try { g(); } catch (const abi::__forced_unwind&) { throw; } catch (...) { } }", False),
    ("void f() { CatchAllButForcedUnwind([] { g(); }, [] {}); }", False),
    ('// catch (...) { }\nconst char* text = "catch (...) { }";', False),
])
def test_catch_alls(tmp_path, source, refused):
    code, out = run("check-catch-alls.py", make_tree(tmp_path, {"http/x.cpp": source + "\n"}))
    if refused:
        assert code == 1 and "http/x.cpp:" in out and "CatchAllButForcedUnwind" in out, out
    else:
        assert code == 0, out


def start_up_tree():
    """A tree with the functions that the import check lists, the start-up calling its own."""
    spec = importlib.util.spec_from_file_location("check_imports", SCRIPTS / "check-imports.py")
    check = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(check)
    files = {}
    for file, function in check.START_UP + [entry[:2] for entry in check.ALLOWED]:
        files[file] = files.get(file, "") + f"void {function}() {{\n  PyRef m = PyRef::Steal(PyImport_ImportModule(\"x\"));\n}}\n"
    calls = "".join(f"  py::{function.split('::')[-1]}();\n" for _, function in check.START_UP)
    files["core/startup.cpp"] = f"PyObject* Init() {{\n{calls}  return nullptr;\n}}\n"
    return files


@pytest.mark.parametrize("source, refused", [
    # Imports and ways to a module made by a call, on first use or each time.
    ('PyObject* Json() {\n  static PyRef json = PyRef::Steal(PyImport_ImportModule("json"));\n  return json.get();\n}',
     "PyImport_ImportModule outside the module's start-up"),
    ("bool Ready() {\n  if (!PyDateTimeAPI) { PyDateTime_IMPORT; }\n  return PyDateTimeAPI;\n}",
     "PyDateTime_IMPORT outside"),
    ('void* Api() { return PyCapsule_Import("datetime.datetime_CAPI", 0); }', "PyCapsule_Import outside"),
    ('PyObject* Path() { return PySys_GetObject("path"); }', "PySys_GetObject outside"),
    ("PyObject* Run(const char* code, PyObject* g) {\n  return PyRun_String(code, Py_eval_input, g, g);\n}",
     "PyRun_String outside"),
    ('void F() {\n  Guarded([] { return PyImport_AddModule("__main__"); });\n}', "PyImport_AddModule outside"),
    # A start-up function called by a call.
    ("PyObject* Dumps(PyObject* value) {\n  py::ImportDateTimeTypes();\n  return Convert(value);\n}",
     "calls ImportDateTimeTypes (host/py_datetime.cpp), which imports at start-up only"),
    ("void F() { if (first) return rz::py::FollowInterpreterExit(); }", "calls FollowInterpreterExit"),
    # The interpreter's error prints, which import and exit for a SystemExit, wherever they stand.
    ("void Hook() {\n  if (!result) PyErr_Print();\n}", "PyErr_Print imports, and ends the process"),
    ("void Fallback() { if (PyErr_Occurred()) PyErr_PrintEx(0); }", "PyErr_PrintEx imports"),
    ("void Show(PyObject* e) { PyErr_DisplayException(e); }", "PyErr_DisplayException imports"),
    ("void Drop() { PyErr_WriteUnraisable(nullptr); }", "PyErr_WriteUnraisable imports"),
    # Let through: declarations, comments and texts.
    ("namespace rz::py {\nvoid ImportDateTimeTypes();\n}  // namespace rz::py", None),
    ('// PyImport_ImportModule("json") runs at start-up\nconst char* text = "PyRun_String(x)";', None),
])
def test_imports(tmp_path, source, refused):
    code, out = run("check-imports.py", make_tree(tmp_path, {**start_up_tree(), "module/x.cpp": source + "\n"}))
    if refused is None:
        assert code == 0, out
    else:
        assert code == 1 and "module/x.cpp:" in out and refused in out, out


def test_the_import_check_lets_through_its_start_up_and_its_listed_functions(tmp_path):
    files = start_up_tree()
    # A lambda or a block inside a listed function is that function's.
    files["host/py_datetime.cpp"] = ("namespace rz::py {\nvoid ImportDateTimeTypes() {\n  if (!PyDateTimeAPI) {\n"
                                     "    PyDateTime_IMPORT;\n  }\n  Each([] { PyCapsule_Import(\"a.b\", 0); });\n}\n}\n")
    code, out = run("check-imports.py", make_tree(tmp_path, files))
    assert code == 0, out
    # An error print is refused even there.
    files["host/engine.cpp"] = files["host/engine.cpp"].replace("  PyRef m", "  PyErr_Print();\n  PyRef m", 1)
    code, out = run("check-imports.py", make_tree(tmp_path / "print", files))
    assert code == 1 and "host/engine.cpp:" in out and "PyErr_Print imports" in out, out


def test_a_stale_entry_fails_the_import_check(tmp_path):
    files = start_up_tree()
    del files["host/py_datetime.cpp"]
    code, out = run("check-imports.py", make_tree(tmp_path, files))
    assert code == 1 and "ImportDateTimeTypes of host/py_datetime.cpp is gone" in out, out


@pytest.mark.parametrize("source, refused", [
    # Made or freed outside the hold a fork waits for.
    ("void f() { BIO* b = BIO_new(BIO_f_buffer()); }", True),
    ("void f(SSL* s) { SSL_free(s); }", True),
    ("struct D { void operator()(X509* c) const { X509_free(c); } };", True),
    ("X509Ptr f(const unsigned char* p, long n) { return X509Ptr(d2i_X509(nullptr, &p, n)); }", True),
    ("void f() { auto md = EVP_MD_fetch(nullptr, \"SHA256\", nullptr); }", True),
    ("void f() { auto s = sk_X509_new_null(); }", True),
    ("void f() { EVP_PKEY_keygen(ctx, &key); }", True),
    # Calls that fetch an algorithm, draw random bytes or make a session of their own.
    ("void f() { HMAC(EVP_sha256(), k, n, d, m, mac, &length); }", True),
    ("void f() { PKCS5_PBKDF2_HMAC(p, n, s, m, rounds, EVP_sha256(), 32, key); }", True),
    ("void f() { SHA256(der, n, digest); }", True),
    ("void f() { EVP_DigestInit_ex(ctx, md, nullptr); }", True),
    ("void f() { EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv); }", True),
    ("void f() { EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key); }", True),
    ("void f() { EVP_PKEY_decrypt_init(ctx); }", True),
    ("void f() { EVP_PKEY_decrypt(ctx, out, &n, in, m); }", True),
    ("int f() { return i2d_PUBKEY(key, nullptr); }", True),
    ("void f() { PEM_write_bio_PKCS8PrivateKey(b, key, EVP_aes_256_cbc(), p, n, nullptr, nullptr); }", True),
    ("void f() { RAND_bytes(at, n); }", True),
    ("void f() { X509_digest(c, EVP_sha256(), d, &n); }", True),
    ("void f() { X509_verify_cert(ctx); }", True),
    ("void f() { SSL_write(ssl, d, n); }", True),
    # OpenSSL's readers of trust files, and libcurl's frees of the TLS objects it made.
    ("void f(SSL_CTX* c) { SSL_CTX_set_default_verify_paths(c); }", True),
    ("void f(SSL_CTX* c) { SSL_CTX_load_verify_locations(c, file, nullptr); }", True),
    ("struct D { void operator()(CURL* h) const { curl_easy_cleanup(h); } };", True),
    ("Share::~Share() { curl_share_cleanup(share_); }", True),
    ("void f(CURLM* m) { curl_multi_cleanup(m); }", True),
    # A digit separator opens no character literal that would hide the code after it.
    ("void f() { int n = 1'000; X509_free(c); char d = '0'; }", True),
    # A hold of a block that has ended, or one let go of for a call out, covers nothing after it.
    ("void f() { { OpenSslWork work; } X509_free(c); }", True),
    ("void f() { OutsideOpenSslWork out; X509_free(c); }", True),
    # Held in the block or one around it, made through the owners and makers, or plain memory.
    ("void f() { crypto::OpenSslWork work; if (c) { X509_free(c); } }", False),
    ("struct Identity { OpenSslWork work; PkeyPtr key{EVP_EC_gen(\"P-256\")}; };", False),
    ("void f() { auto b = ossl::Made<ossl::BioPtr>(BIO_new, BIO_f_buffer()); }", False),
    ("using SslPtr = std::unique_ptr<SSL, ossl::Deleter<SSL, SSL_free>>;", False),
    ("void f(char* t) { OPENSSL_free(t); }", False),
    ("void f() { ossl::Held(RAND_bytes, at, n); }", False),
    ("void f(SSL_CTX* c) { ossl::Held(SSL_CTX_set_default_verify_paths, c); }", False),
    ("struct D { void operator()(CURL* h) const { OpenSslWork work; curl_easy_cleanup(h); } };", False),
    # Nor do these take a lock: a digest's steps once started, a certificate's encoding, a text.
    ("void f() { EVP_DigestUpdate(ctx, d, n); i2d_X509(c, &out); PEM_write_bio_X509(b, c); }", False),
    ("const char* f(int e) { return X509_verify_cert_error_string(e); }", False),
    ('// X509_free(c);\nconst char* text = "SSL_new(ctx)";', False),
])
def test_openssl_objects(tmp_path, source, refused):
    code, out = run("check-openssl-objects.py", make_tree(tmp_path, {"peercache/x.cpp": source + "\n"}))
    if refused:
        assert code == 1 and "peercache/x.cpp:" in out and "OpenSslWork" in out, out
    else:
        assert code == 0, out


@pytest.mark.parametrize("source, expected", [
    # Digit separators are no quotes: the code after them stays, and the literals still go.
    ("n = 1'000; f(c); d = 'x';", "n = 1'000; f(c); d =    ;"),
    ("a = 0x1'ff'ffULL + u8'c' + 1'0.5e+3f;", "a = 0x1'ff'ffULL + u8    + 1'0.5e+3f;"),
    ("v2'x'; s = \"it's\"; // 1'0", "v2   ; s =       ;       "),
])
def test_the_scanner_blanks_literals_and_comments_only(source, expected):
    from source_scan import masked
    assert masked(source) == expected


def allowed_opens_tree():
    """A tree holding every place the path-opens check allows, so that none of its entries is stale."""
    spec = importlib.util.spec_from_file_location("check_path_opens", SCRIPTS / "check-path-opens.py")
    check = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(check)
    files = {}
    for file, needle, _ in check.ALLOWED:
        files[file] = files.get(file, "") + needle + "\n"
    return files


@pytest.mark.parametrize("source, refused", [
    ("int fd = open(path, O_RDONLY);", True),
    ("*fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);", True),
    ('FILE* file = fopen(path, "r");', True),
    # The regular-file check must be code, not a comment that names it.
    ("int fd = open(path, O_RDONLY | O_NONBLOCK);  // S_ISREG is the caller's", True),
    ("int fd = open(path, O_RDONLY /* O_EXCL */);", True),
    ("int fd = open(path, O_RDONLY | O_NONBLOCK);\nif (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;", False),
    ("int fd = open(path, O_DIRECTORY | O_RDONLY);", False),
    ('// fopen(path, "r") is not used\n/*\n * fd = open(path, O_RDONLY);\n */\nconst char* t = "open(x)";', False),
])
def test_path_opens(tmp_path, source, refused):
    code, out = run("check-path-opens.py", make_tree(tmp_path, {**allowed_opens_tree(), "http/x.cpp": source + "\n"}))
    if refused:
        assert code == 1 and "src/http/x.cpp:1:" in out and "opened without the bounded reader" in out, out
    else:
        assert code == 0, out


def test_a_stale_allowance_fails_the_path_opens_check(tmp_path):
    code, out = run("check-path-opens.py", make_tree(tmp_path, {"http/x.cpp": "int x;\n"}))
    assert code == 1 and "is gone" in out, out
