# First step of `cmake --install`: refuse an install folder or system root
# that the supervisor's unit cannot name, before any file is copied.
include("${CMAKE_CURRENT_LIST_DIR}/unit_paths.cmake")
qx_unit_check()
