#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a user of the install gets:
# the tool runs without --module, and a separate project finds headers and module.
set -euo pipefail
build=$1
samples=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix/usr" >/dev/null
libdir=$(cd "$prefix/usr" && ls -d lib*/pcxfilter | head -1 | xargs dirname)
for f in bin/pcxtool "$libdir/pcxfilter/libpcxfilter.so" "$libdir/libkestra.so" \
         include/pcxfilter/gen/array.h include/pcxfilter/plugin/filter_api.h \
         include/pcxfilter/plugin/records.h include/pcxfilter/plugin/format_desc.h \
         include/pcxfilter/plugin/pixel.h include/pcxfilter/platform/posix/pixel_frame.h \
         "$libdir/cmake/pcxfilter/pcxfilterConfig.cmake"; do
  [ -e "$prefix/usr/$f" ] || { echo "not installed: $f"; exit 1; }
done
# The installed tool finds the installed module, even when moved with its prefix.
mv "$prefix/usr" "$prefix/moved"
out=$("$prefix/moved/bin/pcxtool" info "$samples/badge.pcx")
echo "$out"
case "$out" in *": PCX "*) ;; *) echo "unexpected info output"; exit 1 ;; esac
"$prefix/moved/bin/pcxtool" convert "$samples/badge.pcx" -o "$prefix/badge.png"
[ -s "$prefix/badge.png" ]
# A separate host project: find_package, every header on its own, dlopen of the module.
cmake -S "$(dirname "$0")/consumer" -B "$prefix/consumer" -G Ninja \
      -DCMAKE_PREFIX_PATH="$prefix/moved" >/dev/null
cmake --build "$prefix/consumer" >/dev/null
"$prefix/consumer/consumer"
echo "install test passed"
