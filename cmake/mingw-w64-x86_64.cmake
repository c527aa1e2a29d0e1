# Cross-build for 64-bit Windows with Debian's MinGW-w64 (posix thread model, which Qt 6 needs).
# WINDOWS_DEPS_PREFIX: the folder that scripts/build-windows-deps filled (OpenSSL and qtbase).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

# Try-compiles get the variable too, so the deps prefix reaches them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WINDOWS_DEPS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
if(WINDOWS_DEPS_PREFIX)
    list(APPEND CMAKE_FIND_ROOT_PATH ${WINDOWS_DEPS_PREFIX}/qt ${WINDOWS_DEPS_PREFIX}/openssl)
endif()
# Programs run on the build machine; libraries and headers come only from the Windows roots.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
