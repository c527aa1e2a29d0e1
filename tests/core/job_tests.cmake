# Tests of the two file jobs: behaviour on a real folder, a failure injected
# at every file-system step, and SIGKILL at random instants.
add_executable(job_tests test_jobs.cpp test_job_faults.cpp test_job_changes.cpp test_job_checks.cpp)
target_link_libraries(job_tests PRIVATE core GTest::gtest_main)
set_project_warnings(job_tests)
shared_pch(job_tests GTEST)
if(WIN32)
    # What only Windows has: the read-only attribute that refuses a deletion, access lists.
    target_sources(job_tests PRIVATE test_jobs_windows.cpp test_held_files_windows.cpp)
    # The other program of the held-file tests, found beside job_tests.exe.
    add_executable(hold_file hold_file_windows.cpp)
    set_project_warnings(hold_file)
    add_dependencies(job_tests hold_file)

    # The process guard seen from another program; a test program of its own, since the
    # guard holds for the rest of the process.
    add_executable(process_guard_tests test_process_guard_windows.cpp)
    target_link_libraries(process_guard_tests PRIVATE core GTest::gtest_main)
    set_project_warnings(process_guard_tests)
    add_executable(reach_process reach_process_windows.cpp)
    set_project_warnings(reach_process)
    add_library(probe_library MODULE cwd_probe_windows.cpp)
    set_target_properties(probe_library PROPERTIES PREFIX "")
    add_dependencies(process_guard_tests reach_process probe_library)
    gtest_discover_tests(process_guard_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
else()
    # Killed again and again by the crash test while it works on a file (POSIX processes).
    add_executable(job_crash_child job_crash_child.cpp)
    target_link_libraries(job_crash_child PRIVATE core)
    set_project_warnings(job_crash_child)
    target_sources(job_tests PRIVATE test_job_crash.cpp)
    target_compile_definitions(job_tests PRIVATE JOB_CRASH_CHILD="$<TARGET_FILE:job_crash_child>")
    add_dependencies(job_tests job_crash_child)
endif()
gtest_discover_tests(job_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The two stages of the jobs and their ring; also run under ThreadSanitizer.
add_executable(pipeline_tests test_job_pipeline.cpp)
target_link_libraries(pipeline_tests PRIVATE core GTest::gtest_main)
set_project_warnings(pipeline_tests)
shared_pch(pipeline_tests GTEST)
gtest_discover_tests(pipeline_tests TEST_PREFIX pipeline. DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 300)
