"""unzip against archives made with zipfile, hostile ones included: nothing may land outside the
target, and the result lists exactly the files written."""
import os
import stat
import zipfile

import pytest

import hostile_zips


def make_zip(path, entries):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            if isinstance(name, zipfile.ZipInfo):
                z.writestr(name, data)
            else:
                z.writestr(name, data)
    return str(path)


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


def test_extracts_with_full_paths_and_reports_each_file(r, tmp_path):
    archive = make_zip(tmp_path / "a.zip", [("a/b.txt", "b"), ("c.txt", "c"), ("d/", ""), ("é/ü.txt", "u")])
    target = tmp_path / "out"
    result = r.unzip(archive, str(target))
    assert result == [f"{target}/a/b.txt", f"{target}/c.txt", f"{target}/é/ü.txt"]
    assert (target / "a/b.txt").read_text() == "b"
    assert (target / "d").is_dir()


def test_masks_ignore_case_and_match_the_whole_path(r, tmp_path):
    archive = make_zip(tmp_path / "a.zip", [("a/b.txt", "b")])
    assert r.unzip(archive, str(tmp_path / "o1"), ["A/*"]) == [f"{tmp_path}/o1/a/b.txt"]
    assert r.unzip(archive, str(tmp_path / "o2"), ["b.txt"]) == []
    assert r.unzip(archive, str(tmp_path / "o3"), ("c.txt",)) == []
    backslash = make_zip(tmp_path / "b.zip", [("a\\b.txt", "b")])
    assert r.unzip(backslash, str(tmp_path / "o4"), filenames=["a/b.txt"]) == [f"{tmp_path}/o4/a/b.txt"]
    assert (tmp_path / "o4/a/b.txt").read_text() == "b"  # written where it is reported


def test_without_full_paths_files_land_by_bare_name(r, tmp_path):
    archive = make_zip(tmp_path / "a.zip", [("x/f.txt", "first"), ("y/f.txt", "second")])
    target = tmp_path / "flat"
    assert r.unzip(archive, str(target), extract_with_full_paths=False) == [f"{target}/f.txt"] * 2
    assert (target / "f.txt").read_text() == "second"
    assert tree(target) == ["f.txt"]


def test_without_target_extracts_into_the_current_folder(r, tmp_path, monkeypatch):
    archive = make_zip(tmp_path / "a.zip", [("f.txt", "x")])
    monkeypatch.chdir(tmp_path)
    assert r.unzip(archive) == ["f.txt"]
    assert (tmp_path / "f.txt").read_text() == "x"


def symlink_entry(name, link_to):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    return info, link_to


@pytest.mark.parametrize("hostile", [
    ("../x", "evil"), ("/x", "evil"), ("a/../../x", "evil"), ("..\\..\\x", "evil"), ("C:x", "evil"),
    symlink_entry("link", "/etc"),
])
def test_hostile_entries_write_nothing_outside(r, tmp_path, hostile):
    sandbox = tmp_path / "sandbox"
    target = sandbox / "target"
    sandbox.mkdir()
    archive = make_zip(tmp_path / "evil.zip", [("good.txt", "ok"), hostile, ("zlast.txt", "ok")])
    with pytest.raises(Exception, match=r"^Failed to Unzip .* to dir .*\. Error on file "):
        r.unzip(archive, str(target))
    assert tree(sandbox) == ["target"] or tree(sandbox) == []  # nothing written, outside or in
    assert not (tmp_path / "x").exists()


def test_existing_link_in_the_target_is_not_followed(r, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    target = tmp_path / "target"
    target.mkdir()
    os.symlink(outside, target / "sub")
    os.symlink(outside / "f.txt", target / "f.txt")
    archive = make_zip(tmp_path / "a.zip", [("f.txt", "replaced"), ("sub/g.txt", "g")])
    with pytest.raises(Exception, match="Error on file sub/g.txt"):
        r.unzip(archive, str(target))
    assert list(outside.iterdir()) == []
    assert (target / "f.txt").read_text() == "replaced" and not (target / "f.txt").is_symlink()


def test_errors(r, tmp_path):
    with pytest.raises(Exception, match=f"^Zip file {tmp_path}/missing.zip does not exist.$"):
        r.unzip(str(tmp_path / "missing.zip"))
    (tmp_path / "file").write_text("")
    archive = make_zip(tmp_path / "a.zip", [("f.txt", "x")])
    with pytest.raises(Exception, match=r"^EnsureDirectoryExists\(.*/file/sub/\) failed as "):
        r.unzip(archive, str(tmp_path / "file" / "sub"))
    with pytest.raises(TypeError, match=r"unzip\(zipfn: str"):
        r.unzip()


@pytest.mark.parametrize("kind, entry", [("overlapping", "e01"), ("into_directory", "e00")])
def test_entries_sharing_bytes_are_refused_before_writing(r, tmp_path, kind, entry):
    archive = tmp_path / "bomb.zip"
    archive.write_bytes(getattr(hostile_zips, kind)())
    target = tmp_path / "out"
    with pytest.raises(Exception, match=rf"^Failed to Unzip {archive} to dir {target}/\. Error on file {entry}$"):
        r.unzip(str(archive), str(target))
    assert tree(target) == []
