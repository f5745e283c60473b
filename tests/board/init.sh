#!/bin/busybox sh
# /init of the board test's root file system: loads the stand-in buttons
# driver, runs every scenario against each build listed in /builds, prints
# the results between @@ markers for the host to compare, and reboots, which
# ends the emulator (-no-reboot). The verdict is the host's.
#
# /builds: one line per build: NAME PREFIX [LAUNCHER]; the build's programs
# are PREFIX/sbin/resetcheck and PREFIX/bin/decrypt, run through LAUNCHER
# when one is given.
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
echo "@@info $(uname -r) on $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "@@info buttons driver major $major; character major 254 is: $(awk '$1 == 254 { print $2 }' /proc/devices)"

MARKER=/usr/bin/resetbuttonpressed
driver() { echo "$1" > $params/button_id; echo "$2" > $params/state; echo "$3" > $params/query_errno; }
node_present() { rm -f /dev/buttons; mknod /dev/buttons c "$major" 0; }
marker_state() {
  if [ ! -e $MARKER ]; then echo absent
  elif [ -s $MARKER ]; then echo "content $(cat $MARKER)"
  else echo empty; fi
}
user_alignment_faults() { awk '$1 == "User:" { print $2 }' /proc/cpu/alignment; }

# run NAME COMMAND...: one scenario's output, status, standard error, marker,
# the user alignment faults it caused and how long it took.
run() {
  name=$1; shift
  echo "@@begin $name"
  faults=$(user_alignment_faults)
  started=$(date +%s)
  "$@" > /tmp/out 2> /tmp/err
  status=$?
  seconds=$(( $(date +%s) - started ))
  faults=$(( $(user_alignment_faults) - faults ))
  cat /tmp/out
  echo "@@status $status"
  if [ -s /tmp/err ]; then echo "@@stderr $(cat /tmp/err)"; fi
  echo "@@marker $(marker_state)"
  echo "@@alignment $faults"
  echo "@@seconds $seconds"
}

while read -r b prefix launcher; do
  rc="$launcher ${prefix%/}/sbin/resetcheck"
  dc="$launcher ${prefix%/}/bin/decrypt"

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
  run "$b/encipher" $dc /data/plain /tmp/cipher
  cmp -s /tmp/cipher /data/expected && echo "@@compare cipher equals the host's XOR" || echo "@@compare cipher differs"
  run "$b/decipher" $dc /tmp/cipher /tmp/back
  cmp -s /tmp/back /data/plain && echo "@@compare round trip restores the input" || echo "@@compare round trip differs"

  # From a pipe, a piece of 67 bytes a read: each read starts at another key
  # position and holds a whole step of words.
  run "$b/pipe_in_pieces" sh -c "/bin/feed-pieces 67 < /data/plain | $dc /dev/stdin /tmp/piped"
  cmp -s /tmp/piped /data/expected && echo "@@compare piped cipher equals the host's XOR" || echo "@@compare piped cipher differs"
  rm -f /tmp/piped

  cp /data/plain /tmp/same && ln -f /tmp/same /tmp/same-link
  run "$b/same_file" $dc /tmp/same /tmp/same-link
  cmp -s /tmp/same /data/plain && echo "@@compare input untouched" || echo "@@compare input changed"
  rm -f /tmp/cipher /tmp/back /tmp/same /tmp/same-link

  # 64-bit offsets on a real 32-bit kernel: a sparse file past 2 GiB, read
  # whole.
  truncate -s 2147484672 /tmp/big
  run "$b/over_2_gib" $dc /tmp/big /dev/null
  rm -f /tmp/big

  # The header's EABI version rewritten to 4, as the device is described.
  run "$b/eabi_version_4" $launcher /opt/eabi4/$b/decrypt
done < /builds

# The launcher bites: a call newer than 2.6.14 fails under it, an old one
# does not.
run "probe/newer_call" /bin/newer-call
run "probe/newer_call_as_2.6.14" /bin/as-linux-2.6.14 /bin/newer-call

# The driver refuses an open that is not read-write.
node_present
run "probe/read_only_open" cat /dev/buttons

# The README's start-up fragment, with the bundle's resetcheck.
factory_reset() { echo "factory reset"; }
driver 2 2 0; node_present; rm -f $MARKER
run "startup/pressed" . /startup-fragment.sh
driver 2 0 0
run "startup/not_pressed" . /startup-fragment.sh
driver 2 2 5
run "startup/no_answer" . /startup-fragment.sh

echo "@@done"
reboot -f
