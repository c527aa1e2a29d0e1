# Tests that come with the large-file core: the mapped jobs' failures (an
# input truncated while mapped, a full disk).
add_core_test(job_mapping_tests core test_job_mapping.cpp)
