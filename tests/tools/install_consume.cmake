# Installs the build tree into a fresh prefix, then builds and runs a small C
# consumer against it twice: through pkg-config and through find_package.
# Run with cmake -P; BUILD_DIR, WORK_DIR, CONSUMER_DIR, C_COMPILER, GENERATOR,
# SANITIZE, LIBDIR (the tree's library directory under the prefix: lib, or
# lib/<triplet> in a package build) and INSTALL_RPATH are given by the test.

function(run)
  cmake_parse_arguments(R "" "OUTPUT;WORKING_DIRECTORY" "COMMAND" ${ARGN})
  execute_process(COMMAND ${R_COMMAND}
    WORKING_DIRECTORY "${R_WORKING_DIRECTORY}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${R_COMMAND}")
    message(FATAL_ERROR "failed (${rc}): ${shown}\n${out}\n${err}")
  endif()
  if(R_OUTPUT)
    set(${R_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

if(NOT LIBDIR)
  set(LIBDIR lib)
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

# The library with its soname links, the headers, the package files, the tools.
foreach(f ${LIBDIR}/libkxmsgreg.so ${LIBDIR}/libkxmsgreg.so.9 ${LIBDIR}/libkxmsgreg.so.9.0.0
          ${LIBDIR}/libkxsupt.so.1 ${LIBDIR}/libsecurecompat.so.1
          include/kxmsgreg.h include/kxsupt.h include/securecompat.h
          ${LIBDIR}/pkgconfig/kxmsgreg.pc ${LIBDIR}/cmake/kxmsgreg/kxmsgregConfig.cmake
          ${LIBDIR}/cmake/kxmsgreg/kxmsgregConfigVersion.cmake
          bin/msgreg share/kxmsgreg/registry/mrmessages-fr.bin)
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(READ_SYMLINK "${prefix}/${LIBDIR}/libkxmsgreg.so" link)
file(READ_SYMLINK "${prefix}/${LIBDIR}/libkxmsgreg.so.9" link9)
if(NOT link STREQUAL "libkxmsgreg.so.9" OR NOT link9 STREQUAL "libkxmsgreg.so.9.0.0")
  message(FATAL_ERROR "soname links: libkxmsgreg.so -> ${link}, libkxmsgreg.so.9 -> ${link9}")
endif()

set(flags)
if(SANITIZE STREQUAL "address")
  set(flags -fsanitize=address,undefined)
endif()
set(ENV{MSGREGFILEPATH} "${prefix}/share/kxmsgreg/registry")
# A tree built for the system's library directory (the packages: prefix
# /usr, no run-time search path) finds nothing of a private prefix by
# itself: the loader is told where.
if(NOT INSTALL_RPATH)
  set(ENV{LD_LIBRARY_PATH} "${prefix}/${LIBDIR}")
endif()
set(expected "La tension d'entrée de 207 V du bloc d'alimentation psu2 est hors plage.\nTemperatur\n1=Critical\n2=Warning\n3=Informational\n")

# 1. pkg-config
set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
run(COMMAND pkg-config --cflags kxmsgreg OUTPUT cflags)
run(COMMAND pkg-config --libs kxmsgreg OUTPUT libs)
separate_arguments(cflags UNIX_COMMAND "${cflags}")
separate_arguments(libs UNIX_COMMAND "${libs}")
run(COMMAND "${C_COMPILER}" ${flags} ${cflags} "${CONSUMER_DIR}/consumer.c" -o "${WORK_DIR}/consumer-pc"
            ${libs} "-Wl,-rpath,${prefix}/${LIBDIR}")
run(COMMAND "${WORK_DIR}/consumer-pc" OUTPUT out)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "pkg-config consumer printed:\n${out}\nexpected:\n${expected}")
endif()

# 2. find_package
string(REPLACE ";" " " flag_text "${flags}")
run(COMMAND ${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${WORK_DIR}/consumer-build" -G "${GENERATOR}"
            "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_COMPILER=${C_COMPILER}"
            "-DCMAKE_C_FLAGS=${flag_text}" "-DCMAKE_EXE_LINKER_FLAGS=${flag_text}")
run(COMMAND ${CMAKE_COMMAND} --build "${WORK_DIR}/consumer-build")
run(COMMAND "${WORK_DIR}/consumer-build/consumer" OUTPUT out)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "find_package consumer printed:\n${out}\nexpected:\n${expected}")
endif()

# 3. The installed msgreg finds the installed library (by itself when the
# tree stores search paths).
unset(ENV{MSGREGFILEPATH})
run(COMMAND "${prefix}/bin/msgreg" --registry "${prefix}/share/kxmsgreg/registry" --locale ja category 5 OUTPUT out)
if(NOT out STREQUAL "ネットワーク\n")
  message(FATAL_ERROR "installed msgreg printed: ${out}")
endif()
message(STATUS "installed into ${prefix}; both consumers and msgreg ran")
