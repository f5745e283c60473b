# resetcheck at start-up: acts on the reset button's answer. Sourced by the
# device's start-up script (`. /usr/share/resetbutton/startup.sh`) once
# /dev is there, and /usr/bin writable or the marker's path a link to a
# writable place (a read-only /usr), after it defines factory_reset, which
# restores the factory settings. Installed with the programs and upgraded
# with them; README.md says what each outcome means.
#
# A driver that never answers is cut off after 10 s by the shell itself: no
# timeout command is needed (BusyBox before 1.30 spells it `timeout -t 10`,
# and many builds have none). Safe to source under set -e: no failure here
# stops the caller.
marker=/usr/bin/resetbuttonpressed
status=0
/sbin/resetcheck &
resetcheck_pid=$!
# The watchdog's sleep is a process of its own: stopped, the watchdog
# stops it too (with KILL: a TERM that reaches it before it is sleep is
# lost) and waits for it, so nothing of it outlives this script. (Some
# shells say "Terminated" of a watchdog stopped before it began: kept off
# the caller's standard error.)
(
    trap '[ "$!" = "$resetcheck_pid" ] || kill -s KILL "$!"; wait; exit 0' TERM
    sleep 10 &
    wait "$!" && kill "$resetcheck_pid"
) > /dev/null 2>&1 &
watchdog_pid=$!
wait "$resetcheck_pid" || status=$?
{ kill "$watchdog_pid"; wait "$watchdog_pid"; } 2> /dev/null || :
# The marker is removed where it lives: a link at its path is followed (ls
# -l shows where to, in any POSIX shell) and kept, since on a read-only /usr
# it cannot be removed.
hops=0
while [ -L "$marker" ] && [ "$hops" -lt 8 ] && target=$(ls -ld "$marker"); do
    target=${target#* -> }
    case $target in
        /*) marker=$target ;;
        *) marker=${marker%/*}/$target ;;
    esac
    hops=$((hops + 1))
done
if [ "$status" -ne 0 ]; then
    echo "resetcheck: the buttons driver did not answer (status $status)" >&2
elif [ -e "$marker" ] && [ ! -f "$marker" ]; then
    # Only resetcheck's own file is its answer: anything else there is the
    # image's mistake, and resetting for it would reset at every start.
    echo "resetcheck: $marker is not a regular file: no factory reset" >&2
elif [ -f "$marker" ]; then
    if ! factory_reset; then
        echo "resetcheck: the factory reset failed; it is tried again at the next start" >&2
    elif ! rm -f "$marker" 2> /dev/null; then
        echo "resetcheck: cannot remove $marker; the reset is done again at the next start" >&2
    fi
fi
