"""Base directory and agent ini file name functions, each run in a fresh interpreter."""
import os


def test_base_dir_and_config_filename(fresh, tmp_path):
    other = tmp_path / "other"
    other.mkdir()
    (other / "pelk-get.ini").write_text("[GLOBAL]\nrepo_url=https://repo/x\n")
    result = fresh.run(f"""
        import rizazovuraze as r
        print(repr(r.get_pelk_base_dir()))
        print(repr(r.get_pelk_configfilename()))
        for bad in ("", {str(other / "missing")!r}):
            try:
                r.set_pelk_base_dir(bad)
            except Exception as e:
                print(type(e).__name__, e)
        try:
            r.set_pelk_configfilename()
        except Exception as e:
            print(type(e).__name__, e)
        print(r.set_pelk_base_dir(adir={str(other)!r}))
        print(r.get_pelk_base_dir())
        print(repr(r.get_pelk_configfilename()))
        print(r.set_pelk_configfilename({str(other / "pelk-get.ini")!r}))
        print(r.set_pelk_configfilename())
        r.set_pelk_base_dir({str(fresh.base)!r})
        print(r.get_pelk_configfilename())
        print(r.set_pelk_base_dir.__doc__, '|', r.set_pelk_configfilename.__doc__)
    """)
    assert result.stdout.splitlines() == [
        repr(str(fresh.base)),
        "''",
        "Exception ADir can not be empty",
        "Exception ADir does not exist",
        "Exception config_filename does not exist",
        "None",
        str(other),
        "''",
        str(other / "pelk-get.ini"),
        str(other / "pelk-get.ini"),
        str(other / "pelk-get.ini"),
        "set_pelk_base_dir(adir: str) | set_pelk_configfilename(adir: str)",
    ]



def test_paths_read_whole_must_be_bounded_regular_files(fresh, tmp_path):
    """Each function that reads a caller's file refuses, at once, what would block or flood it."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    folder = tmp_path / "folder"
    folder.mkdir()
    huge = tmp_path / "huge"
    with open(huge, "wb") as f:
        f.truncate(65 << 20)  # sparse, past every bound
    real = tmp_path / "real.ini"
    real.write_text("[global]\nrepo_url=https://repo/linked\n")
    link = tmp_path / "link.ini"
    link.symlink_to(real)
    src = tmp_path / "pkg"
    (src / "PELK").mkdir(parents=True)
    (src / "PELK/control").write_text("package: p\nversion: 1.0-1\narchitecture: all\n")
    refused = [str(fifo), "/dev/zero", str(folder), str(huge)]
    result = fresh.run(f"""
        import rizazovuraze as r
        calls = {{
            "config": lambda p: r.set_pelk_configfilename(p),
            "key": lambda p: r.sign_package({str(src)!r}, {str(real)!r}, p, ""),
            "certificate": lambda p: r.sign_package({str(src)!r}, p, {str(real)!r}, ""),
            "zip": lambda p: r.unzip(p, {str(tmp_path / "out")!r}),
        }}
        for name, call in calls.items():
            for path in {refused!r}:
                try:
                    call(path)
                    print(name, path, "read", sep="\t")
                except Exception as e:
                    print(name, path, e, sep="\t")
        print(r.set_pelk_configfilename({str(link)!r}))
    """)
    *lines, last = result.stdout.splitlines()
    assert last == str(link)
    assert len(lines) == 4 * len(refused)
    for line in lines:
        name, path, message = line.split("\t")
        if path == str(folder) and name in ("config", "zip"):
            assert "does not exist" in message, line  # these two ask for an existing file first
        elif path == str(huge) and name == "zip":
            assert message.startswith(f"Cannot open zip file {path}: "), line  # archives have no size bound
        else:
            reason = "larger than" if path == str(huge) else "not a regular file"
            assert message.startswith(f"Cannot read file {path}: {reason}"), line
