# The small model files a build compiles in: the project's copies in packages/core/data/models, or the
# files of the same names in ZL_MODEL_FILES_DIR, which win. Each must have the catalogue's size, and its
# digest where the catalogue carries one, so a stand-in is refused.
set(ZL_MODEL_MANIFEST ${ZL_SOURCE_DIR}/packages/core/data/models.manifest.json)
set(ZL_MODEL_DATA_DIR ${ZL_SOURCE_DIR}/packages/core/data/models)

# Sets `out` to the checked file to compile in under `name`, or to nothing when there is none.
function(zl_model_file name out)
  if(ZL_MODEL_FILES_DIR AND EXISTS ${ZL_MODEL_FILES_DIR}/${name})
    set(f ${ZL_MODEL_FILES_DIR}/${name})
  elseif(EXISTS ${ZL_MODEL_DATA_DIR}/${name})
    set(f ${ZL_MODEL_DATA_DIR}/${name})
  else()
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f} ${ZL_MODEL_MANIFEST})
  file(READ ${ZL_MODEL_MANIFEST} manifest)
  file(SIZE ${f} size)
  string(JSON want_size GET "${manifest}" files ${name} size)
  if(NOT size EQUAL want_size)
    message(FATAL_ERROR "${f} is ${size} bytes, the catalogue says ${want_size}")
  endif()
  string(JSON want_sha ERROR_VARIABLE no_sha GET "${manifest}" files ${name} sha256)
  if(NOT no_sha)
    file(SHA256 ${f} sha)
    string(TOLOWER "${want_sha}" want_sha)
    if(NOT sha STREQUAL want_sha)
      message(FATAL_ERROR "${f} does not match the catalogue's SHA-256")
    endif()
  endif()
  set(${out} ${f} PARENT_SCOPE)
endfunction()

# Appends to the variable `code` the C++ that puts the bytes of `file` into read-only data between the
# symbols <symbol>_begin and <symbol>_end, declared as const char arrays.
function(zl_incbin code symbol file)
  string(REPLACE "\\" "\\\\\\\\" esc "${file}")
  string(REPLACE "\"" "\\\\\\\"" esc "${esc}")
  string(CONCAT text "${${code}}__asm__(\".section .rodata.${symbol},\\\"a\\\"\\n.balign 16\\n\"\n"
    "        \"${symbol}_begin:\\n.incbin \\\"${esc}\\\"\\n${symbol}_end:\\n.previous\\n\");\n"
    "extern \"C\" const char ${symbol}_begin[] __asm__(\"${symbol}_begin\");\n"
    "extern \"C\" const char ${symbol}_end[] __asm__(\"${symbol}_end\");\n")
  set(${code} "${text}" PARENT_SCOPE)
endfunction()
