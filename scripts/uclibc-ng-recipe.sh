# How scripts/build-uclibc-ng.sh builds an entry of uClibc-ng: sourced by
# it, after its settings. This file's text is in the entry's key, the
# script's is not: a change here builds the library again, a change of the
# script around it (its messages, its options) builds nothing.
#
# build_uclibc_ng: builds into $entry, from Debian's $PACKAGE $version for
# the settings the script gave: $CROSS, $CPU_FLAGS, $FRAGMENT,
# $ORDER_CONFIG, $DEVICE_FRAGMENT, and the specs file's $link_flags,
# $libgcc, $crtbegin, $crtend and $libgcc_dir.
build_uclibc_ng() {
  rm -rf "$entry"; mkdir -p "$entry/download"
  download "$PACKAGE" "$version" "$entry/download"
  dpkg-deb --fsys-tarfile "$entry"/download/*.deb | tar -x -C "$entry/download" ./usr/src
  tarball=$(ls "$entry"/download/usr/src/uClibc-ng-*.tar.xz)
  tar -xJf "$tarball" -C "$entry"
  src=$(ls -d "$entry"/uClibc-ng-*/)
  umake() { make -s -C "$src" ARCH=arm CROSS_COMPILER_PREFIX="$CROSS" "$@"; }
  umake defconfig > /dev/null
  config=$src/.config
  printf '%s\n' "$ORDER_CONFIG" > "$entry/byte-order.config"
  apply_fragment "$config" "$FRAGMENT"
  apply_fragment "$config" "$entry/byte-order.config"
  [ -z "$DEVICE_FRAGMENT" ] || apply_fragment "$config" "$DEVICE_FRAGMENT"
  # The kernel headers of the cross compiler's own sysroot.
  sed -i '/^KERNEL_HEADERS=/d' "$config"
  echo "KERNEL_HEADERS=\"/usr/${CROSS%-}/include\"" >> "$config"
  sed -i '/^UCLIBC_EXTRA_CFLAGS=/d' "$config"
  echo "UCLIBC_EXTRA_CFLAGS=\"$CPU_FLAGS\"" >> "$config"
  umake olddefconfig > /dev/null
  check_fragment "$config" "$FRAGMENT" "$entry/byte-order.config" ${DEVICE_FRAGMENT:+"$DEVICE_FRAGMENT"}
  check_fragment "$config" "$entry/byte-order.config" ${DEVICE_FRAGMENT:+"$DEVICE_FRAGMENT"}
  [ -z "$DEVICE_FRAGMENT" ] || check_fragment "$config" "$DEVICE_FRAGMENT"
  # Two of uClibc-ng's rules that keep its build on one core, rewritten; its
  # files come out byte for byte the same. The locale's makefile, which every
  # build includes, makes the whole build serial (.NOTPARALLEL) for the sake
  # of the locale data, which these builds leave out. And an archive's
  # members are picked by one nm per object, one after another (a thousand
  # for libc.a), where one nm over them all picks the same.
  grep -q '^UCLIBC_HAS_LOCALE=y' "$config" || sed -i '/^\.NOTPARALLEL:/d' "$src/extra/locale/Makefile.in"
  python3 - "$src/Makerules" <<'REWRITE'
import sys
rules = open(sys.argv[1]).read()
one_by_one = "$(foreach o,$(2),$(if $(shell $(NM) $(1) $(o) | grep .),$(o)))"
all_at_once = "$(shell $(NM) -A $(1) $(2) 2> /dev/null | awk -F: '!($$1 in s) { s[$$1]; print $$1 }')"
if one_by_one in rules:
    open(sys.argv[1], "w").write(rules.replace(one_by_one, all_at_once))
REWRITE
  umake -j"$(nproc)" > "$entry/build.log" 2>&1 || { tail -n 30 "$entry/build.log"; exit 1; }
  umake install PREFIX="$entry/sysroot" > "$entry/install.log" 2>&1 ||
    { tail -n 30 "$entry/install.log"; exit 1; }
  cp "$src/COPYING.LIB" "$entry/"
  sysroot=$entry/sysroot
  # uClibc-ng's headers include the kernel's, as a tool chain's sysroot has
  # them: those the cross compiler has (Debian's linux-libc-dev-armel-cross).
  cp -a "/usr/${CROSS%-}/include/linux" "/usr/${CROSS%-}/include/asm" \
    "/usr/${CROSS%-}/include/asm-generic" "$sysroot/usr/include/"
  # The linker script libc.so names the libraries by their paths on the
  # device; the link takes them from the sysroot.
  sed -i -e "s| /lib/| $sysroot/lib/|g" -e "s| /usr/lib/| $sysroot/usr/lib/|g" "$sysroot/usr/lib/libc.so"
  # The specs file, in the style of musl's: uClibc-ng's headers, start files
  # and libraries instead of glibc's, and its loader. Position-independent
  # start files, since Debian's compiler makes position-independent
  # executables by default.
  cat > "$entry/uclibc.specs" <<SPECS
%rename cpp_options old_cpp_options

*cpp_options:
-nostdinc -isystem $sysroot/usr/include -isystem include%s %(old_cpp_options)

*cc1:
%(cc1_cpu) -nostdinc -isystem $sysroot/usr/include -isystem include%s

*link_libgcc:
-L$sysroot/usr/lib -L$sysroot/lib -L $libgcc_dir

*libgcc:
$libgcc

*startfile:
%{!shared: $sysroot/usr/lib/Scrt1.o} $sysroot/usr/lib/crti.o $crtbegin

*endfile:
$crtend $sysroot/usr/lib/crtn.o

*link:
$link_flags -dynamic-linker /lib/ld-uClibc.so.1 -nostdlib %{shared:-shared} %{static:-static} %{rdynamic:-export-dynamic}
SPECS
  rm -rf "$entry/download" "$src"
}
