# Tests that come with the large-file core: the codec's wide loops, and the
# mapped jobs' failures (an input truncated while mapped, a full disk).
add_cipher_test(base64_wide_tests test_base64_wide.cpp)
target_link_libraries(base64_wide_tests PRIVATE OpenSSL::Crypto)

add_cipher_test(job_mapping_tests test_job_mapping.cpp)
