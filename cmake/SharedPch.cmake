# Precompiled headers shared by the targets of one kind (target_precompile_headers REUSE_FROM):
# parsing Qt's or GoogleTest's headers took 4 to 7 s of a file's compile on its own, against about
# 1 s with them precompiled, and each build of the tests (Linux, sanitizers, Windows) compiles
# some 60 files. GCC takes a precompiled header only where the flags that shape it match (the
# -fPIC of Qt targets, the -fPIE of other programs); CMake's -Winvalid-pch with -Werror makes a
# mismatch stop the build rather than slow it unseen.
#
#   shared_pch(<target> QT|GTEST)
#     QT     a target on Qt Widgets
#     GTEST  a GoogleTest program without Qt
option(SHARED_PCH "Share precompiled headers among the targets of one kind" ON)

set(SHARED_PCH_QT_HEADERS <QApplication> <QKeyEvent> <QLabel> <QMessageBox> <QObject>
    <QPushButton> <QString> <QTimer> <QWidget> <functional> <memory> <optional> <string> <vector>)
set(SHARED_PCH_GTEST_HEADERS <gtest/gtest.h> <chrono> <cstdint> <cstring> <filesystem> <fstream>
    <functional> <future> <map> <optional> <random> <set> <string> <thread> <vector>)

# The target whose precompiled header the others of its kind take: a library on Qt, whose
# flags are those of every Qt target, or a program on GoogleTest, whose -fPIE is that of the
# test programs.
function(add_shared_pch_donor donor kind)
    set(source ${CMAKE_BINARY_DIR}/${donor}.cpp)
    if(kind STREQUAL "QT")
        file(WRITE ${source} "// Carries the shared precompiled header of the Qt targets.\n")
        add_library(${donor} STATIC ${source})
        target_link_libraries(${donor} PRIVATE Qt6::Widgets)
    elseif(kind STREQUAL "GTEST")
        file(WRITE ${source} "// Carries the shared precompiled header of the test programs.\n"
                             "int main() { return 0; }\n")
        add_executable(${donor} ${source})
        target_link_libraries(${donor} PRIVATE GTest::gtest)
    else()
        message(FATAL_ERROR "shared_pch: no kind ${kind} (QT or GTEST)")
    endif()
    target_precompile_headers(${donor} PRIVATE ${SHARED_PCH_${kind}_HEADERS})
    set_project_warnings(${donor})
endfunction()

function(shared_pch target kind)
    if(NOT SHARED_PCH)
        return()
    endif()
    string(TOLOWER "shared_pch_${kind}" donor)
    if(NOT TARGET ${donor})
        add_shared_pch_donor(${donor} ${kind})
    endif()
    target_precompile_headers(${target} REUSE_FROM ${donor})
endfunction()
