# The Windows installer, file-encrypter-<version>-setup.exe, made with NSIS: the program, every
# DLL it loads (Qt, its platform and image plugins, libcrypto, the MinGW run-time) and its
# two pictures, all in one folder, since Windows finds DLLs and the program its pictures there.
find_program(MAKENSIS makensis REQUIRED)
include(MingwRuntime)
include(WindowsVersionInfo)

set(WINDOWS_INSTALLER ${CMAKE_BINARY_DIR}/file-encrypter-${PROJECT_VERSION}-setup.exe)
cmake_path(SET _plugins NORMALIZE ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS})
get_filename_component(_openssl_root ${OPENSSL_INCLUDE_DIR} DIRECTORY)

# "source|place in the install folder", one a line.
set(_payload
    "$<TARGET_FILE:app>|file-encrypter.exe"
    "${PROJECT_SOURCE_DIR}/assets/icon.ico|icon.ico"
    "${PROJECT_SOURCE_DIR}/assets/key.gif|key.gif"
    "$<TARGET_FILE:Qt6::Core>|Qt6Core.dll"
    "$<TARGET_FILE:Qt6::Gui>|Qt6Gui.dll"
    "$<TARGET_FILE:Qt6::Widgets>|Qt6Widgets.dll"
    "${_plugins}/platforms/qwindows.dll|platforms/qwindows.dll"
    "${_plugins}/imageformats/qgif.dll|imageformats/qgif.dll"
    "${_plugins}/imageformats/qico.dll|imageformats/qico.dll"
    "${_openssl_root}/bin/libcrypto-3-x64.dll|libcrypto-3-x64.dll")
# libssp-0 holds the stack-protector and FORTIFY checks of the hardened build.
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll libssp-0.dll)
    mingw_runtime_dll(${dll} _found)
    list(APPEND _payload "${_found}|${dll}")
endforeach()
list(JOIN _payload "\n" _payload_text)
set(_manifest ${CMAKE_BINARY_DIR}/installer/payload.txt)
file(GENERATE OUTPUT ${_manifest} CONTENT "${_payload_text}\n")

set(_sources ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi ${PROJECT_SOURCE_DIR}/packaging/copyright
    ${PROJECT_SOURCE_DIR}/cmake/make-windows-installer.cmake)
foreach(entry IN LISTS _payload)
    string(REGEX REPLACE "\\|.*" "" source "${entry}")
    list(APPEND _sources "${source}")
endforeach()
add_custom_command(OUTPUT ${WINDOWS_INSTALLER}
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${_manifest} -DWORK=${CMAKE_BINARY_DIR}/installer
            -DSTRIP=${CMAKE_STRIP} -DMAKENSIS=${MAKENSIS} -DVERSION=${PROJECT_VERSION}
            -DVERSION_NUMBERS=${WINDOWS_VERSION_DOTS} -DPRODUCT=${WINDOWS_PRODUCT}
            -DCOMPANY=${WINDOWS_COMPANY} -DCOPYRIGHT=${WINDOWS_COPYRIGHT}
            -DNSI=${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi
            -DICON=${PROJECT_SOURCE_DIR}/assets/icon.ico -DOUTPUT=${WINDOWS_INSTALLER}
            -P ${PROJECT_SOURCE_DIR}/cmake/make-windows-installer.cmake
    DEPENDS ${_sources} ${_manifest}
    COMMENT "Making the Windows installer ${WINDOWS_INSTALLER}"
    VERBATIM)
add_custom_target(windows_installer ALL DEPENDS ${WINDOWS_INSTALLER})
