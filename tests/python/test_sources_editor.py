"""edit_pelk_sources against fake editors on a private PATH: which editor is chosen, the exact
arguments it gets, and how it is started (session, terminal, signals, descriptors)."""
import json
import os
import shlex
import subprocess
import sys
import textwrap

import pytest

from conftest import BUILD_DIR, SLOWDOWN

# Records what it was started with, after a short pause: the call must have waited for it.
FAKE_EDITOR = r"""#!/bin/sh
PATH=/usr/bin:/bin
record="$EDITOR_RECORDS/$(basename "$0").$$"
{
  echo "name=$(basename "$0")"
  for argument in "$@"; do echo "arg=$argument"; done
  if [ -t 0 ] && (: <>/dev/tty) 2>/dev/null; then echo "terminal=yes"; else echo "terminal=no"; fi
  echo "pid=$$"
  set -- $(cat /proc/$$/stat)
  echo "sid=$6"
  sed -n 's/^SigIgn:\t*/ignored=/p' /proc/$$/status
  sed -n 's/^SigIgn:\t*/parent_ignored=/p' /proc/$PPID/status
  for fd in /proc/$$/fd/*; do echo "fd=${fd##*/}:$(readlink "$fd")"; done
} >"$record.part"
sleep 0.2
mv "$record.part" "$record"
"""

# Runs calls of edit_pelk_sources and prints, per call, its result and what the editors recorded.
CALLER = """
    import json, os, sys
    import rizazovuraze as r
    calls, records = json.loads(sys.argv[1]), os.environ["EDITOR_RECORDS"]
    marker = os.open(sys.argv[2], os.O_RDONLY)
    os.set_inheritable(marker, True)
    out = []
    for search_path, args in calls:
        os.environ["PATH"] = search_path
        try:
            result = r.edit_pelk_sources(*args)
        except Exception as e:
            result = f"{type(e).__name__}: {e}"
        started = []
        for name in sorted(os.listdir(records)):
            with open(os.path.join(records, name)) as f:
                started.append(f.read())
            os.remove(os.path.join(records, name))
        out.append([result, started])
    print(json.dumps({"sid": os.getsid(0), "calls": out}))
"""

SIGINT_AND_SIGQUIT = (1 << 1) | (1 << 2)
STANDARD_SIGNALS = (1 << 31) - 1


def make_editors(folder, *names):
    folder.mkdir()
    for name in names:
        path = folder / name
        path.write_text(FAKE_EDITOR)
        path.chmod(0o755)
    return str(folder)


def parse_record(text):
    record = {"arg": [], "fd": []}
    for line in text.splitlines():
        key, _, value = line.partition("=")
        if key in record:
            record[key].append(value)
            if key == "fd":
                number, _, target = value.partition(":")
                record.setdefault("fds", {})[int(number)] = target
        else:
            record[key] = value
    return record


def run_calls(interpreter, tmp_path, calls, wrapper=()):
    records = tmp_path / "records"
    records.mkdir()
    marker = tmp_path / "marker"
    marker.write_text("")
    result = interpreter.run(CALLER, json.dumps(calls), str(marker), wrapper=wrapper,
                             env={"EDITOR_RECORDS": str(records)})
    out = json.loads(result.stdout)
    return out["sid"], [(answer, [parse_record(r) for r in started]) for answer, started in out["calls"]], marker


def test_editor_choice_arguments_and_window_editor_start(fresh, tmp_path, monkeypatch):
    everything = make_editors(tmp_path / "all", "code", "codium", "Code", "gedit", "nano")
    only_nano = make_editors(tmp_path / "nano-only", "nano")
    src = str(tmp_path / "pkg")
    hostile = str(tmp_path / "R&D; $(touch x) `touch y` <b>")
    cases = [
        # (PATH, arguments, result, argv the editor got (None: nothing started))
        (everything, [src], f"code {src} {src}/setup.py", ["code", src, f"{src}/setup.py"]),
        (everything, [src, "vscodium"], f"codium {src} {src}/setup.py", ["codium", src, f"{src}/setup.py"]),
        (only_nano, [src, "vscode"], "", None),
        (everything, [src, "gedit {{setup_filename}}"], f"gedit {src}/setup.py", ["gedit", f"{src}/setup.py"]),
        # Not a request name: a program of its own, given the folder as a known editor is.
        (everything, [src, "Code"], f"Code {src} {src}/setup.py", ["Code", src, f"{src}/setup.py"]),
        (everything, [hostile], f"code {hostile} {hostile}/setup.py", ["code", hostile, f"{hostile}/setup.py"]),
        # Unescaped whichever braces, trimmed at both ends, one argument however it reads.
        (everything, [hostile, "gedit  {{pelk_sources_dir}}|{{{control_filename}}}|{{pelk_base_dir}} \t"],
         f"gedit {hostile}|{hostile}/PELK/control|{fresh.base}",
         ["gedit", f"{hostile}|{hostile}/PELK/control|{fresh.base}"]),
        (everything, [src, "missing {{setup_filename}}"],
         "Exception: Unable to start missing: No such file or directory", None),
    ]
    calls = [[path, args] for path, args, _, _ in cases]
    calls.append([everything, [src, "gedit {{#open}}"]])
    monkeypatch.chdir(tmp_path)
    _, outcomes, marker = run_calls(fresh, tmp_path, calls)

    for (_, args, result, argv), (answer, started) in zip(cases, outcomes):
        assert answer == result, args
        assert [[s["name"], *s["arg"]] for s in started] == ([argv] if argv else []), args
        for record in started:
            assert record["terminal"] == "no" and record["sid"] == record["pid"]  # a session of its own
            # The interpreter's ignored SIGPIPE not passed on (32 and up are the C library's own).
            assert int(record["ignored"], 16) & STANDARD_SIGNALS == 0
            # Standard streams on /dev/null (the shell's own output goes to its record here), and
            # none of the caller's other descriptors.
            assert record["fds"][0] == record["fds"][2] == "/dev/null"
            assert str(marker) not in record["fds"].values()
    template_error, started = outcomes[-1]
    assert template_error.startswith("Exception: ") and not started
    assert not (tmp_path / "x").exists() and not (tmp_path / "y").exists()


