# Sourced first by the board's init scripts (/init for the test, /bench-init
# for the benchmark): BusyBox's commands, and the file systems both need.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
dmesg -n 1
