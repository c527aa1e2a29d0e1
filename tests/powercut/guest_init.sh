#!/bin/busybox sh
# The power-cut guest's init. The kernel command line picks the mode:
#   pc.mode=prep   unpack the input from the second disk (a tar) onto the first
#   pc.mode=job    run one job on the first disk; the host cuts the power
#   pc.mode=check  mount the first disk read-only (replaying its journal, as
#                  the boot after a power cut would) and tar it to the second
#   pc.mode=plan   run the steps the host wrote in plan.sh, in a tar on the
#                  disk of serial "plan" (the cases on disks that fail or lie,
#                  whose steps are in fault_cases.sh)
# and pc.fs, pc.job, pc.file, pc.drop say which file system, job, input and
# whether the job drops its syncs.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev

for word in $(cat /proc/cmdline); do
    case "$word" in pc.*=*) name=${word%%=*}; eval "${name#pc.}=\${word#*=}" ;; esac
done

# Each wanted module's .load file lists it after what it depends on.
loaded=" "
load() {
    for module in $(cat "/modules/$1.load"); do
        case "$loaded" in *" $module "*) continue ;; esac
        insmod "/modules/$module.ko"
        loaded="$loaded$module "
    done
}
load virtio_pci
load virtio_blk
case "$mode:$fs" in
plan:*) for module in vfat nls_cp437 nls_ascii exfat nls_utf8 dm_flakey; do load $module; done ;;
*:vfat) load vfat; load nls_cp437; load nls_ascii ;;
*:exfat) load exfat; load nls_utf8 ;;
*:xfs | *:btrfs) load "$fs" ;;
esac

finish() {
    echo "PC-FINISHED $1"
    reboot -f
}

disk_with_serial() {
    for block in /sys/block/vd*; do
        [ "$(cat "$block/serial" 2>/dev/null)" = "$1" ] && echo "/dev/${block##*/}" && return 0
    done
    echo "PC-NO-DISK $1" >&2
    return 1
}

mkdir -p /mnt
case "$mode" in
prep)
    mount -t "$fs" /dev/vda /mnt || finish mount-failed
    tar -x -f /dev/vdb -C /mnt || finish unpack-failed
    umount /mnt || finish umount-failed
    sync
    finish ok
    ;;
job)
    mount -t "$fs" /dev/vda /mnt || finish mount-failed
    echo "PC-JOB-START"
    if [ "$drop" = 1 ]; then /job_driver "$job" "/mnt/$file" drop-syncs; else /job_driver "$job" "/mnt/$file"; fi
    status=$?
    # The driver reports its own outcome (status 0 or 1); anything else is a death.
    [ "$status" -gt 1 ] && echo "PC-JOB-END died with status $status"
    # Wait for the cut with the file system still mounted, as a user would.
    while :; do sleep 60; done
    ;;
check)
    mount -t "$fs" -o ro /dev/vda /mnt || finish mount-failed
    tar -c -f /dev/vdb -C /mnt . || finish export-failed
    umount /mnt || finish umount-failed
    finish ok
    ;;
plan)
    dmesg -n 1  # kernel messages go to the plan's own lines, not amid them
    mkdir -p /plan /tmp
    tar -x -f "$(disk_with_serial plan)" -C /plan || finish plan-unpack-failed
    . /fault_cases.sh
    echo "PC-PLAN-START $(cut -d' ' -f1 /proc/uptime)"
    . /plan/plan.sh
    echo "PC-PLAN-END $(cut -d' ' -f1 /proc/uptime)"
    finish ok
    ;;
esac
finish unknown-mode
