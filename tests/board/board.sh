# The emulated board of the device's CPU class, sourced by the scripts that
# build its kernel and root file system and boot it (the board test and the
# device benchmark). One board: qemu's versatilepb with its ARM926EJ-S
# (ARMv5TE), on a kernel built here from Debian's linux-source-6.1 with
# versatile_defconfig and the changes in tests/board/kernel/kernel.config.
BOARD_MACHINE=versatilepb
BOARD_CPU=arm926
BOARD_MEMORY=256
BOARD_DEFCONFIG=versatile_defconfig
BOARD_DTB=versatile-pb.dtb
BOARD_CONSOLE=ttyAMA0
BOARD_KERNEL_SOURCE=linux-source-6.1
# The cross compiler for the kernel, its module and the board's helpers.
BOARD_CROSS=arm-linux-gnueabi-
BOARD_CACHE=${BOARD_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/resetbutton-board}

. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/cache.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/config-fragment.sh"

# board_helper OUT SOURCE: builds one of the board's helpers, a static musl
# program: no C library of a build under test. MUSL_SPECS, musl's specs
# file, comes from cmake/debian-armel-musl.cmake (tests/board/CMakeLists.txt
# passes it on).
board_helper() {
  "${BOARD_CROSS}gcc" -specs="${MUSL_SPECS:?the musl specs file that cmake/debian-armel-musl.cmake names}" \
    -march=armv5te -Os -static -Wall -Werror -o "$1" "$2"
}

# board_command KERNEL_DIR ROOTFS INIT [QEMU_OPTION...]: sets BOARD_COMMAND
# to the emulator's command that boots the board with ROOTFS as its
# initramfs and INIT as its first process. BOARD_APPEND, when set, goes on
# the kernel's command line (init finds NAME=VALUE words in /proc/cmdline).
board_command() {
  local kernel=$1 rootfs=$2 init=$3; shift 3
  BOARD_COMMAND=(qemu-system-arm -M "$BOARD_MACHINE" -cpu "$BOARD_CPU" -m "$BOARD_MEMORY"
    -nographic -no-reboot -nic none -audiodev none,id=none "$@"
    -kernel "$kernel/build/arch/arm/boot/zImage" -dtb "$kernel/build/arch/arm/boot/dts/$BOARD_DTB"
    -initrd "$rootfs"
    -append "console=$BOARD_CONSOLE rdinit=$init quiet loglevel=1 panic=-1${BOARD_APPEND:+ $BOARD_APPEND}")
}

# boot_board KERNEL_DIR ROOTFS INIT LOG SECONDS [QEMU_OPTION...]: boots the
# board, console in LOG, stopped after SECONDS; 0 when the board rebooted by
# itself (init ends with reboot -f and qemu runs with -no-reboot).
boot_board() {
  local log=$4 seconds=$5
  board_command "$1" "$2" "$3" "${@:6}"
  timeout "$seconds" "${BOARD_COMMAND[@]}" < /dev/null > "$log" 2>&1
}

# cut_power_at LINE KERNEL_DIR ROOTFS INIT LOG SECONDS [QEMU_OPTION...]:
# boots the board as boot_board does and kills the emulator, as a power cut
# would, the moment its console shows LINE; 1 when LINE did not come within
# SECONDS or the board stopped before it.
cut_power_at() {
  local line=$1 log=$5 seconds=$6 pid polls=0
  board_command "$2" "$3" "$4" "${@:7}"
  : > "$log"
  "${BOARD_COMMAND[@]}" < /dev/null > "$log" 2>&1 &
  pid=$!
  until tr -d '\r' < "$log" | grep -xF "$line" > /dev/null; do
    kill -0 "$pid" 2> /dev/null || { wait "$pid"; return 1; }
    polls=$((polls + 1))
    [ "$polls" -lt $((seconds * 20)) ] || { kill -KILL "$pid"; wait "$pid"; return 1; }
    sleep 0.05
  done
  kill -KILL "$pid"
  wait "$pid" 2> /dev/null || true
}
