# Where the MinGW compiler keeps a run-time DLL (libstdc++-6.dll, libwinpthread-1.dll, ...).
function(mingw_runtime_dll dll out)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${found}")
        message(FATAL_ERROR "The MinGW run-time ${dll} was not found by ${CMAKE_CXX_COMPILER}")
    endif()
    set(${out} ${found} PARENT_SCOPE)
endfunction()
