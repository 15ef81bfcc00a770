# Precompiled headers: which headers, and for which targets. Parsing headers is most of a compile
# here (the standard library's, GoogleTest's and Python's are parsed again by every unit that
# includes them), so each kind of target below parses them once into a precompiled header that all
# its targets reuse.
#
# Clang's builds only (the sanitized one), where a unit then compiles in a third of its time. GCC 12
# spends as much system time loading its far larger header as it saves in parsing (measured over
# the whole plain build: no gain), and shows libstdc++'s known false positives through one
# (-Warray-bounds, -Wstringop-overread/-overflow on char_traits.h in units that are clean without). Each kind is one set of compile options (a precompiled header only serves
# units built with the options it was built with: GCC parses the headers instead, with a warning
# that CMake turns on, and clang refuses it), so one target of a kind builds it and the others take
# it with REUSE_FROM. A unit may define macros the header was not built with (neither compiler minds
# one that the header does not test), never fewer: the target that builds it must have the fewest
# definitions of its kind, and the first target of a kind builds it.
#
# A precompiled header is included ahead of every unit of its targets, so it hides a missing
# #include: every file still includes what it uses, as if there were none.
#
# The kinds:
#   plain   the plain C++ libraries (-fPIC, the build's optimisation level);
#   python  the Python faces, the core and the loader (the same options, and Python's headers,
#           which must come before any standard header, so they open the list);
#   test    the GoogleTest executables (-fPIE, -O1, and the suites' definitions).

# The standard headers that most units include, and the heavy ones that many do.
set(RZ_PCH_STANDARD
  <algorithm> <array> <atomic> <cerrno> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <string> <string_view> <thread>
  <utility> <vector>)
# Our one include of Python.h, which sets PY_SSIZE_T_CLEAN before it: included bare, Python.h would
# leave the sizes of "#" arguments int on the interpreters before 3.10.
set(RZ_PCH_PYTHON [["host/python.h"]])
set(RZ_PCH_TEST <gtest/gtest.h>)

set(RZ_PCH_HEADERS_plain ${RZ_PCH_STANDARD})
set(RZ_PCH_HEADERS_python ${RZ_PCH_PYTHON} ${RZ_PCH_STANDARD})
set(RZ_PCH_HEADERS_test ${RZ_PCH_STANDARD} ${RZ_PCH_TEST})

# rz_precompile_headers(TARGET KIND): compiles TARGET's units (all C++) with the precompiled header of
# KIND (one of the kinds above), built with TARGET if it is the first of its kind.
function(rz_precompile_headers target kind)
  if(NOT DEFINED RZ_PCH_HEADERS_${kind})
    message(FATAL_ERROR "rz_precompile_headers: no kind ${kind}")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  # Clang stamps a precompiled header with its inputs' times unless told not to, and ccache then
  # cannot cache the units that use it.
  target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  get_property(owner GLOBAL PROPERTY RZ_PCH_OWNER_${kind})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    set_property(GLOBAL PROPERTY RZ_PCH_OWNER_${kind} ${target})
    target_precompile_headers(${target} PRIVATE ${RZ_PCH_HEADERS_${kind}})
  endif()
endfunction()
