# Install layout and the Debian package: the program, its two pictures, the
# desktop entry and icons, a manual page and the package docs.
include(GNUInstallDirs)

# The program finds its pictures in ../share/file-encrypter beside bin/, when
# the working folder has none of its own; a desktop starts it in the user's home.
install(TARGETS app RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/assets/icon.ico ${PROJECT_SOURCE_DIR}/assets/key.gif
    DESTINATION ${CMAKE_INSTALL_DATADIR}/file-encrypter)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/file-encrypter.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 32 48)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/icons/file-encrypter-${size}.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
        RENAME file-encrypter.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/icons/file-encrypter.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Debian keeps manual pages and changelogs gzip-compressed, without a time
# stamp so that rebuilding gives the same bytes.
set(_compressed)
foreach(name file-encrypter.1 changelog)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/${name}.gz
        COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/${name} > ${PROJECT_BINARY_DIR}/packaging/${name}.gz
        DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${name}
        VERBATIM)
    list(APPEND _compressed ${PROJECT_BINARY_DIR}/packaging/${name}.gz)
endforeach()
add_custom_target(packaging_docs ALL DEPENDS ${_compressed})
install(FILES ${PROJECT_BINARY_DIR}/packaging/file-encrypter.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The package's name, not the CMake project's, as Debian expects.
set(_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/file-encrypter)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
    DESTINATION ${_docdir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME file-encrypter)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "File Encrypter developers <maintainers@file-encrypter.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "protect single files with a password")
set(CPACK_PACKAGE_DESCRIPTION
    "File Encrypter and Decrypter is a small desktop program that encrypts one\n"
    "file at a time with a password, and decrypts it again with that password.\n"
    "The encrypted companion, the file's name plus .enc, is one Fernet token,\n"
    "which any Fernet library can read. The original is deleted only once the\n"
    "companion is safely on disk.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The buttons ask for Arial; Liberation Sans has the same metrics.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fonts-liberation)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
