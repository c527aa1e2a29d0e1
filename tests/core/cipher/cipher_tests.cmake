# Tests of key derivation, base64 and the Fernet cipher, including
# interoperability with Python's `cryptography` Fernet (both checks' scripts sit beside this file).
set(CIPHER_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR})

# The derive_key known answers come from hashlib, generated at build time.
set(CIPHER_KEY_VECTORS ${CMAKE_CURRENT_BINARY_DIR}/key_vectors.inc)
add_custom_command(
    OUTPUT ${CIPHER_KEY_VECTORS}
    COMMAND ${REFERENCE_PYTHON} ${CIPHER_TESTS_DIR}/key_vectors.py ${CIPHER_KEY_VECTORS}
    DEPENDS ${CIPHER_TESTS_DIR}/key_vectors.py
            ${PROJECT_SOURCE_DIR}/tests/support/reference_fernet.py
    COMMENT "Computing derive_key reference values with hashlib"
    VERBATIM)

add_core_test(key_tests core_cipher ${CIPHER_TESTS_DIR}/test_key.cpp ${CIPHER_KEY_VECTORS})
target_include_directories(key_tests PRIVATE ${CMAKE_CURRENT_BINARY_DIR})

add_core_test(base64_tests core_cipher ${CIPHER_TESTS_DIR}/test_base64.cpp)

# The codec's wide loops and their run-time CPU dispatch.
add_core_test(base64_wide_tests core_cipher ${CIPHER_TESTS_DIR}/test_base64_wide.cpp)
target_link_libraries(base64_wide_tests PRIVATE OpenSSL::Crypto)

add_core_test(fernet_tests core_cipher ${CIPHER_TESTS_DIR}/test_fernet.cpp)
target_link_libraries(fernet_tests PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(fernet_tests PRIVATE CORE_TEST_DATA_DIR="${CORE_TEST_DATA_DIR}")

add_executable(fernet_cli ${CIPHER_TESTS_DIR}/fernet_cli.cpp)
target_link_libraries(fernet_cli PRIVATE core_cipher)
if(WIN32)
    target_link_libraries(fernet_cli PRIVATE shell32)
endif()
set_project_warnings(fernet_cli)
# A cross-built fernet_cli runs through the emulator (Wine); Python stays on the build machine.
add_test(NAME fernet_interop_with_python_cryptography
         COMMAND ${REFERENCE_PYTHON} ${CIPHER_TESTS_DIR}/fernet_interop.py
                 ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:fernet_cli>)
