# rz_subsystem(NAME [DEPENDS <our libraries...>] [LIBRARIES <outside libraries...>])
# One static library per subsystem folder, made of every .cpp file in that folder and its
# sub-folders. A folder without sources yet becomes an interface library, so that the layering
# (who may include whom) is declared once, here, and holds as the folders fill up.
#
# Each library shows the compiler only its own folder (through an include root of its own that
# holds a link to the folder) and the folders of the libraries it names in DEPENDS, which are
# linked privately: a header of a folder that is not declared does not compile, so the
# declarations stay exact. scripts/check-layering.py checks their order.

# rz_include_root(TARGET SCOPE FOLDER): lets TARGET include "FOLDER/...".
function(rz_include_root target scope folder)
  set(root ${PROJECT_BINARY_DIR}/include-roots/${folder})
  if(NOT EXISTS ${root}/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# A library that links the interpreter, or links a library that does, is one of the Python faces;
# the others are plain C++ and the same whatever the interpreter: a build of the Python faces for
# another interpreter (RZ_PLAIN_LIBRARIES_FROM, the interpreter matrix) links a finished build's
# instead of compiling its own.
function(rz_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;LIBRARIES" ${ARGN})
  get_property(python_faces GLOBAL PROPERTY RZ_PYTHON_LIBRARIES)
  set(python_face OFF)
  foreach(library ${ARG_DEPENDS} ${ARG_LIBRARIES})
    if(library MATCHES "^Python3::" OR library IN_LIST python_faces)
      set(python_face ON)
    endif()
  endforeach()
  if(python_face)
    set_property(GLOBAL APPEND PROPERTY RZ_PYTHON_LIBRARIES ${name})
  else()
    set_property(GLOBAL APPEND PROPERTY RZ_PLAIN_LIBRARIES ${name})
    if(TARGET ${name})
      return()  # imported from RZ_PLAIN_LIBRARIES_FROM
    endif()
  endif()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    rz_include_root(${name} PUBLIC ${folder})
    target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} PUBLIC ${ARG_LIBRARIES})
    if(python_face)
      rz_precompile_headers(${name} python)
    else()
      rz_precompile_headers(${name} plain)
    endif()
  else()
    add_library(${name} INTERFACE)
    rz_include_root(${name} INTERFACE ${folder})
    target_link_libraries(${name} INTERFACE ${ARG_DEPENDS} ${ARG_LIBRARIES})
  endif()
endfunction()
