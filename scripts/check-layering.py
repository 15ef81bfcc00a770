#!/usr/bin/env python3
"""Checks the folder graph of src/: each folder includes (directly or through headers) only itself
and the folders its CMake library declares, declares only what it includes, and depends only on folders of a lower rank
(so there is no circle). The subsystem folders are plain C++: only the Python-facing folders above them use the
Python layer (host/), and none below the Python layer includes a header of the interpreter or links its
library.

An include is resolved as the compiler does: a quoted one against the including file's folder first,
then against the include roots (src/<folder>), so "../host/x.h" and "http/../host/x.h" count as host/.

A sub-folder (common/values/, ldap/ber/) is part of its folder and shares its rank. The sub-folders of
one folder do not include each other in a circle; the files at the folder's top belong to none, so
they may use any sub-folder and be used by any."""
import pathlib
import re
import sys

# Lowest first; folders on one line share a rank and do not include each other. Each folder sits one
# rank above the highest folder it really includes (checked on the whole tree), so that an include
# upward, from ldap/ into server/ say, fails the rank check instead of passing for a folder ranked
# higher than it needs.
RANKS = [
    ["common"],
    # host/, the Python layer, uses only common/: it stands beside the subsystems, not above them,
    # and that none of them uses it is the binders' rule below. The faces above use both.
    ["crypto", "kerberos", "text", "system", "djoin", "host"],
    ["http", "ldap"],
    # The template helpers and the sources editor need only HTTP and what lies below it.
    ["download", "templates", "pyldap"],
    # The peer cache fetches from peers and servers through the direct download routine, and the
    # download routine reaches the peer cache only through the road interface it declares.
    ["peercache"],
    ["packages"],
    ["server"],
    ["module"],
    ["core"],
    ["loader"],
]
PYTHON_BINDERS = {"pyldap", "module", "core", "loader"}
# The folders that may see the interpreter: the Python layer and the faces built on it.
PYTHON_FOLDERS = PYTHON_BINDERS | {"host"}

INCLUDE = re.compile(r'^\s*#\s*include\s+(?:"([^"]+)"|<([^>]+)>)', re.M)
LIBRARY = re.compile(r"\brz_([a-z_]+)\b")
# The interpreter's headers, and its CMake targets and variables.
PYTHON_HEADER = re.compile(r"^(?:Python|structmember|frameobject|pythread|pyconfig|pymem|marshal)\.h$|^cpython/")
PYTHON_LINK = re.compile(r"\bPython3?::\w+|\$\{Python3?_(?:LIBRARIES|LIBRARY|INCLUDE_DIRS|INCLUDE_DIR)\}")


def cmake_text(folder_path):
    return re.sub(r"#.*", "", (folder_path / "CMakeLists.txt").read_text())


def declared(folder_path):
    """The folders a CMake file names: rz_<folder> libraries and include roots."""
    text = cmake_text(folder_path)
    names = set(LIBRARY.findall(text))
    for roots in re.findall(r"foreach\(folder ([a-z_ ]+)\)", text):
        names.update(roots.split())
    names.update(re.findall(r"rz_include_root\(\S+ \S+ ([a-z_]+)\)", text))
    names.discard("subsystem")
    names.discard("include_root")
    return names


def resolve(src, path, header, quoted):
    """The file of src/ that an include names, or None for one outside the tree (a system header)."""
    candidates = [path.parent / header] if quoted else []
    candidates.append(src / header)
    for candidate in candidates:
        if candidate.is_file():
            resolved = candidate.resolve()
            if resolved.is_relative_to(src):
                return resolved
    return None


def reached(src, path, seen, python_headers):
    """The folders whose headers the file includes, directly or through other headers; the includes
    of the interpreter's headers go to `python_headers` as (file, header)."""
    folders = set()
    for quoted, angled in INCLUDE.findall(path.read_text(errors="replace")):
        header = quoted or angled
        if PYTHON_HEADER.search(header):
            python_headers.add((path, header))
            continue
        target = resolve(src, path, header, bool(quoted))
        if target is None:
            # A folder of ours that is missing the header still counts: the include does not compile.
            first = header.split("/")[0]
            if "/" in header and (src / first / "CMakeLists.txt").exists():
                folders.add(first)
            continue
        folders.add(target.relative_to(src).parts[0])
        if target not in seen:
            seen.add(target)
            folders |= reached(src, target, seen, python_headers)
    return folders


def subfolder_of(src, path):
    """The sub-folder of its folder that a file of src/ lies in ("values" for common/values/x.h), or
    None for a file at the folder's top."""
    parts = path.relative_to(src).parts
    return parts[1] if len(parts) > 2 else None


def subfolder_circles(src, folder, files):
    """The circles that the direct includes of `folder`'s files draw between its sub-folders."""
    edges = {}
    for path in files:
        source = subfolder_of(src, path)
        if source is None:
            continue
        for quoted, angled in INCLUDE.findall(path.read_text(errors="replace")):
            target = resolve(src, path, quoted or angled, bool(quoted))
            if target is None or target.relative_to(src).parts[0] != folder:
                continue
            sub = subfolder_of(src, target)
            if sub is not None and sub != source:
                edges.setdefault(source, set()).add(sub)
    circles, done = [], set()

    def visit(node, trail):
        if node in trail:
            circles.append(trail[trail.index(node):] + [node])
            return
        if node in done:
            return
        for nxt in sorted(edges.get(node, ())):
            visit(nxt, trail + [node])
        done.add(node)

    for node in sorted(edges):
        visit(node, [])
    return [f"{folder}: its sub-folders include each other in a circle: " + " -> ".join(f"{sub}/" for sub in circle)
            for circle in circles]


def loose_ranks(rank, includes):
    """The folders ranked above the rank their includes give them (one above the highest folder
    included). Only the whole tree can tell: in a part of it a folder may lack what lifts it."""
    errors = []
    for folder, included in sorted(includes.items()):
        needed = 1 + max((rank[target] for target in included if target in rank), default=-1)
        if rank[folder] > needed:
            errors.append(f"{folder}: ranked {rank[folder]} in scripts/check-layering.py, but what it includes "
                          f"puts it at {needed}")
    return errors


def main(root):
    src = (pathlib.Path(root) / "src").resolve()
    rank = {folder: index for index, line in enumerate(RANKS) for folder in line}
    errors = []
    includes = {}
    folders = sorted(p.name for p in src.iterdir() if (p / "CMakeLists.txt").exists())
    for folder in folders:
        if folder not in rank:
            errors.append(f"{folder}: not in the layering order of scripts/check-layering.py")
            continue
        included, python_headers = set(), set()
        files = [path for path in sorted((src / folder).rglob("*")) if path.suffix in (".h", ".cpp")]
        errors += subfolder_circles(src, folder, files)
        for path in files:
            for target in reached(src, path, {path}, python_headers):
                if target != folder:
                    included.add(target)
                    if target not in rank:
                        errors.append(f"{path.relative_to(src)}: includes unknown folder {target}/")
        if folder not in PYTHON_FOLDERS:
            for path, header in sorted(python_headers):
                errors.append(f"{path.relative_to(src)}: includes <{header}>, which only the Python layer and its faces may")
            for link in sorted(set(PYTHON_LINK.findall(cmake_text(src / folder)))):
                errors.append(f"{folder}: its CMakeLists.txt uses {link}, which only the Python layer and its faces may")
        includes[folder] = included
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
    if set(folders) == set(rank):
        errors += loose_ranks(rank, includes)
    for line in errors:
        print(line)
    print(f"layering: {len(folders)} folders, {len(errors)} problems")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent))
