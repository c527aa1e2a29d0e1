# Tests of the bytes every other part keeps its secrets and the file's pieces in.
set(BASE_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR})

add_core_test(secret_tests core_base ${BASE_TESTS_DIR}/test_secret.cpp)
