# ONNX Runtime as an imported target, from the files scripts/fetch-onnxruntime puts in .deps/.
set(ZL_ORT_ROOT "${CMAKE_SOURCE_DIR}/.deps/onnxruntime" CACHE PATH "ONNX Runtime folder with include/ and lib/")
if(NOT EXISTS "${ZL_ORT_ROOT}/include/onnxruntime_cxx_api.h" OR NOT EXISTS "${ZL_ORT_ROOT}/lib/libonnxruntime.so.1")
  message(FATAL_ERROR "ONNX Runtime not found in ${ZL_ORT_ROOT}: run scripts/bootstrap first")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ZL_ORT_ROOT}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${ZL_ORT_ROOT}/include")
# Installed programs find the library beside them in ../lib.
set(CMAKE_INSTALL_RPATH "$ORIGIN/../lib")
