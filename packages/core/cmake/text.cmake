# Unicode case mapping and properties for the text helpers.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(zl_core PUBLIC PkgConfig::ICU_UC)
