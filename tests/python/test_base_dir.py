"""Base directory and agent ini file name functions, each run in a fresh interpreter."""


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

