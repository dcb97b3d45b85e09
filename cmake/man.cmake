# Manual pages: every docs/man/NAME.N.scd becomes the roff page NAME.N at
# build time (when scdoc is found), installed compressed under
# share/man/manN. Without scdoc the pages are left out, with a note.

file(GLOB KXMR_MAN_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.scd)
find_program(KXMR_SCDOC scdoc)
find_program(KXMR_GZIP gzip)
if(NOT KXMR_MAN_SOURCES)
  return()
endif()
if(NOT KXMR_SCDOC OR NOT KXMR_GZIP)
  message(STATUS "Manual pages: scdoc or gzip not found; the pages are not built")
  return()
endif()

set(KXMR_MAN_OUTPUTS "")
foreach(_src ${KXMR_MAN_SOURCES})
  get_filename_component(_page ${_src} NAME_WLE)          # msgreg.1
  string(REGEX MATCH "[0-9]$" _section "${_page}")
  if(NOT _section)
    message(FATAL_ERROR "${_src}: the name must end in the manual section (NAME.N.scd)")
  endif()
  set(_roff ${PROJECT_BINARY_DIR}/man/${_page})
  # A build without libgettextpo has msgreg's page without the po command.
  if(_page STREQUAL "msgreg.1" AND KXMR_MSGREG_PAGE)
    set(_src ${KXMR_MSGREG_PAGE})
  endif()
  add_custom_command(OUTPUT ${_roff} ${_roff}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "\"$1\" < \"$2\" > \"$3\" && \"$4\" -9nc \"$3\" > \"$3.gz\"" sh
      ${KXMR_SCDOC} ${_src} ${_roff} ${KXMR_GZIP}
    DEPENDS ${_src}
    COMMENT "Manual page ${_page}"
    VERBATIM)
  list(APPEND KXMR_MAN_OUTPUTS ${_roff} ${_roff}.gz)
  # The service's page goes with the service, the others with the tools.
  set(_component tools)
  if(_page MATCHES "^msgregcached\\.")
    set(_component service)
  endif()
  install(FILES ${_roff}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section} COMPONENT ${_component})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${KXMR_MAN_OUTPUTS})
