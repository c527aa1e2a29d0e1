# The guest's steps for the cases on disks that fail or lie (faulty_disks.py),
# sourced by guest_init.sh in plan mode. The host's plan.sh calls them, one
# step a line, naming each disk by its serial; each step prints PC- lines
# for the host. A device-mapper table's lines name the case's own disk "@".

# Prints the device to mount: the disk itself, or a device-mapper device of
# the given lines over it.
open_disk() {
    raw=$(disk_with_serial "$1") || return 1
    dm_name=$2
    shift 2
    [ $# -eq 0 ] && echo "$raw" && return 0
    # No write cache: no flush reaches the table (see faulty_disks.py).
    echo "write through" >"/sys/block/${raw#/dev/}/queue/write_cache"
    for line; do
        shift
        set -- "$@" "$(echo "$line" | sed "s|@|$raw|g")"
    done
    /disk_tool dm-create "$dm_name" "$@"
}

close_disk() {
    [ -e "/dev/mapper/$1" ] && /disk_tool dm-remove "$1"
    return 0
}

uptime_s() { cut -d' ' -f1 /proc/uptime; }

# run_job ID JOB PATH [OPTION]: "PC-CASE ID <the outcome>" (the driver's line
# without its marker, or how the driver died), then "PC-TOOK ID <seconds>".
run_job() {
    id=$1
    shift
    started=$(uptime_s)
    outcome=$(/job_driver "$@")
    status=$?
    [ "$status" -gt 1 ] && outcome="died with status $status"
    echo "PC-CASE $id ${outcome#PC-JOB-END }"
    echo "PC-TOOK $id $(awk "BEGIN { print $(uptime_s) - $started }")"
}

# What the kernel said about the disk during a case (write errors, mostly).
kernel_lines() {
    dmesg -c | grep -i -e error -e warn -e corrupt | head -n 4 | sed "s/^/PC-KERNEL $1 /"
}

# prep FS SERIAL TAR-SERIAL: the input from the tar onto a fresh file system.
prep() {
    if mount -t "$1" "$(disk_with_serial "$2")" /mnt && tar -x -f "$(disk_with_serial "$3")" -C /mnt &&
        umount /mnt; then
        echo "PC-PREPARED $2"
    else
        echo "PC-PREPARED $2 failed"
    fi
}

# probe FS SERIAL JOB INPUT OUTPUT: the job on a sound disk, then where its
# output lies ("PC-EXTENT SERIAL FILE-SECTOR DISK-SECTOR SECTORS" a run);
# its outcome is reported under its serial.
probe() {
    mount -t "$1" "$(disk_with_serial "$2")" /mnt || { echo "PC-PROBE $2 mount-failed"; return; }
    run_job "$2" "$3" "/mnt/$4"
    /disk_tool extents "/mnt/$5" | sed "s/^/PC-EXTENT $2 /"
    umount /mnt
}

# fault_job FS SERIAL ID JOB INPUT OUTPUT DRIVER-OPTION TABLE-LINE...: the job
# on the case's disk seen through the table ("-": no driver option), then
# where an output it left lies.
fault_job() {
    fs=$1 serial=$2 id=$3 job=$4 input=$5 output=$6 option=$7
    shift 7
    device=$(open_disk "$serial" "case$id" "$@") || { echo "PC-CASE $id no-device"; return; }
    dmesg -c >/dev/null
    if mount -t "$fs" "$device" /mnt; then
        [ "$option" = - ] && option=
        run_job "$id" "$job" "/mnt/$input" $option
        kernel_lines "$id"
        [ -e "/mnt/$output" ] && /disk_tool extents "/mnt/$output" | sed "s/^/PC-EXTENT $id /"
        umount /mnt || echo "PC-CASE-UMOUNT $id failed"
    else
        echo "PC-CASE $id mount-failed"
    fi
    close_disk "case$id"
}

# FAT's times count in steps of 2 s: a job that starts as an even second
# begins, and is shorter than that, sees one time from its start to its end.
wait_for_even_second() {
    start=$(date +%s)
    while :; do
        now=$(date +%s)
        [ "$now" != "$start" ] && [ $((now % 2)) -eq 0 ] && return
    done
}

# saved_job FS SERIAL ID INPUT: encrypts the input while another process
# saves new content into it in place every ~20 ms, until the job's end.
saved_job() {
    mount -t "$1" "$(disk_with_serial "$2")" /mnt || { echo "PC-CASE $3 mount-failed"; return; }
    wait_for_even_second
    /disk_tool keep-saving "/mnt/$4" >/tmp/saved &
    saver=$!
    # The job opens an input already saved anew: what its times show at the
    # start, they show at the end.
    until grep -q PC-SAVING /tmp/saved; do :; done
    run_job "$3" encrypt "/mnt/$4"
    kill "$saver"
    wait "$saver"
    echo "PC-SAVED-CASE $3 $(grep PC-SAVED /tmp/saved)"
    umount /mnt || echo "PC-CASE-UMOUNT $3 failed"
}

# check_case FS SERIAL ID TABLE-LINE...: mounts the case's disk read-only
# under /checked/ID, through the same table (a fake stick stays fake).
check_case() {
    fs=$1 serial=$2 id=$3
    shift 3
    mkdir -p "/checked/$id"
    device=$(open_disk "$serial" "check$id" "$@") || { echo "PC-CHECK $id no-device"; return; }
    mount -t "$fs" -o ro "$device" "/checked/$id" || echo "PC-CHECK $id mount-failed"
}

# export_checked SERIAL: every checked case's files, as one tar on that disk.
export_checked() {
    if tar -c -f "$(disk_with_serial "$1")" -C /checked .; then
        echo "PC-EXPORTED ok"
    else
        echo "PC-EXPORTED failed"
    fi
}
