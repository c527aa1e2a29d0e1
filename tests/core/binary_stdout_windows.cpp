// Windows test programs write LF line ends, as on Linux, so that CTest's parsing of the GoogleTest
// listing does not get a CR at the end of every test name.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace {

const bool kBinaryStdout = [] {
    _setmode(_fileno(stdout), _O_BINARY);
    return true;
}();

}  // namespace
