# The README and the operations guide as the package installs them: side by
# side in /usr/share/doc/tarvelin with the API document and the schema. A
# link to one of those points at the installed copy; a link to a repository
# file the package does not ship keeps its text and loses the link. Links
# with a scheme and links within the page stay as written. Included by
# packaging.cmake, which sets _gen.

set(_shipped_docs README.md operations.md openapi.yaml schema.sql)

# _installed_doc(IN OUT): rewrites the relative links of IN into OUT.
function(_installed_doc in out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${in})
  file(READ ${in} text)
  set(done "")
  while(text MATCHES "\\[([^]]*)\\]\\(([^)#]*)(#[^)]*)?\\)")
    set(link "${CMAKE_MATCH_0}")
    set(label "${CMAKE_MATCH_1}")
    set(path "${CMAKE_MATCH_2}")
    set(anchor "${CMAKE_MATCH_3}")
    string(FIND "${text}" "${link}" at)
    string(SUBSTRING "${text}" 0 ${at} before)
    string(LENGTH "${link}" length)
    math(EXPR rest "${at} + ${length}")
    string(SUBSTRING "${text}" ${rest} -1 text)
    get_filename_component(name "${path}" NAME)
    if(path STREQUAL "" OR path MATCHES ":")
      set(replacement "${link}")
    elseif(name IN_LIST _shipped_docs)
      set(replacement "[${label}](${name}${anchor})")
    else()
      set(replacement "${label}")
    endif()
    string(APPEND done "${before}${replacement}")
  endwhile()
  file(WRITE ${out} "${done}${text}")
endfunction()

_installed_doc(${PROJECT_SOURCE_DIR}/README.md ${_gen}/README.md)
_installed_doc(${PROJECT_SOURCE_DIR}/docs/operations.md ${_gen}/operations.md)
