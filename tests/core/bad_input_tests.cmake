# Bad input beyond the job tests: a huge junk companion, an unwritable folder,
# a full disk (a tmpfs, mounted where allowed) and the real /dev/zero.
add_executable(bad_input_tests test_bad_input.cpp)
target_link_libraries(bad_input_tests PRIVATE core GTest::gtest_main)
set_project_warnings(bad_input_tests)
shared_pch(bad_input_tests GTEST)
gtest_discover_tests(bad_input_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
