# The web UI's build compiled into the program: `npm run build` in apps/desktop/ui whenever
# one of its sources changes, then its files as a brotli-compressed C++ table (page_files.h).
# Its build tools are the page's packages, which scripts/bootstrap installs.
set(ZL_UI_DIR ${ZL_SOURCE_DIR}/apps/desktop/ui)
find_program(ZL_NODE node)
find_program(ZL_NPM npm)

function(zl_page_files_target target)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/page_files_data.cpp)
  if(ZL_NODE AND ZL_NPM AND EXISTS ${ZL_UI_DIR}/package.json)
    include(${ZL_SOURCE_DIR}/cmake/PagePackages.cmake)
    file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS
      ${ZL_UI_DIR}/src/*.ts ${ZL_UI_DIR}/src/*.tsx ${ZL_UI_DIR}/src/*.css ${ZL_UI_DIR}/src/*.png
      ${ZL_UI_DIR}/src/*.svg ${ZL_UI_DIR}/public/*)
    list(FILTER ui_sources EXCLUDE REGEX "\\.test\\.tsx?$")
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DZL_UI_DIR=${ZL_UI_DIR} -P ${ZL_SOURCE_DIR}/cmake/PagePackages.cmake
      COMMAND ${ZL_NPM} run --silent build -- --outDir ${CMAKE_CURRENT_BINARY_DIR}/page-dist --emptyOutDir --logLevel warn
      COMMAND ${ZL_NODE} ${ZL_UI_DIR}/scripts/embed.mjs ${CMAKE_CURRENT_BINARY_DIR}/page-dist ${out}
      WORKING_DIRECTORY ${ZL_UI_DIR}
      DEPENDS ${ui_sources} ${ZL_UI_DIR}/index.html ${ZL_UI_DIR}/vite.config.ts ${ZL_UI_DIR}/package-lock.json
              ${ZL_UI_DIR}/scripts/embed.mjs ${ZL_SOURCE_DIR}/apps/desktop/config/app-config.json
      COMMENT "Building the web page"
      VERBATIM)
  else()
    message(WARNING "node and npm not found: zephlin is built without its web page")
    file(WRITE ${out} "#include \"page_files.h\"\nnamespace page {\nstd::span<const File> files() { return {}; }\n}\n")
  endif()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ZL_BROTLI REQUIRED IMPORTED_TARGET libbrotlidec)
  add_library(${target} STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/page_files.cpp ${out})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE PkgConfig::ZL_BROTLI)
endfunction()
