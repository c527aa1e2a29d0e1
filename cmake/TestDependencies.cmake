# GoogleTest and nlohmann_json for the tests. A native build takes Debian's packages; a cross-build
# compiles GoogleTest from Debian's source copy and takes the header-only JSON library from the
# build machine (only its own headers, never the rest of /usr/include). A cross-build runs its test
# programs through the wrapper that CMAKE_CROSSCOMPILING_EMULATOR names.
if(NOT CMAKE_CROSSCOMPILING)
    find_package(GTest REQUIRED)
    find_package(nlohmann_json 3 REQUIRED)
    return()
endif()

set(GOOGLETEST_SOURCE /usr/src/googletest/googletest CACHE PATH "GoogleTest sources for a cross-build")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_SHARED_LIBS OFF)
add_subdirectory(${GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
if(NOT TARGET GTest::gtest_main)  # older GoogleTest sources do not name them so
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
endif()

set(HOST_JSON_HEADERS /usr/include/nlohmann CACHE PATH "nlohmann_json headers for a cross-build")
set(json_include ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${json_include})
file(CREATE_LINK ${HOST_JSON_HEADERS} ${json_include}/nlohmann SYMBOLIC)
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${json_include})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
