# quillmarsh_add_module(<name> <subpackage> SOURCES ... [LIBS ...])
# Builds one extension module into the package tree: quillmarsh/<name> when <subpackage> is
# ".", else quillmarsh/<subpackage>/<name>. Every module carries its own copy of the shared
# internals (static libraries) and links against no other module.
function(quillmarsh_add_module name subpackage)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  pybind11_add_module(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qm_bind_common qm_core_common ${ARG_LIBS})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/src")
  quillmarsh_warnings(${name})
  if(subpackage STREQUAL ".")
    set(out "${QM_PACKAGE_ROOT}/quillmarsh")
  else()
    set(out "${QM_PACKAGE_ROOT}/quillmarsh/${subpackage}")
  endif()
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${out}")
endfunction()
