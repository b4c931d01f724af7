#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a user of the install gets:
# the tool runs without --module, its man page and completion are there, libkestra.so sits in
# the module's plug-in folder, pkg-config and find_package find headers and module, and a
# separate minimal host loads, saves and releases every page under LeakSanitizer.
set -euo pipefail
build=$1
samples=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix/usr" >/dev/null
libdir=$(cd "$prefix/usr" && ls -d lib*/pcxfilter | head -1 | xargs dirname)
plugins=$libdir/pcxfilter
for f in bin/pcxtool "$plugins/libpcxfilter.so" "$plugins/libkestra.so" \
         include/pcxfilter/array.h include/pcxfilter/filter_api.h \
         include/pcxfilter/records.h include/pcxfilter/format_desc.h \
         include/pcxfilter/pixel.h include/pcxfilter/pixel_frame.h \
         "$libdir/cmake/pcxfilter/pcxfilterConfig.cmake" "$libdir/pkgconfig/pcxfilter.pc" \
         share/man/man1/pcxtool.1 share/bash-completion/completions/pcxtool; do
  [ -e "$prefix/usr/$f" ] || { echo "not installed: $f"; exit 1; }
done
# The quantizer serves only the module: it is private to the plug-in folder, found by the
# module's $ORIGIN run path, and not in the shared library folder.
if ls "$prefix/usr/$libdir"/libkestra.so* >/dev/null 2>&1; then
  echo "libkestra.so is in the shared $libdir/"; exit 1
fi
if command -v readelf >/dev/null; then
  readelf -d "$prefix/usr/$plugins/libpcxfilter.so" | grep -E 'R(UN)?PATH' | grep -q '\$ORIGIN' ||
    { echo "the module's run path lacks \$ORIGIN"; exit 1; }
fi

# pkg-config: every variable is a plain path into the prefix, with no ".." in it.
if command -v pkg-config >/dev/null; then
  export PKG_CONFIG_PATH=$prefix/usr/$libdir/pkgconfig
  for pair in "includedir=$prefix/usr/include" "plugindir=$prefix/usr/$plugins" \
              "module=$prefix/usr/$plugins/libpcxfilter.so" "prefix=$prefix/usr"; do
    got=$(pkg-config --variable="${pair%%=*}" pcxfilter)
    [ "$got" = "${pair#*=}" ] || { echo "pkg-config ${pair%%=*}: $got, not ${pair#*=}"; exit 1; }
  done
  cflags=$(pkg-config --cflags pcxfilter | sed "s/ *$//")
  [ "$cflags" = "-I$prefix/usr/include" ] || { echo "pkg-config --cflags: $cflags"; exit 1; }
  unset PKG_CONFIG_PATH
fi

# The installed tool finds the installed module (and the module its quantizer), even when
# moved with its prefix.
mv "$prefix/usr" "$prefix/moved"
root=$prefix/moved
out=$("$root/bin/pcxtool" info "$samples/badge.pcx")
echo "$out"
case "$out" in *": PCX "*) ;; *) echo "unexpected info output"; exit 1 ;; esac
"$root/bin/pcxtool" convert "$samples/badge.pcx" -o "$prefix/badge.png"
[ -s "$prefix/badge.png" ]
"$root/bin/pcxtool" convert "$samples/logo.png" "$samples/badge.pcx" --bits 8 -q \
  -o "$prefix/two.dcx"
[ -s "$prefix/two.dcx" ]

# pkg-config --define-prefix: the variables point into the moved tree.
if command -v pkg-config >/dev/null; then
  export PKG_CONFIG_PATH=$root/$libdir/pkgconfig
  plugindir=$(pkg-config --define-prefix --variable=plugindir pcxfilter)
  [ -e "$plugindir/libpcxfilter.so" ] || { echo "pkg-config plugindir: $plugindir"; exit 1; }
  module=$(pkg-config --define-prefix --variable=module pcxfilter)
  [ -e "$module" ] || { echo "pkg-config module: $module"; exit 1; }
  include=$(pkg-config --define-prefix --cflags-only-I pcxfilter | sed 's/^-I//; s/ *$//')
  [ -e "$include/pcxfilter/filter_api.h" ] || { echo "pkg-config includedir: $include"; exit 1; }
  unset PKG_CONFIG_PATH
fi

# The man page renders without warnings; the completion registers itself.
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$root/share/man/man1/pcxtool.1" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "man page warnings: $warnings"; exit 1; }
  MANWIDTH=80 man -l "$root/share/man/man1/pcxtool.1" 2>/dev/null | grep -q 'pcxtool convert' ||
    { echo "the man page does not render"; exit 1; }
fi
bash -c "source '$root/share/bash-completion/completions/pcxtool' && complete -p pcxtool" \
  >/dev/null || { echo "the completion does not load"; exit 1; }

# A separate host project: find_package, every header on its own, and a minimal host that
# probes, loads, saves and releases, under LeakSanitizer when the compiler has it.
leak_check=OFF
if echo 'int main() { return 0; }' |
   c++ -fsanitize=leak -x c++ - -o "$prefix/lsan-probe" 2>/dev/null; then
  leak_check=ON
fi
cmake -S "$(dirname "$0")/consumer" -B "$prefix/consumer" -G Ninja \
      -DCMAKE_PREFIX_PATH="$root" -DCONSUMER_LEAK_CHECK=$leak_check \
      -DCONSUMER_WERROR="$(sed -n 's/^PCX_WERROR:BOOL=//p' "$build/CMakeCache.txt")" >/dev/null
cmake --build "$prefix/consumer" >/dev/null
LSAN_OPTIONS=exitcode=23 "$prefix/consumer/consumer" "$prefix/two.dcx" "$prefix/again.dcx"
echo "install test passed (leak check $leak_check)"
