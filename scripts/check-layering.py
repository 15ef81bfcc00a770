#!/usr/bin/env python3
"""Checks the folder graph of src/: each folder includes (directly or through headers) only itself
and the folders its CMake library declares, declares only what it includes, and depends only on folders of a lower rank
(so there is no circle). The subsystem folders are plain C++: only the Python-facing folders above them use the
Python layer (host/)."""
import pathlib
import re
import sys

# Lowest first; folders on one line share a rank and do not include each other.
RANKS = [
    ["common"],
    ["crypto", "kerberos", "text", "system"],
    ["http"],
    # The peer cache fetches from peers and servers through the direct download routine, and the
    # download routine reaches the peer cache only through the road interface it declares.
    ["download"],
    ["peercache"],
    ["packages"],
    ["djoin"],
    ["server"],
    ["ldap"],
    # The Python layer sits above every subsystem, so that none of them can reach it; only the
    # Python faces of the subsystems and the module's start-up are built on it.
    ["host"],
    ["pyldap"],
    ["module"],
    ["core"],
    ["loader"],
]
PYTHON_BINDERS = {"pyldap", "module", "core", "loader"}

# Both include forms: "folder/x.h" and <folder/x.h>; an angle-bracket include counts only when its
# first component is one of our folders (so <openssl/ssl.h> is not one).
INCLUDE = re.compile(r'^\s*#\s*include\s+(?:"(([a-z_]+)/[^"]+)"|<(([a-z_]+)/[^>]+)>)', re.M)
LIBRARY = re.compile(r"\brz_([a-z_]+)\b")


def declared(folder_path):
    """The folders a CMake file names: rz_<folder> libraries and include roots."""
    text = (folder_path / "CMakeLists.txt").read_text()
    text = re.sub(r"#.*", "", text)
    names = set(LIBRARY.findall(text))
    for roots in re.findall(r"foreach\(folder ([a-z_ ]+)\)", text):
        names.update(roots.split())
    names.update(re.findall(r"rz_include_root\(\S+ \S+ ([a-z_]+)\)", text))
    names.discard("subsystem")
    names.discard("include_root")
    return names


def reached(src, path, seen):
    """The folders whose headers the file includes, directly or through other headers."""
    folders = set()
    for quoted, quoted_target, angled, angled_target in INCLUDE.findall(path.read_text(errors="replace")):
        header, target = (quoted, quoted_target) if quoted else (angled, angled_target)
        if angled and not (src / target / "CMakeLists.txt").exists():
            continue
        folders.add(target)
        header_path = src / header
        if header_path not in seen and header_path.exists():
            seen.add(header_path)
            folders |= reached(src, header_path, seen)
    return folders


def main(root):
    src = pathlib.Path(root) / "src"
    rank = {folder: index for index, line in enumerate(RANKS) for folder in line}
    errors = []
    folders = sorted(p.name for p in src.iterdir() if (p / "CMakeLists.txt").exists())
    for folder in folders:
        if folder not in rank:
            errors.append(f"{folder}: not in the layering order of scripts/check-layering.py")
            continue
        included = set()
        for path in sorted((src / folder).rglob("*")):
            if path.suffix in (".h", ".cpp"):
                for target in reached(src, path, {path}):
                    if target != folder:
                        included.add(target)
                        if target not in rank:
                            errors.append(f"{path.relative_to(src)}: includes unknown folder {target}/")
        names = declared(src / folder) - {folder}
        for target in sorted(included - names):
            errors.append(f"{folder}: includes {target}/ without declaring it in its CMakeLists.txt")
        for target in sorted(names - included):
            if target in rank:
                errors.append(f"{folder}: declares {target} but includes none of its headers")
        for target in sorted(included | (names & rank.keys())):
            if target in rank and rank[target] >= rank[folder]:
                errors.append(f"{folder}: depends on {target}/, which is not below it")
            if target == "host" and folder not in PYTHON_BINDERS:
                errors.append(f"{folder}: uses the Python layer (host/) but does not bind Python")
    for line in errors:
        print(line)
    print(f"layering: {len(folders)} folders, {len(errors)} problems")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent))
