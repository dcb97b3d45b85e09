# Debian packages of the three install components, built with
# "cpack -G DEB" in a build directory configured with -DCMAKE_INSTALL_PREFIX=/usr:
#
#   libkxmsgreg9     the library (its soname) and the platform libraries it runs on
#   libkxmsgreg-dev  headers, the unversioned links, pkg-config and CMake files
#   kxmsgreg-tools   msgreg, msgregcached and its systemd unit, manual pages,
#                    bash completion, the sample registry
#
# The test tools_deb_packages builds, lists, extracts and checks them.

set(CPACK_PACKAGE_NAME kxmsgreg)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the libkxmsgreg developers")
set(CPACK_PACKAGE_CONTACT "libkxmsgreg developers <maintainers@kxmsgreg.example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The packages' own libraries, for the dependencies of the programs on them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/src ${PROJECT_BINARY_DIR}/platform)

set(_kxmr_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libkxmsgreg${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# The loader's cache is refreshed by dpkg's trigger, not by scripts.
file(WRITE ${PROJECT_BINARY_DIR}/deb/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/triggers)
set(CPACK_COMPONENT_LIB_DESCRIPTION
  "message registry library for management controllers\nLooks up localized messages, their content records and the category,\nseverity and LED mappings in compiled registry files or in the shared\nregistry cache. Includes the two small platform libraries it runs on.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkxmsgreg-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libkxmsgreg${PROJECT_VERSION_MAJOR} (= ${_kxmr_deb_version})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "message registry library for management controllers - development files\nThe C header, the unversioned library links, the pkg-config file and the\nCMake package (find_package(kxmsgreg) gives kxmsgreg::kxmsgreg).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kxmsgreg-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libkxmsgreg${PROJECT_VERSION_MAJOR} (= ${_kxmr_deb_version})")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "message registry tools and cache service for management controllers\nmsgreg compiles registry sources into registry files, checks and dumps\nthem and queries the library from the shell; msgregcached keeps the\nregistries in the shared cache. With manual pages, bash completion and a\nsample registry.")

# Every package carries its copyright file and a changelog, where Debian
# looks for them.
set(_kxmr_changelog ${PROJECT_BINARY_DIR}/deb/changelog)
string(TIMESTAMP _kxmr_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(_kxmr_date "Thu, 01 Jan 1970 00:00:00 +0000")
endif()
foreach(_component lib dev tools)
  string(TOUPPER ${_component} _upper)
  set(_package ${CPACK_DEBIAN_${_upper}_PACKAGE_NAME})
  file(WRITE ${PROJECT_BINARY_DIR}/deb/${_package}/changelog.Debian
    "${_package} (${_kxmr_deb_version}) unstable; urgency=medium\n\n"
    "  * Built from the libkxmsgreg sources, version ${PROJECT_VERSION}.\n\n"
    " -- ${CPACK_PACKAGE_CONTACT}  ${_kxmr_date}\n")
  find_program(KXMR_GZIP gzip)
  if(KXMR_GZIP)
    execute_process(COMMAND ${KXMR_GZIP} -9nf ${PROJECT_BINARY_DIR}/deb/${_package}/changelog.Debian)
    install(FILES ${PROJECT_BINARY_DIR}/deb/${_package}/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package} COMPONENT ${_component})
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/deb/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package} COMPONENT ${_component})
endforeach()

include(CPack)