def test_signature_and_argument_errors(r):
    signature = "edit_pelk_sources(sources_dir: str, editor_for_packages: str=')"
    assert r.edit_pelk_sources.__doc__ == signature
    for args in ((), (1,), ("a", "b", "c")):
        with pytest.raises(TypeError, match=r"^edit_pelk_sources\(sources_dir"):
            r.edit_pelk_sources(*args)


def test_terminal_editors_without_a_terminal_fail_at_once(fresh, tmp_path):
    editors = make_editors(tmp_path / "bin", "nano", "vim", "vi")
    src = str(tmp_path / "pkg")
    calls = [[editors, [src, editor]] for editor in ("nano", "vim", "vi", "", "/usr/bin/vi {{setup_filename}}")]
    # A session of its own: no controlling terminal at all, as under a service manager.
    _, outcomes, _ = run_calls(fresh, tmp_path, calls, wrapper=("setsid", "-w"))
    assert outcomes == [
        ("Exception: nano needs a terminal and this process has none", []),
        ("Exception: vim needs a terminal and this process has none", []),
        ("Exception: vi needs a terminal and this process has none", []),
        ("Exception: nano needs a terminal and this process has none", []),
        ("Exception: /usr/bin/vi needs a terminal and this process has none", []),
    ]


def test_terminal_editor_on_a_pseudo_terminal(fresh, tmp_path):
    editors = make_editors(tmp_path / "bin", "nano", "vim")
    src = str(tmp_path / "pkg")
    records = tmp_path / "records"
    records.mkdir()
    output = tmp_path / "out.json"
    program = tmp_path / "caller.py"
    program.write_text(f"import sys\nsys.path.insert(0, {str(BUILD_DIR)!r})\n" + textwrap.dedent(f"""
        import json, os, signal, time
        import rizazovuraze as r
        os.environ["PATH"] = {editors!r}
        results = [r.edit_pelk_sources({src!r}, "nano"), r.edit_pelk_sources({src!r}, "vim {{{{setup_filename}}}}")]
        # The keyboard's signals are the caller's again once the editor has ended.
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)
            interrupted = False
        except KeyboardInterrupt:
            interrupted = True
        with open({str(output)!r}, "w") as f:
            json.dump({{"sid": os.getsid(0), "results": results, "interrupted": interrupted}}, f)
    """))
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("PELK", "PYTHON"))}
    environment.update(PELKBASEDIR=str(fresh.base), EDITOR_RECORDS=str(records))
    command = shlex.join([sys.executable, str(program)])
    subprocess.run(["script", "-qec", command, "/dev/null"], env=environment, stdin=subprocess.DEVNULL,
                   capture_output=True, check=True, timeout=120 * SLOWDOWN)

    out = json.loads(output.read_text())
    assert out["results"] == [f"nano {src} {src}/setup.py", f"vim {src}/setup.py"]
    assert out["interrupted"]
    started = [parse_record((records / name).read_text()) for name in sorted(os.listdir(records))]
    assert sorted(s["name"] for s in started) == ["nano", "vim"]
    for record in started:
        assert record["terminal"] == "yes" and record["sid"] == str(out["sid"])  # the caller's terminal
        assert record["fds"][0] == "/dev/tty"
        assert int(record["ignored"], 16) & SIGINT_AND_SIGQUIT == 0
        assert int(record["parent_ignored"], 16) & SIGINT_AND_SIGQUIT == SIGINT_AND_SIGQUIT
