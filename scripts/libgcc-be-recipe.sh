# How scripts/build-libgcc-be.sh builds an entry of the big-endian libgcc:
# sourced by it, after its settings. This file's text is in the entry's
# key, the script's is not: a change here builds libgcc again, a change of
# the script around it builds nothing.
#
# build_libgcc_be: builds into $entry, from Debian's $PACKAGE $version, with
# the cross tools of $CROSS for $TARGET.
build_libgcc_be() {
  rm -rf "$entry"; mkdir -p "$entry/download" "$entry/tools" "$entry/build"
  download "$PACKAGE" "$version" "$entry/download"
  dpkg-deb --fsys-tarfile "$entry"/download/*.deb |
    tar -xO --wildcards './usr/src/gcc-12/gcc-*.tar.xz' | tar -xJ -C "$entry"
  src=$(ls -d "$entry"/gcc-*/)
  # The target's compiler and binutils: Debian's, little-endian by default,
  # told the byte order.
  wrap() {
    printf '#!/bin/sh\nexec %s%s %s "$@"\n' "$CROSS" "$1" "$2" > "$entry/tools/$TARGET-$1"
    chmod 755 "$entry/tools/$TARGET-$1"
  }
  wrap gcc -mbig-endian
  wrap as -EB
  wrap ld -EB
  for tool in ar ranlib nm objdump readelf strip objcopy; do
    ln -s "$(command -v "$CROSS$tool")" "$entry/tools/$TARGET-$tool"
  done
  (
    cd "$entry/build"
    export PATH=$entry/tools:$PATH
    "$src/configure" --target="$TARGET" --prefix="$entry/unused" --with-arch=armv5te \
      --with-float=soft --enable-languages=c --without-headers --disable-shared \
      --disable-threads --disable-multilib --disable-lto --disable-nls --disable-plugin \
      --without-isl --disable-libssp --disable-libgomp --disable-libquadmath \
      --disable-libatomic --disable-decimal-float \
      --with-as="$entry/tools/$TARGET-as" --with-ld="$entry/tools/$TARGET-ld" > configure.log 2>&1 ||
      { tail -n 30 configure.log >&2; exit 1; }
    # GCC's directory configured, and only the headers libgcc includes from
    # it made; xgcc and specs, which libgcc.mvars names, are never built.
    make -j"$(nproc)" configure-gcc all-build-libiberty > gcc.log 2>&1 ||
      { tail -n 30 gcc.log >&2; exit 1; }
    make -C gcc -j"$(nproc)" -o xgcc -o specs libgcc.mvars tconfig.h tm.h tm_p.h options.h \
      insn-constants.h insn-flags.h insn-modes.h arm-isa.h arm-cpu.h >> gcc.log 2>&1 ||
      { tail -n 30 gcc.log >&2; exit 1; }
    mkdir -p gcc/include
    # libgcc compiled by the target's compiler above, in place of the xgcc
    # that the top level would build first.
    make -j"$(nproc)" -o maybe-all-gcc -o all-gcc all-target-libgcc \
      CC_FOR_TARGET="$entry/tools/$TARGET-gcc" GCC_FOR_TARGET="$entry/tools/$TARGET-gcc" \
      > libgcc.log 2>&1 || { tail -n 30 libgcc.log >&2; exit 1; }
  )
  built=$entry/build/$TARGET/libgcc
  for file in libgcc.a crtbegin.o crtend.o crtbeginS.o crtendS.o crtbeginT.o; do
    "${CROSS}strip" -g -o "$entry/$file" "$built/$file"
  done
  # An empty libgcc_eh.a beside it, so that the driver never falls back on
  # its own little-endian one.
  "${CROSS}ar" rc "$entry/libgcc_eh.a"
  cp "$src/COPYING.RUNTIME" "$entry/"
  rm -rf "$entry/download" "$entry/tools" "$entry/build" "$src"
}
