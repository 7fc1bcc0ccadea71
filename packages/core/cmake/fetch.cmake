# HTTP(S) with proxies and byte ranges for the agent of every outgoing request.
pkg_check_modules(ZL_CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(zl_core PUBLIC PkgConfig::ZL_CURL)
