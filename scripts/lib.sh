# Shared by scripts/run and scripts/test: install what is missing, then build.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}

BUILD_PACKAGES=(build-essential cmake ninja-build pkg-config libssl-dev qt6-base-dev fonts-liberation libxxhash-dev)
TEST_PACKAGES=(libgtest-dev nlohmann-json3-dev python3 python3-cryptography xvfb xdotool x11-utils x11-xkb-utils imagemagick
    dpkg-dev file desktop-file-utils librsvg2-bin  # cpack -G DEB (dpkg-shlibdeps, file) and the package test (desktop entry, icon render)
    ntfs-3g exfat-fuse exfatprogs fuse3 python3-fusepy strace acl e2fsprogs xfsprogs btrfs-progs dosfstools)  # the tests on real file systems (tests/fs)
# scripts/powercut: the guest (its kernel is downloaded and taken apart, not installed) and the host's checks
POWERCUT_PACKAGES=(qemu-system-x86 qemu-utils busybox-static e2fsprogs xfsprogs btrfs-progs dosfstools exfatprogs
    kmod cpio)
# scripts/build-windows-deps, scripts/test-windows; Wine's own fonts (Tahoma and the others its
# dialogs and Qt's default font ask for); acl for scripts/wine-account
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64 nsis fonts-wine acl)
RELIABILITY_PACKAGES=(clang libclang-rt-14-dev nlohmann-json3-dev)  # scripts/fuzz, scripts/sanitize

install_packages() {
    local missing=()
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    local log
    log=$(mktemp)
    # The installer's own lines only when it fails, so that a run's log shows the tests.
    if ! { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
        $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
        tail -n 40 "$log"
        rm -f "$log"
        echo "installing ${missing[*]} failed" >&2
        return 1
    fi
    rm -f "$log"
}

# Runs a step and prints its time ("<STEP_LABEL>: <step> took N s"), so that a slow run shows
# where its time went.
timed() {
    local step=$1 start=$SECONDS
    shift
    "$@"
    echo "${STEP_LABEL:-$(basename "$0")}: $step took $((SECONDS - start)) s"
}

# The scripts' builds keep line tables only (-g1): a backtrace or a sanitizer report still names
# each function, file and line. Without full debug information (variables and types, for a
# debugger) the Linux build takes 40 % less CPU time, most of it saved in the test files, which
# the Windows build compiles too. A plain "cmake -B build" keeps the full -g.
LINE_TABLES_ONLY=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

configure_and_build() {
    local testing=$1
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DBUILD_TESTING="$testing" "${LINE_TABLES_ONLY[@]}" \
        >/dev/null
    cmake --build "$BUILD_DIR" --parallel "$(nproc)"
}

# The Windows cross-build (scripts/test-windows, scripts/package-windows): the cached
# dependencies, then a MinGW-w64 build in WINDOWS_BUILD_DIR. Extra arguments go to ninja.
WINDOWS_BUILD_DIR=${WINDOWS_BUILD_DIR:-$ROOT/build-windows}
windows_build() {
    local testing=$1
    shift
    install_packages "${BUILD_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}"
    local deps
    deps=$("$ROOT/scripts/build-windows-deps" | tail -1)
    cmake -S "$ROOT" -B "$WINDOWS_BUILD_DIR" -G Ninja -DBUILD_TESTING="$testing" \
        "${LINE_TABLES_ONLY[@]}" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
        -DWINDOWS_DEPS_PREFIX="$deps" >/dev/null
    # Run by root, the tests' Wine programs run as an unprivileged account (see the script).
    if [ "$testing" = ON ] && [ "$(id -u)" -eq 0 ]; then
        "$ROOT/scripts/wine-account" "$WINDOWS_BUILD_DIR" "$ROOT" "$deps"
    fi
    [ "$testing" = OFF ] || start_wine_server
    cmake --build "$WINDOWS_BUILD_DIR" --parallel "$(nproc)" "$@"
}

# Test programs run under Wine from the build on (its test discovery runs each one) to the end
# of the tests, each a Wine process of its own. With no wineserver running, the first of them
# race to start one, and a loser can end before its program runs: so the prefix is made and one
# server started here and kept until the script exits. Wine's own services start with the first
# program and stay as long as the server, so that program is ours, with its output to
# /dev/null: one of a test would hold the test's output open. Everything goes through the
# build's wrapper, so that the server is that of the user who runs the tests' Wine programs:
# when this runs as root, the unprivileged account the wrapper switches to (scripts/wine-account).
start_wine_server() {
    local wine_run=$WINDOWS_BUILD_DIR/wine-run
    "$wine_run" cmd /c exit 0 </dev/null >/dev/null 2>&1
    "$wine_run" --unix wineserver -k 2>/dev/null || true
    "$wine_run" --unix wineserver -w
    "$wine_run" --unix wineserver -p </dev/null >/dev/null 2>&1
    trap '"$WINDOWS_BUILD_DIR/wine-run" --unix wineserver -k 2>/dev/null || true' EXIT
    "$wine_run" cmd /c exit 0 </dev/null >/dev/null 2>&1
}
