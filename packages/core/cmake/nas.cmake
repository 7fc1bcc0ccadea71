# The NAS client speaks SMB 2/3 through libsmbclient.
pkg_check_modules(SMBCLIENT REQUIRED IMPORTED_TARGET smbclient)
target_link_libraries(zl_core PUBLIC PkgConfig::SMBCLIENT)
