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

# Run by root, the wrapper runs Wine as this account instead (scripts/wine-account), which reads
# the sources, the build and the Windows dependencies.
set(WINE_ACCOUNT file-encrypter-wine)
set(wine_read_folders ${openssl_root})
if(Qt6Core_FOUND)
    list(APPEND wine_read_folders ${QT6_INSTALL_PREFIX})
endif()
list(TRANSFORM wine_read_folders REPLACE "(.+)" "'\\1'")
list(JOIN wine_read_folders " " WINE_READ_FOLDERS)
# What every test prefix has (the wrapper's and the test drivers' own): see the file.
set(WINE_SETTINGS ${CMAKE_CURRENT_LIST_DIR}/wine-settings.reg)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE @ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
# Test drivers that start Wine programs themselves run through it as well, as its Unix commands.
set(WINE_RUN_UNIX ${CMAKE_BINARY_DIR}/wine-run --unix)
