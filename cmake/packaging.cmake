# What each Debian package carries besides the install components' files:
# its copyright file and a changelog, where Debian looks for them. The
# packages themselves are made by scripts/package.sh ARCH from the install
# components of a tree configured for /usr:
#
#   lib      -> libkxmsgreg9     the library (its soname) and the platform libraries
#   dev      -> libkxmsgreg-dev  headers, the unversioned links, pkg-config and CMake files
#   service  -> msgregcached     the cache service, its unit, sysusers.d and
#                                tmpfiles.d entries, its manual page
#   tools    -> kxmsgreg-tools   msgreg (with the compiler and the PO files),
#                                completion, manual page, the sample registry

set(KXMR_DEB_RELEASE 1 CACHE STRING "Debian revision of the packages")
set(KXMR_DEB_MAINTAINER "libkxmsgreg developers <maintainers@kxmsgreg.example.org>")
set(_kxmr_deb_version "${PROJECT_VERSION}-${KXMR_DEB_RELEASE}")
set(KXMR_DEB_PACKAGE_lib libkxmsgreg${PROJECT_VERSION_MAJOR})
set(KXMR_DEB_PACKAGE_dev libkxmsgreg-dev)
set(KXMR_DEB_PACKAGE_service msgregcached)
set(KXMR_DEB_PACKAGE_tools kxmsgreg-tools)

# The changelog's date is the sources' (SOURCE_DATE_EPOCH) when given, so
# that the same sources give the same files on every architecture (the
# library packages are Multi-Arch: same).
string(TIMESTAMP _kxmr_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
find_program(KXMR_GZIP gzip)
foreach(_component lib dev service tools)
  set(_package ${KXMR_DEB_PACKAGE_${_component}})
  file(WRITE ${PROJECT_BINARY_DIR}/deb/${_package}/changelog.Debian
    "${_package} (${_kxmr_deb_version}) unstable; urgency=medium\n\n"
    "  * Built from the libkxmsgreg sources, version ${PROJECT_VERSION}.\n\n"
    " -- ${KXMR_DEB_MAINTAINER}  ${_kxmr_date}\n")
  if(KXMR_GZIP)
    execute_process(COMMAND ${KXMR_GZIP} -9nf ${PROJECT_BINARY_DIR}/deb/${_package}/changelog.Debian)
    install(FILES ${PROJECT_BINARY_DIR}/deb/${_package}/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package} COMPONENT ${_component})
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/deb/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package} COMPONENT ${_component})
endforeach()
