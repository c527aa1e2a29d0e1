# A minimal Debian of this machine's own release, made for one run (debootstrap), so that
# nothing this machine has installed can help what runs in it. Sourced after lib.sh by
# .ci/run and scripts/check-fresh-install; needs root.
#   make_fresh_root           makes it and sets FRESH_ROOT; fresh_root_cleanup removes it
#   in_fresh_root [NAME=VALUE...] CMD...  runs CMD there as root with a clean environment
#   bind_into_fresh_root DIR [INSIDE]  shows this machine's DIR inside it (at the same place)
#   start_fresh_root_x        a private X server for it (FRESH_DISPLAY); stop_fresh_root_x

. /etc/os-release
FRESH_ROOT=""
FRESH_IMAGE=""

# The archive this machine's apt takes its own release from, read from its sources (one-line
# and deb822 files), so that the project names no archive of its own.
debian_archive() {
    local codename=$1
    {
        cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
            awk -v s="$codename" '$1 == "deb" {
                i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                if ($(i + 1) == s) { print $i; exit } }'
        cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
            awk -v s="$codename" 'BEGIN { RS = ""; FS = "\n" } {
                types = uris = suites = ""
                for (i = 1; i <= NF; i++) {
                    if ($i ~ /^#/) continue
                    line = $i; key = tolower(line); sub(/:.*/, "", key); sub(/^[^:]*:[ \t]*/, "", line)
                    if (key == "types") types = line; if (key == "uris") uris = line
                    if (key == "suites") suites = line
                }
                if ((" " types " ") ~ / deb / && (" " suites " ") ~ (" " s " ")) {
                    split(uris, u, " "); print u[1]; exit } }'
    } | head -n 1
}

make_fresh_root() {
    install_packages debootstrap
    local archive
    archive=$(debian_archive "$VERSION_CODENAME")
    [ -n "$archive" ] || { echo "no apt source of this machine serves $VERSION_CODENAME" >&2; return 1; }
    FRESH_ROOT=$(mktemp -d /var/tmp/fresh-debian.XXXXXX)
    trap fresh_root_cleanup EXIT
    make_root_file_system
    chmod 755 "$FRESH_ROOT"  # its /, which every user of the tests must pass through
    echo "== debootstrap $VERSION_CODENAME (minbase) from $archive into $FRESH_ROOT"
    debootstrap --variant=minbase "$VERSION_CODENAME" "$FRESH_ROOT" "$archive" >"$FRESH_ROOT.log" 2>&1 ||
        { tail -n 20 "$FRESH_ROOT.log"; return 1; }
    rm -f "$FRESH_ROOT.log"
    local dir
    for dir in /dev /proc /sys; do
        mount --rbind "$dir" "$FRESH_ROOT$dir"
        # What is unmounted inside stays mounted on this machine.
        mount --make-rslave "$FRESH_ROOT$dir"
    done
    copy_apt_sources
    FRESH_CHROOT=(chroot "$FRESH_ROOT" env -i HOME=/root
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TERM=dumb)
}

# A file system of its own in a sparse image, mounted as a machine's / is (findmnt, df and
# the mount tests see one). It also makes the removal quick: one file, where the files of a
# whole system and its builds took minutes on a disk that is told of every freed block.
make_root_file_system() {
    FRESH_IMAGE=$FRESH_ROOT.img
    truncate -s 64G "$FRESH_IMAGE"
    mkfs.ext4 -q -F -E nodiscard "$FRESH_IMAGE"
    mount -o loop "$FRESH_IMAGE" "$FRESH_ROOT"
}

# The same archives and access settings as this machine's apt (its updates and security
# suites, a snapshot's validity rules), so that the root installs what this machine would.
copy_apt_sources() {
    rm -f "$FRESH_ROOT/etc/apt/sources.list"
    cp /etc/apt/sources.list "$FRESH_ROOT/etc/apt/" 2>/dev/null || true
    cp /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
        "$FRESH_ROOT/etc/apt/sources.list.d/" 2>/dev/null || true
    local conf
    for conf in /etc/apt/apt.conf.d/*; do
        grep -q '^[[:space:]]*Acquire::' "$conf" 2>/dev/null && cp "$conf" "$FRESH_ROOT/etc/apt/apt.conf.d/"
    done
    cp /etc/resolv.conf "$FRESH_ROOT/etc/resolv.conf" 2>/dev/null || true
}

bind_into_fresh_root() {
    local dir=$1 inside=${2:-$1}
    mkdir -p "$dir" "$FRESH_ROOT$inside"
    mount --bind "$dir" "$FRESH_ROOT$inside"
}

# The X server runs on this machine, so that the root gets no package for it; its socket
# folder is shown inside the root.
FRESH_XVFB=""
start_fresh_root_x() {
    exec 3< <(Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null & echo "pid $!")
    read -r -u 3 _ FRESH_XVFB
    read -r -u 3 FRESH_DISPLAY
    bind_into_fresh_root /tmp/.X11-unix
}

stop_fresh_root_x() {
    [ -n "$FRESH_XVFB" ] || return 0
    kill "$FRESH_XVFB" 2>/dev/null || true
    umount "$FRESH_ROOT/tmp/.X11-unix" 2>/dev/null || true
    FRESH_XVFB=""
}

# The program's window, by its title.
WINDOW_TITLE='^  File Encrypter and Decrypter$'

# A command with & runs as "${FRESH_CHROOT[@]}" CMD, so that $! is the command's own process.
FRESH_CHROOT=()
in_fresh_root() { "${FRESH_CHROOT[@]}" "$@"; }

# Every process still running in the root, then its mounts, then the root itself.
fresh_root_cleanup() {
    [ -n "$FRESH_ROOT" ] || return 0
    stop_fresh_root_x
    local proc
    for proc in /proc/[0-9]*; do
        [ "$(readlink "$proc/root" 2>/dev/null)" = "$FRESH_ROOT" ] && kill -9 "${proc#/proc/}" 2>/dev/null
    done
    sleep 1
    umount -R "$FRESH_ROOT" 2>/dev/null || umount -R -l "$FRESH_ROOT" 2>/dev/null || true
    if findmnt -rn -o TARGET | grep -q "^$FRESH_ROOT"; then
        echo "fresh root: mounts left under $FRESH_ROOT, not removed" >&2
        return 0
    fi
    rm -rf --one-file-system "$FRESH_ROOT" "$FRESH_ROOT.log" "$FRESH_IMAGE"
    FRESH_ROOT=""
}
