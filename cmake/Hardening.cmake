# Debian's hardening flags (what dpkg-buildflags gives with hardening=+all) on
# every target: the program parses untrusted files with hand-written SIMD code.
# Stack protector, FORTIFY checks (they need an optimised build), full RELRO
# with immediate binding, and position-independent executables.
option(HARDENING "Build with Debian's hardening flags" ON)

if(HARDENING AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    include(CheckPIESupported)
    check_pie_supported(LANGUAGES CXX)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
        "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
    # RELRO and immediate binding are ELF's; a PE linker has no -z. MinGW
    # keeps the stack-protector and FORTIFY checks in libssp, which the
    # driver links only when it sees the flag.
    if(WIN32)
        add_link_options(-fstack-protector-strong)
    else()
        add_link_options(-Wl,-z,relro -Wl,-z,now)
    endif()
endif()
