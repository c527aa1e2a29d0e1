# What Explorer's Details tab, Task Manager and Add/Remove Programs show of the program and its
# installer: the product, its makers and the copyright line of packaging/copyright, so that the
# Windows files and the Debian package name the same holder.

set(WINDOWS_PRODUCT "File Encrypter and Decrypter")
set(WINDOWS_COMPANY "File Encrypter developers")
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/copyright WINDOWS_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT WINDOWS_COPYRIGHT)
    message(FATAL_ERROR "packaging/copyright has no \"Copyright ...\" line")
endif()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/packaging/copyright)
# A version resource has four numbers; the project's missing ones are 0.
set(WINDOWS_VERSION_NUMBERS "")
foreach(part MAJOR MINOR PATCH TWEAK)
    set(number "${PROJECT_VERSION_${part}}")
    if(number STREQUAL "")
        set(number 0)
    endif()
    list(APPEND WINDOWS_VERSION_NUMBERS ${number})
endforeach()
list(JOIN WINDOWS_VERSION_NUMBERS "," WINDOWS_VERSION_COMMAS)
list(JOIN WINDOWS_VERSION_NUMBERS "." WINDOWS_VERSION_DOTS)
