# Test programs of a Windows cross-build run under Wine through a generated wrapper, which finds
# the DLLs of OpenSSL, Qt and the MinGW run-time in place (nothing is copied next to the tests).
find_program(WINE_PROGRAM wine REQUIRED)

include(MingwRuntime)
mingw_runtime_dll(libstdc++-6.dll stdcxx_dll)
mingw_runtime_dll(libwinpthread-1.dll pthread_dll)
get_filename_component(stdcxx_folder ${stdcxx_dll} DIRECTORY)
get_filename_component(pthread_folder ${pthread_dll} DIRECTORY)
get_filename_component(openssl_root ${OPENSSL_INCLUDE_DIR} DIRECTORY)
set(dll_folders ${openssl_root}/bin ${stdcxx_folder} ${pthread_folder})
find_package(Qt6 QUIET COMPONENTS Core)
if(Qt6Core_FOUND)
    list(APPEND dll_folders ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS})
endif()
list(TRANSFORM dll_folders PREPEND "Z:")
list(JOIN dll_folders ";" WINE_DLL_PATH)

set(WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE @ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
