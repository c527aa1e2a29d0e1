#!/usr/bin/env bash
# Prepares the guest kernel for the power-cut rig in a cache outside the
# repository, keyed by the kernel package's version, and prints its folder.
# The package is only taken apart, never installed as the machine's kernel.
set -euo pipefail

META_PACKAGE=linux-image-cloud-amd64
# The guest's disks, file systems and device-mapper targets (a disk that
# fails or lies: linear, in dm_mod, and flakey); the loader adds their dependencies.
WANTED_MODULES=(virtio_pci virtio_blk xfs btrfs vfat exfat nls_cp437 nls_ascii nls_utf8 dm_mod dm_flakey)
CACHE_ROOT=${POWERCUT_CACHE:-/var/cache/file-encrypter-powercut}

kernel_package() {
    apt-cache depends "$META_PACKAGE" 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}'
}
package=$(kernel_package)
if [ -z "$package" ]; then  # a machine whose package lists were never fetched
    apt-get update -qq >&2
    package=$(kernel_package)
fi
[ -n "$package" ] || { echo "setup_kernel: no kernel package behind $META_PACKAGE" >&2; exit 1; }
version=$(apt-cache policy "$package" | awk '/Candidate:/ {print $2}')
cache="$CACHE_ROOT/$package-$version"
# "ready" names the layout and the modules it was made with, so a change makes it again.
READY="load-lists ${WANTED_MODULES[*]}"
if [ "$(cat "$cache/ready" 2>/dev/null)" = "$READY" ]; then echo "$cache"; exit 0; fi
rm -rf "$cache"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download "$package" >&2)
dpkg-deb -x "$work"/*.deb "$work/root"
modules_dir=$(echo "$work"/root/lib/modules/*)

mkdir -p "$cache/modules"
cp "$work"/root/boot/vmlinuz-* "$cache/vmlinuz"

# Copies a module and what it depends on, and lists them in loading order in
# $cache/modules/<wanted>.load: a guest loads only what its file systems need
# (xfs and btrfs alone take a few seconds of each emulated boot).
declare -A copied=() listed=()
place() {
    local name=${1//-/_} wanted=$2
    [ -n "${listed[$name]:-}" ] && return 0
    local file
    file=$(find "$modules_dir" -name "$name.ko" -o -name "${name//_/-}.ko" | head -n 1)
    [ -n "$file" ] || return 0  # built into the kernel
    listed[$name]=1
    local dep
    for dep in $(modinfo -F depends "$file" | tr ',' ' '); do place "$dep" "$wanted"; done
    [ -n "${copied[$name]:-}" ] || cp "$file" "$cache/modules/$name.ko"
    copied[$name]=1
    echo "$name" >>"$cache/modules/$wanted.load"
}
for module in "${WANTED_MODULES[@]}"; do
    listed=()
    : >"$cache/modules/$module.load"
    place "$module" "$module"
done
echo "$READY" >"$cache/ready"
echo "$cache"
