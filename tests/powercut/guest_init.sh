#!/bin/busybox sh
# The power-cut guest's init. The kernel command line picks the mode:
#   pc.mode=prep   unpack the input from the second disk (a tar) onto the first
#   pc.mode=job    run one job on the first disk; the host cuts the power
#   pc.mode=check  mount the first disk read-only (replaying its journal, as
#                  the boot after a power cut would) and tar it to the second
# and pc.fs, pc.job, pc.file, pc.drop say which file system, job, input and
# whether the job drops its syncs.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev

for module in $(cat /modules/order); do insmod "/modules/$module.ko"; done

for word in $(cat /proc/cmdline); do
    case "$word" in pc.*=*) name=${word%%=*}; eval "${name#pc.}=\${word#*=}" ;; esac
done

finish() {
    echo "PC-FINISHED $1"
    reboot -f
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
esac
finish unknown-mode
