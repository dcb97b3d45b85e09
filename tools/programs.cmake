# The registry tools: the source compiler library and the msgreg command.
# Ordinary C++ programs (exceptions, the standard library, nlohmann-json).

find_package(nlohmann_json 3.2 REQUIRED)

# Durable file writes (temporary name, fsync, rename, fsync of the
# directory), for every tool that writes a file.
add_library(kxdurable STATIC ${CMAKE_CURRENT_SOURCE_DIR}/common/durable_file.cpp)
target_include_directories(kxdurable PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/common)

# JSON input for every tool: reading a file, parsing it with a refusal of
# keys given twice and the line of every object and key, and the one form
# of a refusal ("PATH:LINE: PLACE: WHY").
add_library(kxjsonread STATIC ${CMAKE_CURRENT_SOURCE_DIR}/common/json_read.cpp)
target_include_directories(kxjsonread PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/common)
target_link_libraries(kxjsonread PUBLIC nlohmann_json::nlohmann_json)

# The whole check of a registry file (msgreg validate and dump, msgregcached
# reload and the files it serves, the compiler's check of its own output):
# the format's one reader and nothing of the compiler or the library.
add_library(kxregcheck STATIC ${CMAKE_CURRENT_SOURCE_DIR}/common/registry_check.cpp)
target_include_directories(kxregcheck PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/common)
target_link_libraries(kxregcheck PUBLIC kxbytes)

