# Tests that come with the large-file core: the mapped jobs' failures (an
# input truncated while mapped, a full disk).
add_cipher_test(job_mapping_tests test_job_mapping.cpp)

# The writer that takes large outputs past the page cache, on the build's own disk.
add_cipher_test(direct_output_tests test_direct_output.cpp)
target_compile_definitions(direct_output_tests PRIVATE DIRECT_OUTPUT_TEST_DIR="${CMAKE_CURRENT_BINARY_DIR}")
