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


add_executable(msgreg
  ${CMAKE_CURRENT_SOURCE_DIR}/msgreg/main.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/msgreg/cli.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/msgreg/cmd_files.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/msgreg/cmd_query.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/msgreg/cmd_redfish.cpp)
target_link_libraries(msgreg PRIVATE kxregcheck kxregcompiler kxmsgreg kxbytes kxversion)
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

# The bundled sample registry, compiled at build time.
include(${PROJECT_SOURCE_DIR}/samples/samples.cmake)
