"""Module start-up in fresh interpreters: attributes, sys.path, the interpreter-library rule,
OpenSSL's directory rule and the load-time log level."""
import os
import shutil
import subprocess

import pytest

from conftest import BUILD_DIR, CALLBACKS_AT_EXIT, SLOWDOWN
from embedding_host import SCENARIOS, build_host, check_import_racing_exit, check_scenario


def test_import_sets_attributes_and_submodules(fresh):
    out = fresh.run("""
        import rizazovuraze as r, os
        import pyldap, openidconnect, pelkmemcache
        assert r.__version__ == "2.7.0.18697-36491005"
        assert r.pyldap is sys.modules["pyldap"] is pyldap
        assert r.openidconnect is sys.modules["openidconnect"] is openidconnect
        assert r.pelkmemcache is sys.modules["pelkmemcache"] is pelkmemcache
        assert os.path.isabs(r.__file__) and r.__file__.endswith("rizazovuraze.so")
        assert r.sys_path() is sys.path and r.sys_argv() is sys.argv
        assert pyldap.sys_path() is sys.path
        assert r.libpython_path(1, 2) == r.libpython_path()
        print(r.libpython_path())
    """).stdout
    assert out.strip() == f"{fresh.base}/lib/libpython3.11.so"


def test_sys_path_keeps_only_entries_under_base_dir_in_order(fresh):
    base = str(fresh.base)
    out = fresh.run(f"""
        entries = ["", ".", "/usr/lib/python3.11", "{base}/lib/python3.11/site-packages",
                   "{base.upper()}/x", "/srv{base}", "{base}extra"]
        sys.path[:] = [sys.path[0]] + entries
        keep = list(sys.path)
        import rizazovuraze
        print(sys.path)
    """).stdout
    assert eval(out) == [f"{base}/lib/python3.11/site-packages", f"{base.upper()}/x", f"{base}extra"]


def test_newest_interpreter_library_is_chosen_and_directories_do_not_count(fresh):
    lib = fresh.base / "lib"
    (lib / "libpython3.12.so").write_bytes(b"")
    (lib / "libpython3.13.so").mkdir()
    out = fresh.run("import rizazovuraze as r; print(r.libpython_path())").stdout
    assert out.strip() == f"{lib}/libpython3.12.so"


def test_missing_interpreter_library_fails_the_import_once_and_cleanly(fresh):
    for library in (fresh.base / "lib").glob("libpython*"):
        library.unlink()
    message = f"Unable to find Python DLL {fresh.base}/lib/libpython3.11.so"
    result = fresh.run("import rizazovuraze", check=False)
    # An uncaught ImportError: exit status 1, not a crash at exit; the message shows once.
    assert result.returncode == 1, result.stderr
    assert result.stderr.splitlines()[-1] == "ImportError: " + message
    assert (result.stdout + result.stderr).count(message) == 1
    # Caught, and the import tried again: the same error each time, and a clean exit after.
    result = fresh.run("""
        for attempt in range(2):
            try:
                import rizazovuraze
            except ImportError as error:
                print("ImportError:", error)
        """)
    assert result.stdout.splitlines() == ["ImportError: " + message] * 2
    assert result.stderr == ""


def test_openssl_older_than_3_fails_the_import(fresh, tmp_path):
    # A stand-in libcrypto.so.3 that reports version 1.1.1, mapped before the module loads.
    source = tmp_path / "old.c"
    source.write_text("unsigned long OpenSSL_version_num(void) { return 0x1010100fUL; }\n")
    old = tmp_path / "libcrypto.so.3"
    subprocess.run(["cc", "-shared", "-fPIC", "-Wl,-soname,libcrypto.so.3", "-o", str(old), str(source)],
                   check=True)
    result = fresh.run("import rizazovuraze", check=False, env={"LD_PRELOAD": str(old)})
    assert result.returncode == 1, result.stderr
    assert result.stderr.splitlines()[-1] == f"ImportError: Unable to load OpenSSL from {fresh.base}/lib/libcrypto.so"
    assert result.stdout == ""
    # A folder name that is not UTF-8 is shown as Python shows such bytes, not lost with the message.
    folder = os.fsdecode(os.fsencode(tmp_path) + b"/ssl\xff")
    result = fresh.run("import rizazovuraze", check=False,
                       env={"LD_PRELOAD": str(old), "PELK_LIBCRYPTO_BASE_DIR": folder})
    assert result.stderr.splitlines()[-1] == f"ImportError: Unable to load OpenSSL from {tmp_path}/ssl\\xff/libcrypto.so"


