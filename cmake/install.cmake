# Installation as a C library is installed on Linux: the library with its
# soname links, the platform stand-ins it runs on, the public headers, a
# pkg-config file, a CMake package (find_package(kxmsgreg) gives the imported
# target kxmsgreg::kxmsgreg), and, when the tools are built, msgreg, its
# completion and manual page, and the sample registry.

include(CMakePackageConfigHelpers)

set(KXMR_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kxmsgreg)

# Install components, one per package: "lib" (the shared libraries with their
# sonames), "dev" (headers, the unversioned links, pkg-config and CMake
# files) and "tools" (everything else: the programs, the service, manual
# pages, completion, the sample registry).

# The library finds the platform libraries installed beside it, wherever the
# prefix is. In the system's own library directory (prefix /usr) the loader
# finds them anyway, and a search path there is only a risk.
if(KXMR_INSTALL_RPATH)
  set_target_properties(kxmsgreg PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

install(TARGETS kxmsgreg kxsupt securecompat
  EXPORT kxmsgregTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT kxmsgregTargets
  NAMESPACE kxmsgreg::
  FILE kxmsgregTargets.cmake
  DESTINATION ${KXMR_INSTALL_CMAKEDIR}
  COMPONENT dev)

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/kxmsgregConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/kxmsgregConfig.cmake
  INSTALL_DESTINATION ${KXMR_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/cmake/kxmsgregConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/cmake/kxmsgregConfig.cmake
  ${PROJECT_BINARY_DIR}/cmake/kxmsgregConfigVersion.cmake
  DESTINATION ${KXMR_INSTALL_CMAKEDIR}
  COMPONENT dev)

# pkg-config: the prefix is found from the .pc file's own place, so that the
# installed tree can be moved.
set(KXMR_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${KXMR_PC_DIR}")
  set(KXMR_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _kxmr_up "/_root/${KXMR_PC_DIR}" "/_root")
  string(REGEX REPLACE "/$" "" _kxmr_up "${_kxmr_up}")
  set(KXMR_PC_PREFIX "\${pcfiledir}/${_kxmr_up}")
endif()
foreach(_kxmr_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_kxmr_dir}}")
    set(KXMR_PC_${_kxmr_dir} "${CMAKE_INSTALL_${_kxmr_dir}}")
  else()
    set(KXMR_PC_${_kxmr_dir} "\${prefix}/${CMAKE_INSTALL_${_kxmr_dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kxmsgreg.pc.in ${PROJECT_BINARY_DIR}/cmake/kxmsgreg.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cmake/kxmsgreg.pc DESTINATION ${KXMR_PC_DIR} COMPONENT dev)

if(TARGET msgreg)
  install(TARGETS msgreg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES ${KXMR_MSGREG_COMPLETION}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME msgreg COMPONENT tools)
endif()
if(TARGET sample_registry)
  # Data only: not in the library's search path unless MSGREGFILEPATH names it.
  install(DIRECTORY ${CMAKE_BINARY_DIR}/samples/registry/
    DESTINATION ${CMAKE_INSTALL_DATADIR}/kxmsgreg/registry COMPONENT tools)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/samples/sources/
    DESTINATION ${CMAKE_INSTALL_DATADIR}/kxmsgreg/sources COMPONENT tools)
endif()
