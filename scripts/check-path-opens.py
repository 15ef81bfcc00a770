#!/usr/bin/env python3
"""Lists every place in src/ that opens a file by name or hands a name to a library that opens it,
and fails when one can wait for ever on a FIFO or a device put where a file was expected.

A place passes when:
- it is an open() whose flags cannot wait on what is there: O_DIRECTORY or O_PATH (a FIFO is
  refused before it is opened), O_EXCL (a new file only), or O_NONBLOCK (in the call or in the flags
  set just before it) followed within a few lines by a check that the descriptor is a regular file (S_ISREG);
- or it is listed in ALLOWED below with the reason it is sound (the name is checked first through
  the bounded reader of common/files, or the library gets a descriptor's name, or the name is the
  program's own and no caller's).
Anything else (a library call taking a path, a blocking open) fails the check, and so does an
ALLOWED entry that no longer matches anything. Comments and string contents are not read."""
import pathlib
import re
import sys

from source_scan import masked, report, sources

# (file under src/, text found on the line, why it is sound)
ALLOWED = [
    ("kerberos/gssapi_library.cpp", "dlopen(configured.c_str()",
     "IsLoadableFile opens the name first without blocking and hands dlopen only a regular file"),
    ("kerberos/gssapi_library.cpp", 'dlopen("libgssapi_krb5.so.2"',
     "a library name searched by the loader in the system's folders, no caller's path"),
    ("kerberos/gssapi_library.cpp", 'gss_key_value_element_desc keytab{"keytab", keytabName',
     "the keytab is opened by OpenRegularFile and GSSAPI gets /proc/self/fd/N, which reopens that file"),
    ("loader/openssl_loader.cpp", "dlopen(candidate.c_str()",
     "the OpenSSL copies of the installation's base folder, named by the program, not by a caller"),
    ("loader/openssl_loader.cpp", 'dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD)',
     "RTLD_NOLOAD opens no file"),
    ("loader/openssl_loader.cpp", 'dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD)',
     "RTLD_NOLOAD opens no file"),
    ("loader/loader.cpp", "dlopen(corePath.c_str()",
     "the core library beside the module file itself"),
    ("packages/zip_archive.cpp", "zip_source_file(state_->archive, path.c_str()",
     "RefuseNonRegularFile checks the name just before; the file is opened only when the archive is written"),
    ("http/http_client.cpp", "CURLOPT_CAINFO, static_cast<const char*>(nullptr)",
     "cleared: libcurl opens no CA file, the store comes from our bounded reader"),
    ("http/http_client.cpp", "CURLOPT_CAPATH, static_cast<const char*>(nullptr)",
     "cleared: libcurl opens no CA folder"),
    ("common/cmdline.cpp", 'std::ifstream file("/proc/self/cmdline"',
     "a fixed file of the kernel's, no caller's path"),
    ("system/process_runner.cpp", 'open("/dev/null"', "a fixed device that never blocks"),
    ("system/process_runner.cpp", 'open("/dev/tty"', "the controlling terminal, opened on purpose"),
    ("crypto/digest.cpp", "::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)",
     "HashDescriptor refuses any descriptor that is not a regular file"),
    ("packages/repo_update.cpp", "open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)",
     "the lock file of the program's own cache folder; a link is refused and O_RDWR does not wait on a FIFO"),
]

# Library calls that open a name themselves.
LIBRARY_CALLS = re.compile(
    r"\b(fopen|freopen|BIO_new_file|BIO_read_filename|BIO_write_filename|SSL_CTX_use_\w+_file|SSL_use_\w+_file"
    r"|SSL_CTX_load_verify_\w+|X509_STORE_load_\w+|X509_LOOKUP_load_file|zip_open|zip_source_file|dlopen"
    r"|png_init_io|krb5_kt_resolve|gss_key_value_element_desc|std::ifstream|std::ofstream|std::fstream"
    r"|CURLOPT_(?:CAINFO|CAPATH|SSLCERT|SSLKEY|COOKIEFILE|COOKIEJAR|CRLFILE|ISSUERCERT|NETRC_FILE"
    r"|PROXY_CAINFO|PROXY_SSLCERT|PROXY_SSLKEY))\b")
# open(), openat(), ::open() as calls, not fdopen, dlopen, zip_open or a method named open.
OPEN_CALL = re.compile(r"(?<![\w.>])(?:::)?(open|openat|open64)\s*\(")
SAFE_FLAGS = re.compile(r"\bO_(DIRECTORY|PATH|EXCL)\b")
CHECK_WINDOW = 12


def call_text(lines, index, start):
    """The text of the call that opens at lines[index][start:], through its closing parenthesis."""
    depth, text = 0, []
    for line in lines[index:index + 8]:
        for char in line[start:]:
            text.append(char)
            if char == "(":
                depth += 1
            elif char == ")":
                depth -= 1
                if depth == 0:
                    return "".join(text)
        start = 0
        text.append(" ")
    return "".join(text)


def scan(root):
    findings = []  # (relative file, line number, line text, verdict or None)
    for relative, text in sources(root):
        lines = text.split("\n")
        code = masked(text).split("\n")
        for number, line in enumerate(code):
            for match in LIBRARY_CALLS.finditer(line):
                findings.append((relative, number + 1, lines[number].strip(), None))
            for match in OPEN_CALL.finditer(line):
                call = call_text(code, number, match.start())
                verdict = None
                if SAFE_FLAGS.search(call):
                    verdict = "cannot wait: " + SAFE_FLAGS.search(call).group(0)
                elif ("O_NONBLOCK" in call or any("O_NONBLOCK" in l for l in code[max(0, number - 3):number])) \
                        and any("S_ISREG" in l for l in code[number:number + CHECK_WINDOW]):
                    verdict = "O_NONBLOCK, then checked to be a regular file"
                findings.append((relative, number + 1, lines[number].strip(), verdict))
    return findings


def main(root):
    findings = scan(root)
    used = set()
    failures = []
    for relative, number, text, verdict in findings:
        if verdict is None:
            for index, (file, needle, reason) in enumerate(ALLOWED):
                if file == relative and needle in text:
                    used.add(index)
                    verdict = "allowed: " + reason
                    break
        print(f"src/{relative}:{number}: {text}\n    -> {verdict or 'NOT CHECKED'}")
        if verdict is None:
            failures.append(f"src/{relative}:{number}: {text}\n    opened without the bounded reader or a descriptor "
                            "check: route it through common/files, or allow it in ALLOWED with a reason")
    print(f"{len(findings)} places checked\n")
    stale = [entry for index, entry in enumerate(ALLOWED) if index not in used]
    for file, needle, _ in stale:
        failures.append(f"src/{file}: the allowed place {needle!r} is gone; remove it from ALLOWED")
    return report("path opens", failures)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent))