def test_a_failure_of_any_kind_in_the_loader_becomes_import_error(fresh, tmp_path):
    # A stand-in libcrypto.so.3 whose version probe throws a C++ exception of no type of ours.
    source = tmp_path / "throwing.cpp"
    source.write_text('#include <stdexcept>\n'
                      'extern "C" unsigned long OpenSSL_version_num() { throw std::runtime_error("probe failed"); }\n')
    throwing = tmp_path / "libcrypto.so.3"
    subprocess.run(["c++", "-shared", "-fPIC", "-Wl,-soname,libcrypto.so.3", "-o", str(throwing), str(source)],
                   check=True)
    result = fresh.run("""
        try:
            import rizazovuraze
        except ImportError as error:
            print("ImportError:", error)
    """, env={"LD_PRELOAD": str(throwing)}, check=False)
    assert result.returncode == 0, result.stderr  # not aborted by an exception crossing the interpreter
    assert result.stdout.splitlines() == ["ImportError: probe failed"]


def test_openssl_copies_from_named_folder_are_the_only_ones_mapped(fresh, tmp_path):
    copies = tmp_path / "ssl"
    copies.mkdir()
    shutil.copy("/usr/lib/x86_64-linux-gnu/libcrypto.so.3", copies / "libcrypto.so")
    shutil.copy("/usr/lib/x86_64-linux-gnu/libssl.so.3", copies / "libssl.so")
    out = fresh.run("""
        import rizazovuraze
        maps = open("/proc/self/maps").read().splitlines()
        print(sorted({line.split()[-1] for line in maps if "libcrypto" in line or "libssl" in line}))
    """, env={"PELK_LIBCRYPTO_BASE_DIR": str(copies)}).stdout
    assert eval(out) == [str(copies / "libcrypto.so"), str(copies / "libssl.so")]


def test_openssl_already_mapped_is_used(fresh):
    out = fresh.run("""
        import ssl
        import rizazovuraze
        print(rizazovuraze.__version__)
    """).stdout
    assert out.strip() == "2.7.0.18697-36491005"


@pytest.mark.parametrize("option, logged", [("--loglevel=debug", True), ("-ldebug", True),
                                            ("--loglevel=INFO", False), ("/local/app.py", False)])
def test_load_time_log_level(fresh, option, logged, tmp_path):
    # Every interpreter of the suites logs to the same file: the child gets a log folder of its own,
    # so lines written by processes running beside it cannot pass for its own.
    folder = tmp_path / "log"
    folder.mkdir()
    log = folder / fresh.log_file().name
    fresh.run("import rizazovuraze", option, wrapper=(
        "unshare", "-m", "sh", "-c", f"mount --bind {folder} /var/log && exec \"$@\"", "sh"))
    content = log.read_text() if log.exists() else ""
    assert ("Initialization" in content) == logged
    assert ("Finalization" in content) == logged


def test_exit_after_import_is_clean(fresh):
    result = fresh.run("import rizazovuraze, pyldap; del sys.modules['rizazovuraze']", check=False)
    assert result.returncode == 0, result.stderr


def test_an_import_again_puts_back_the_entries_taken_out_of_sys_modules(fresh):
    fresh.run("""
        build = sys.path[0]
        import rizazovuraze as r
        del sys.modules["rizazovuraze"], sys.modules["pyldap"], sys.modules["openidconnect"]
        sys.modules["pelkmemcache"] = own = type(sys)("pelkmemcache")  # the program's own stays
        sys.path.insert(0, build)
        import rizazovuraze, pyldap, openidconnect
        assert rizazovuraze is r and pyldap is r.pyldap and openidconnect is r.openidconnect
        assert sys.modules["pelkmemcache"] is own and r.pelkmemcache is not own
    """)


