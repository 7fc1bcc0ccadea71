# zl_test(NAME name LABEL label... SOURCES a.cpp ... LIBS lib ... [TIMEOUT s])
# One GoogleTest program, registered with CTest under its module's label.
function(zl_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABEL;SOURCES;LIBS" ${ARGN})
  if(NOT ZL_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} zl_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_color=no)
  # A guard against a program that hangs, not a measure of speed: the tests of a program that
  # starts many copies of zephlin take several times longer on a busy machine than on a quiet one,
  # and each of them waits for the states it needs with limits of its own.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 1500)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "ZL_TEST_CACHE=${CMAKE_BINARY_DIR}/test-cache;ZL_BIN_DIR=${CMAKE_BINARY_DIR}/bin;LSAN_OPTIONS=suppressions=${ZL_SOURCE_DIR}/tools/testsupport/lsan.supp")
endfunction()

# zl_folder_tests(PREFIX p DIR tests LIBS lib ...)
# Every DIR/<folder>/<module>_test.cpp as the program <p>_<folder>_<module> (<p>_<folder>
# when the module is named after its folder), labelled with its module
# (<folder>_<module>, or <folder>) and its folder, so that `ctest -L nas` runs every
# test of the folder nas. The names of the programs made go to ZL_FOLDER_TESTS.
function(zl_folder_tests)
  cmake_parse_arguments(T "" "PREFIX;DIR" "LIBS" ${ARGN})
  set(made "")
  file(GLOB tests CONFIGURE_DEPENDS ${T_DIR}/*/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(name ${t} NAME_WE)
    get_filename_component(dir ${t} DIRECTORY)
    get_filename_component(folder ${dir} NAME)
    string(REGEX REPLACE "_test$" "" module ${name})
    if(module STREQUAL folder)
      set(id ${folder})
    else()
      set(id ${folder}_${module})
    endif()
    zl_test(NAME ${T_PREFIX}_${id} LABEL ${id} ${folder} SOURCES ${t} LIBS ${T_LIBS})
    if(TARGET ${T_PREFIX}_${id})
      list(APPEND made ${T_PREFIX}_${id})
    endif()
  endforeach()
  set(ZL_FOLDER_TESTS ${made} PARENT_SCOPE)
endfunction()
