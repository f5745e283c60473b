#!/bin/busybox sh
# /init of the board test's initramfs: loads the stand-in buttons driver,
# runs every scenario against each ARM build under /opt, prints the results
# between @@ markers for the host to compare, and powers off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
dmesg -n 1
mkdir -p /usr/bin
umask 022

insmod /buttons_standin.ko
params=/sys/module/buttons_standin/parameters
major=$(awk '$2 == "buttons" { print $1 }' /proc/devices)
echo "@@info buttons driver major $major; character major 254 is: $(awk '$1 == 254 { print $2 }' /proc/devices)"

MARKER=/usr/bin/resetbuttonpressed
driver() { echo "$1" > $params/button_id; echo "$2" > $params/state; echo "$3" > $params/query_errno; }
node_present() { rm -f /dev/buttons; mknod /dev/buttons c "$major" 0; }
marker_state() {
  if [ ! -e $MARKER ]; then echo absent
  elif [ -s $MARKER ]; then echo "content $(cat $MARKER)"
  else echo empty; fi
}

# run NAME COMMAND...: one scenario's output, status, standard error and marker.
run() {
  name=$1; shift
  echo "@@begin $name"
  "$@" > /tmp/out 2> /tmp/err
  status=$?
  cat /tmp/out
  echo "@@status $status"
  if [ -s /tmp/err ]; then echo "@@stderr $(cat /tmp/err)"; fi
  echo "@@marker $(marker_state)"
}

for build in /opt/*; do
  b=${build##*/}
  rc=$build/resetcheck

  driver 2 2 0; node_present; rm -f $MARKER
  run "$b/pressed" $rc

  driver 2 0 0; echo earlier > $MARKER
  run "$b/not_pressed" $rc

  driver 1 2 0; rm -f $MARKER
  run "$b/another_button" $rc

  driver 2 2 5
  run "$b/query_fails" $rc

  # The node as the program makes it, 254:0, meets this kernel's owner of 254.
  driver 2 2 0; rm -f /dev/buttons
  run "$b/node_missing" $rc
  echo "@@node $(stat -c '%F %t:%T %a' /dev/buttons)"

  driver 2 2 0; node_present; rm -f $MARKER
  mount --bind /usr/bin /usr/bin && mount -o remount,ro,bind /usr/bin
  run "$b/usr_bin_read_only" $rc
  umount /usr/bin

  export DECRYPT_KEY_FILE=/data/key
  run "$b/encipher" $build/decrypt /data/plain /tmp/cipher
  cmp -s /tmp/cipher /data/expected && echo "@@compare cipher equals the host's XOR" || echo "@@compare cipher differs"
  run "$b/decipher" $build/decrypt /tmp/cipher /tmp/back
  cmp -s /tmp/back /data/plain && echo "@@compare round trip restores the input" || echo "@@compare round trip differs"

  cp /data/plain /tmp/same && ln -f /tmp/same /tmp/same-link
  run "$b/same_file" $build/decrypt /tmp/same /tmp/same-link
  cmp -s /tmp/same /data/plain && echo "@@compare input untouched" || echo "@@compare input changed"
  rm -f /tmp/cipher /tmp/back /tmp/same /tmp/same-link
done

# 64-bit offsets on a real 32-bit kernel: a sparse file past 2 GiB, read whole.
if [ -d /opt/armv5te-gnu ]; then
  truncate -s 2147484672 /tmp/big
  run "armv5te-gnu/over_2_gib" /opt/armv5te-gnu/decrypt /tmp/big /dev/null
  rm -f /tmp/big
fi

echo "@@done"
poweroff -f