def test_calls_import_nothing_the_start_up_imported_what_they_use(fresh):
    # An import made by a call races the interpreter's finalisation at exit (a daemon thread waits
    # in the import machinery's lock, which the finalisation frees): whatever the module uses is
    # imported by its own import. The program imported neither datetime nor time itself, and no
    # call after the module's import imports anything, not even a module already loaded.
    out = fresh.run("""
        import builtins
        assert "datetime" not in sys.modules
        import rizazovuraze as r

        imported = []
        real_import = builtins.__import__
        def recording_import(name, *args, **kwargs):
            imported.append(name)
            return real_import(name, *args, **kwargs)

        class Text:
            def __str__(self):
                return "text"

        builtins.__import__ = recording_import
        results = [r.pelkjsondumps({"t": Text()}), r.render_mustache("{{t}}", {"t": Text()})]
        try:
            r.pyldap.PyLdapObject(when_created=Text())
        except Exception as failure:
            results.append(str(failure))
        builtins.__import__ = real_import
        assert imported == [], imported

        import datetime, time  # the module's own start-up loaded them: sys.path no longer finds them
        builtins.__import__ = recording_import
        results.append(r.pelkjsondumps([datetime.date(2024, 3, 1), time.gmtime(0)]))
        results.append(r.render_mustache("{{d}}|{{s}}", {"d": datetime.date(2024, 3, 1), "s": time.gmtime(0)}))
        results.append(r.pyldap.PyLdapObject(when_created=datetime.datetime(2024, 1, 2, 3, 4, 5)).when_created[:6])
        builtins.__import__ = real_import
        assert imported == [], imported
        print(results)
    """).stdout
    assert eval(out) == ['{"t":"text"}', "text", "Value is not a datetime",
                         '["2024-03-01T00:00:00",[1970,1,1,0,0,0,3,1,0]]',
                         "2024-03-01T00:00:00|[1970,1,1,0,0,0,3,1,0]", (2024, 1, 2, 3, 4, 5)]


@pytest.fixture(scope="module")
def embedding_host(tmp_path_factory):
    return build_host(tmp_path_factory.mktemp("host"))


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_only_the_first_interpreter_of_the_process_gets_the_module(fresh, embedding_host, scenario):
    # An application that embeds the interpreter may finalise it and start it again, or start
    # sub-interpreters: these get a clear ImportError at every try, never a crash or half a module.
    # The same scenarios run with every other interpreter version in the smoke test.
    check_scenario(embedding_host, scenario, BUILD_DIR, fresh.base, timeout=120 * SLOWDOWN)


@pytest.mark.skipif(not CALLBACKS_AT_EXIT, reason="the sanitizer's runtime fails now and then on the forced unwind")
def test_a_first_import_on_a_daemon_thread_racing_exit_ends_with_the_thread(fresh):
    # Repeated: the thread is ended inside start-up in about one run of three. The same check runs
    # with every other interpreter version in the smoke test.
    check_import_racing_exit(BUILD_DIR, fresh.base, timeout=120 * SLOWDOWN)


def test_exported_symbols():
    def exported(path):
        out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True,
                             check=True).stdout
        return [line.split()[-1] for line in out.splitlines() if line.split()[1] in "TDBRVW"]

    assert exported(BUILD_DIR / "rizazovuraze.so") == ["PyInit_rizazovuraze"]
    assert exported(BUILD_DIR / "librizazovuraze-core.so") == ["rizazovuraze_core_init"]


def test_loader_links_no_openssl_curl_or_kerberos():
    out = subprocess.run(["readelf", "-d", str(BUILD_DIR / "rizazovuraze.so")], capture_output=True, text=True,
                         check=True).stdout
    needed = [line for line in out.splitlines() if "NEEDED" in line]
    assert not [n for n in needed if any(lib in n for lib in ("libcrypto", "libssl", "libcurl", "gssapi"))]


def test_calling_convention_of_module_functions(r):
    # A wrong call gives the interpreter's TypeError quoting the signature line.
    with pytest.raises(TypeError, match=r"^make_monotonic_id\(appid: int=100\) -> int\(\) takes at most 1 argument"):
        r.make_monotonic_id(1, 2)
    # A byte argument's buffer is released after the call, also when the work fails.
    data = bytearray(b"\x00plain\x00text, more than a block")
    with pytest.raises(Exception):
        r.encrypt_aes_cbc(data, b"short key", b"\x00" * 3)
    data.extend(b"!")  # a bytearray still exported would refuse to grow
    r.encrypt_aes_cbc(data, b"k" * 32, b"\x00" * 16)
    data.extend(b"!")
