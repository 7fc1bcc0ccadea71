# The data-parallel pool of the listing's metadata probe (and of the scans).
find_package(TBB REQUIRED)
target_link_libraries(zl_core PUBLIC TBB::tbb)
