# xxHash, header-only (XXH_INLINE_ALL), for the digest that checks what the disk gives back.
# Debian's libxxhash-dev has the headers; MinGW-w64 has none. Both builds take copies of Debian's
# headers, made at configure time in a folder of the build tree, so that a cross-build never
# searches the build machine's /usr/include (whose other headers are not for Windows).
find_path(XXHASH_HEADER_DIR xxhash.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
    DOC "Folder of xxhash.h (Debian: libxxhash-dev)")
if(NOT XXHASH_HEADER_DIR)
    message(FATAL_ERROR "xxhash.h not found: install libxxhash-dev")
endif()
set(XXHASH_COPY_DIR ${CMAKE_BINARY_DIR}/xxhash-include)
# xxh3.h only includes xxhash.h; copied too for code that names it.
foreach(header xxhash.h xxh3.h)
    if(EXISTS ${XXHASH_HEADER_DIR}/${header})
        configure_file(${XXHASH_HEADER_DIR}/${header} ${XXHASH_COPY_DIR}/${header} COPYONLY)
    endif()
endforeach()
add_library(xxhash_headers INTERFACE)
target_include_directories(xxhash_headers SYSTEM INTERFACE ${XXHASH_COPY_DIR})
add_library(xxHash::headers ALIAS xxhash_headers)
