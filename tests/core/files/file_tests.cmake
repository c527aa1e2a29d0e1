# Tests of pieces of the file half on their own; the seam as a whole is tested through the jobs.
set(FILE_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR})

# The temporary file's name.
add_core_test(temp_name_tests core_files ${FILE_TESTS_DIR}/test_temp_name.cpp)

# The writer that takes large outputs past the page cache (POSIX), on the build's own disk.
# Linked with the jobs for the file helpers of their tests (job_test_support.h).
if(NOT WIN32)
    add_core_test(direct_output_tests core ${FILE_TESTS_DIR}/test_direct_output.cpp)
    target_compile_definitions(direct_output_tests PRIVATE
                               DIRECT_OUTPUT_TEST_DIR="${CMAKE_CURRENT_BINARY_DIR}")
endif()
