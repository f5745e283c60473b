#!/bin/busybox sh
# /bench-init of the board's root file system (boot.sh bench): times
# each command over a 16 MiB input and an empty one in tmpfs, three times
# each, with /bin/instructions, and reports in TAP with board-setup.sh's
# helpers: "ok N - NAME INPUT # NS ns" per run ("not ok" when the command
# failed), the plan last; the host turns them into instructions per byte
# (bench-figures.py). The floors are BusyBox's dd with decrypt's block
# size and cat; then each build's decrypt.
. /board-setup.sh
BYTES=16777216
head -c "$BYTES" /dev/urandom > /tmp/full
: > /tmp/empty
printf 'B3nchK3y' > /tmp/key
export DECRYPT_KEY_FILE=/tmp/key

ROUNDS=3
echo "# full input $BYTES bytes"

# measure NAME COMMAND... with IN and OUT standing for the files
measure() {
  name=$1; shift
  for round in $(seq "$ROUNDS"); do
    for input in empty full; do
      command=$(echo "$*" | sed "s|IN|/tmp/$input|g; s|OUT|/tmp/out|g")
      result=$(/bin/instructions $command) # "NS STATUS"
      ns=${result% *} status=${result#* }
      [ "$status" = 0 ] || problem "$ns ns, status $status"
      verdict "$name $input" "$ns ns"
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
plan
reboot -f
