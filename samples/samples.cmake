# Compiles the sample registry sources (one per locale) into
# ${CMAKE_BINARY_DIR}/samples/registry with msgreg.

set(KXMR_SAMPLE_LOCALES en zh fr de ja es)
set(KXMR_SAMPLE_REGISTRY ${CMAKE_BINARY_DIR}/samples/registry)
set(_sources)
set(_outputs)
foreach(locale IN LISTS KXMR_SAMPLE_LOCALES)
  list(APPEND _sources ${PROJECT_SOURCE_DIR}/samples/sources/${locale}.json)
  foreach(stem mrmessages mrstringmap mrnumericmap)
    list(APPEND _outputs ${KXMR_SAMPLE_REGISTRY}/${stem}-${locale}.bin)
  endforeach()
endforeach()

set(_runner)
if(CMAKE_CROSSCOMPILING)
  # Run the target's msgreg under the emulator that runs the tests.
  set(_runner ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()

add_custom_command(
  OUTPUT ${_outputs}
  COMMAND ${_runner} $<TARGET_FILE:msgreg> compile -o ${KXMR_SAMPLE_REGISTRY} ${_sources}
  DEPENDS msgreg ${_sources}
  COMMENT "Compiling the sample registry"
  VERBATIM)
add_custom_target(sample_registry ALL DEPENDS ${_outputs})
