# What each folder of the core may include, checked before its library is compiled: the
# compiler finds any header through the repository root, so only this check keeps the cipher
# from including the files or the other way round.
#
#   check_core_includes(<target> FOLDER <folder> MAY_INCLUDE <folder of the core>...)
#
# A header of the folder itself is included by its bare name; any other of the core by its path
# from the repository root, and only from the folders given (e.g. core/base). A wrong include
# stops the build, naming the file, the include and what the folder may include.
set(CORE_INCLUDES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_core_includes.cmake)

function(check_core_includes target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "FOLDER" "MAY_INCLUDE")
    file(GLOB sources CONFIGURE_DEPENDS ${arg_FOLDER}/*.h ${arg_FOLDER}/*.cpp)
    list(JOIN arg_MAY_INCLUDE "," may_include)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_includes.checked)
    add_custom_command(
        OUTPUT ${stamp}
        COMMAND ${CMAKE_COMMAND} -DFOLDER=${arg_FOLDER} -DROOT=${PROJECT_SOURCE_DIR}
                -DMAY_INCLUDE=${may_include} -P ${CORE_INCLUDES_SCRIPT}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${sources} ${CORE_INCLUDES_SCRIPT}
        COMMENT "Checking what ${target} includes"
        VERBATIM)
    add_custom_target(${target}_includes DEPENDS ${stamp})
    add_dependencies(${target} ${target}_includes)
endfunction()
