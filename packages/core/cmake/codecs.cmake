# The built-in image decoders and the JPEG encoder.
pkg_check_modules(ZL_CODECS REQUIRED IMPORTED_TARGET libjpeg libpng libwebp libwebpdemux)
target_link_libraries(zl_core PUBLIC PkgConfig::ZL_CODECS)
