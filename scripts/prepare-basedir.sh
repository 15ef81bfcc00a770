#!/usr/bin/env bash
# Prepares a base directory for the tests and the tour: <dir>/lib holds links to the given
# interpreter's libpython3.X.so, to the system's libcrypto/libssl and to libgssapi_krb5.
# Usage: prepare-basedir.sh DIR [PYTHON]
set -euo pipefail
dir=$1
python=${2:-/usr/bin/python3}
mkdir -p "$dir/lib"

read -r version libdir ldlibrary < <("$python" -c '
import sys, sysconfig
v = "%d.%d" % sys.version_info[:2]
print(v, sysconfig.get_config_var("LIBDIR") or "", sysconfig.get_config_var("LDLIBRARY") or "")')
name="libpython${version}.so"
[[ "$version" =~ ^3\.[567]$ ]] && name="libpython${version}m.so"

# The module binds to the interpreter that imports it and only checks that this file exists;
# link the interpreter's shared library where it has one, else leave a marker file.
target=""
for candidate in "$libdir/$ldlibrary" "$libdir/libpython${version}.so.1.0" \
                 "/usr/lib/x86_64-linux-gnu/libpython${version}.so.1.0"; do
  if [[ -f "$candidate" && "$candidate" == *.so* ]]; then target=$candidate; break; fi
done
rm -f "$dir/lib/$name"
if [[ -n "$target" ]]; then ln -s "$target" "$dir/lib/$name"; else : > "$dir/lib/$name"; fi

multiarch=/usr/lib/x86_64-linux-gnu
ln -sfn "$multiarch/libcrypto.so.3" "$dir/lib/libcrypto.so"
ln -sfn "$multiarch/libssl.so.3" "$dir/lib/libssl.so"
ln -sfn "$multiarch/libgssapi_krb5.so.2" "$dir/lib/libgssapi_krb5.so"