# Registry sources (JSON) to registry file images, and back.
add_library(kxregcompiler STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/compiler/source.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/compiler/compiler.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/compiler/decode.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/compiler/redfish.cpp)
target_include_directories(kxregcompiler PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/compiler)
# The MessageId rule comes from the installed header-only kxmsgreg_redfish.h.
target_include_directories(kxregcompiler PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(kxregcompiler PUBLIC kxregwriter kxregcheck kxdurable kxjsonread nlohmann_json::nlohmann_json)


# Everything of msgreg but main.cpp, which alone knows whether the build
# has the po command: the objects serve msgreg and, in a test tree, the
# msgreg_nopo variant.
add_library(msgreg_parts OBJECT
  ${CMAKE_CURRENT_SOURCE_DIR}/msgreg/cli.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/msgreg/cmd_files.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/msgreg/cmd_query.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/msgreg/cmd_redfish.cpp)
target_link_libraries(msgreg_parts PUBLIC kxregcheck kxregcompiler kxmsgreg kxbytes kxversion)
target_include_directories(msgreg_parts PRIVATE ${PROJECT_SOURCE_DIR}/include)
add_executable(msgreg ${CMAKE_CURRENT_SOURCE_DIR}/msgreg/main.cpp)
target_link_libraries(msgreg PRIVATE msgreg_parts)
# Installed next to the library: find it relative to the program.
if(KXMR_INSTALL_RPATH)
  set_target_properties(msgreg PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()

# PO files for translators, through libgettextpo. Optional: without it (as
# in cross builds that lack it) msgreg has no "po" command and its tests
# skip.
option(KXMR_WITH_PO "Build msgreg po (needs libgettextpo)" ON)
set(KXMR_HAVE_PO OFF)
if(KXMR_WITH_PO)
  find_path(KXMR_GETTEXTPO_INCLUDE_DIR gettext-po.h)
  find_library(KXMR_GETTEXTPO_LIBRARY gettextpo)
  if(KXMR_GETTEXTPO_INCLUDE_DIR AND KXMR_GETTEXTPO_LIBRARY)
    set(KXMR_HAVE_PO ON)
  else()
    message(STATUS "libgettextpo not found: msgreg is built without its po command")
  endif()
endif()
if(KXMR_HAVE_PO)
  add_library(kxregpo STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/compiler/po_catalog.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/compiler/po_file.cpp)
  target_include_directories(kxregpo PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/compiler)
  target_include_directories(kxregpo SYSTEM PRIVATE ${KXMR_GETTEXTPO_INCLUDE_DIR})
  target_link_libraries(kxregpo PUBLIC kxregcompiler ${KXMR_GETTEXTPO_LIBRARY})
  target_sources(msgreg PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/msgreg/cmd_po.cpp)
  target_compile_definitions(msgreg PRIVATE KXMR_HAVE_PO=1)
  target_link_libraries(msgreg PRIVATE kxregpo)
endif()

# A build without the po command says so in its help (main.cpp), its
# manual page and its completion. The page and the completion without po
# are made from the same files in every tree (nopo/), for the tests; a
# build without libgettextpo installs them.
set(_kx_nopo ${PROJECT_BINARY_DIR}/nopo)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/docs/man/msgreg.1.scd ${CMAKE_CURRENT_SOURCE_DIR}/msgreg/msgreg.bash)
file(READ ${PROJECT_SOURCE_DIR}/docs/man/msgreg.1.scd _kx_page)
# The blocks between "; po: begin" and "; po: end" lines: the synopsis
# lines go, the commands' entry says what the build lacks.
set(_kx_instead_1 "")
set(_kx_instead_2 "*po*\n\tNot in this build: this *msgreg* is built without libgettextpo, so it\n\thas no *po* command (*msgreg po* says so, with exit status 2). The PO\n\tfiles for translators need a build with libgettextpo.\n")
foreach(_kx_block 1 2)
  string(FIND "${_kx_page}" "; po: begin" _kx_begin)
  string(FIND "${_kx_page}" "; po: end\n" _kx_end)
  if(_kx_begin LESS 0 OR _kx_end LESS _kx_begin)
    message(FATAL_ERROR "docs/man/msgreg.1.scd: block ${_kx_block} of \"; po: begin\" and \"; po: end\" lines is missing")
  endif()
  string(SUBSTRING "${_kx_page}" 0 ${_kx_begin} _kx_before)
  math(EXPR _kx_after "${_kx_end} + 10")
  string(SUBSTRING "${_kx_page}" ${_kx_after} -1 _kx_rest)
  set(_kx_page "${_kx_before}${_kx_instead_${_kx_block}}${_kx_rest}")
endforeach()
file(WRITE ${_kx_nopo}/msgreg.1.scd "${_kx_page}")
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/msgreg/msgreg.bash _kx_completion)
string(REPLACE " po help\"" " help\"" _kx_nopo_completion "${_kx_completion}")
if(_kx_nopo_completion STREQUAL _kx_completion)
  message(FATAL_ERROR "tools/msgreg/msgreg.bash: the command list no longer ends in \" po help\"")
endif()
string(REPLACE "_msgreg() {"
  "# This msgreg is built without libgettextpo: it has no po command.\n_msgreg() {"
  _kx_nopo_completion "${_kx_nopo_completion}")
file(WRITE ${_kx_nopo}/msgreg.bash "${_kx_nopo_completion}")
# What install.cmake and man.cmake take.
if(KXMR_HAVE_PO)
  set(KXMR_MSGREG_COMPLETION ${CMAKE_CURRENT_SOURCE_DIR}/msgreg/msgreg.bash CACHE INTERNAL "")
  set(KXMR_MSGREG_PAGE "" CACHE INTERNAL "")
else()
  set(KXMR_MSGREG_COMPLETION ${_kx_nopo}/msgreg.bash CACHE INTERNAL "")
  set(KXMR_MSGREG_PAGE ${_kx_nopo}/msgreg.1.scd CACHE INTERNAL "")
endif()
# The msgreg of a build without libgettextpo, for the tests of what it says.
if(KXMR_BUILD_TESTS)
  add_executable(msgreg_nopo ${CMAKE_CURRENT_SOURCE_DIR}/msgreg/main.cpp)
  target_link_libraries(msgreg_nopo PRIVATE msgreg_parts)
endif()

# The bundled sample registry, compiled at build time.
include(${PROJECT_SOURCE_DIR}/samples/samples.cmake)
