#!/bin/busybox sh
# /bench-init of the board's root file system (bench/board-bench.sh): times
# each command over a 16 MiB input and an empty one in tmpfs, three times
# each, with /bin/instructions, and prints "@@bench NAME INPUT NS STATUS"
# per run; the host turns them into instructions per byte. The floors are
# BusyBox's dd with decrypt's block size and cat; then each build's decrypt.
. /board-setup.sh
head -c 16777216 /dev/urandom > /tmp/full
: > /tmp/empty
printf 'B3nchK3y' > /tmp/key
export DECRYPT_KEY_FILE=/tmp/key

# measure NAME COMMAND... with IN and OUT standing for the files
measure() {
  name=$1; shift
  for round in 1 2 3; do
    for input in empty full; do
      command=$(echo "$*" | sed "s|IN|/tmp/$input|g; s|OUT|/tmp/out|g")
      echo "@@bench $name $input $(/bin/instructions $command)"
      rm -f /tmp/out
    done
  done
}

measure dd -o /dev/null /bin/dd if=IN of=OUT bs=1024
measure cat -o OUT /bin/cat IN
while read -r b prefix launcher; do
  [ -z "$launcher" ] || continue
  measure "$b" "${prefix%/}/bin/decrypt" IN OUT
done < /builds
echo "@@done"
reboot -f
