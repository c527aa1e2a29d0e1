# Warnings on for every target of the project, errors only where asked for so
# that a newer compiler's new warning does not break a user's build.
option(WARNINGS_AS_ERRORS "Treat compiler warnings as errors" ON)

function(set_project_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
    if(WARNINGS_AS_ERRORS)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
