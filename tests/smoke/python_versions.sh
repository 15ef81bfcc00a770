#!/usr/bin/env bash
# Builds the module for every other CPython 3.8+ on the machine (pyenv's) and imports it, so that
# the code stays portable across interpreter versions; then an application embedding that
# interpreter restarts it and starts sub-interpreters (tests/python/embedding_host.py), and the
# process exits while daemon threads run Python code under the module's calls
# (tests/python/exit_unwind_routes.py) or while an exit handler joins threads that call the local
# service (tests/python/exit_handler_tasks.py, whose test peer runs on PEERS_PYTHON); a SystemExit of
# Python code under a call, on any thread, must end neither the process nor the thread
# (tests/python/system_exit_routes.py).
# Interpreters that are absent are skipped.
# Only the Python layer and the faces above it differ between interpreters: each interpreter's build
# compiles those, the core and the loader, and links the plain C++ libraries of the finished build
# PLAIN_BUILD (see RZ_PLAIN_LIBRARIES_FROM).
# Usage: python_versions.sh SOURCE_DIR WORK_DIR PLAIN_BUILD PEERS_PYTHON
set -euo pipefail
source_dir=$1
work_dir=$2
plain_build=$3
peers_python=$4
mkdir -p "$work_dir"
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-$work_dir/ccache} CCACHE_BASEDIR=$source_dir CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
passed=0
failed=0
for python in "$HOME"/.pyenv/versions/3.*/bin/python3; do
  [[ -x "$python" ]] || continue
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  minor=${version#3.}
  if ((minor < 8)); then echo "skip $python ($version)"; continue; fi
  [[ -f "$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')/Python.h" ]] || {
    echo "skip $python (no headers)"; continue; }
  build="$work_dir/$version"
  echo "== $python ($version)"
  if cmake -S "$source_dir" -B "$build" -G Ninja -DPython3_EXECUTABLE="$python" -DRZ_BUILD_TESTS=OFF \
        -DRZ_PLAIN_LIBRARIES_FROM="$plain_build" \
        -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 "${launcher[@]}" >"$build.log" 2>&1 &&
     cmake --build "$build" >>"$build.log" 2>&1 &&
     "$source_dir/scripts/prepare-basedir.sh" "$build/basedir" "$python" &&
     PELKBASEDIR="$build/basedir" "$python" -c "
import sys
sys.path.insert(0, '$build')
import rizazovuraze as r, pyldap
assert r.__version__ == '2.7.0.18697-36491005', r.__version__
assert r.sys_path() is sys.path
print('imported', r.__file__, r.libpython_path())
" &&
     PELKBASEDIR="$build/basedir" "$python" "$source_dir/tests/python/embedding_host.py" "$build" "$build/basedir" &&
     "$python" "$source_dir/tests/python/exit_unwind_routes.py" "$build" "$build/basedir" &&
     "$python" "$source_dir/tests/python/system_exit_routes.py" "$build" "$build/basedir" &&
     "$peers_python" "$source_dir/tests/python/exit_handler_tasks.py" "$python" "$build" "$build/basedir"; then
    passed=$((passed + 1))
  else
    echo "FAILED for $python: see $build.log"; tail -20 "$build.log" || true
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
((failed == 0))
