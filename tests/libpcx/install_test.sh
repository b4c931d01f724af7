#!/bin/bash
# libpcx installed into a temporary prefix and moved: a C99 program built with
# `pkg-config --cflags --libs libpcx` reads every file it is given (under LeakSanitizer when
# the compiler has it), the examples of docs/libpcx.md build and run, the header compiles as
# C99 and as C++ with every warning, and the library exports nothing but pcx_*.
set -euo pipefail
build=$1 source=$2
shift 2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix/first/usr" >/dev/null
mv "$prefix/first/usr" "$prefix/usr"
root=$prefix/usr
export PKG_CONFIG_PATH=$root/lib/pkgconfig
export LD_LIBRARY_PATH=$root/lib

[ "$(readelf -d "$root/lib/libpcx.so.0" | sed -n 's/.*soname: \[\(.*\)\]/\1/p')" = libpcx.so.0 ] ||
  { echo "libpcx.so.0 has no soname libpcx.so.0"; exit 1; }
others=$(nm -D --defined-only "$root/lib/libpcx.so.0" | awk '{print $3}' | grep -v '^pcx_' || true)
[ -z "$others" ] || { echo "exported besides pcx_*: $others"; exit 1; }

flags=(-Wall -Wextra -pedantic -Werror)
echo '#include <pcx/pcx.h>' > "$prefix/header.c"
cc -std=c99 "${flags[@]}" $(pkg-config --cflags libpcx) -c "$prefix/header.c" -o /dev/null
c++ -x c++ -std=c++11 "${flags[@]}" $(pkg-config --cflags libpcx) -c "$prefix/header.c" -o /dev/null

leak=()
if echo 'int main(void) { return 0; }' | cc -fsanitize=leak -x c - -o "$prefix/probe" 2>/dev/null; then
  leak=(-fsanitize=leak -fno-omit-frame-pointer)
fi
cc -std=c99 "${flags[@]}" "${leak[@]}" "$source/tests/libpcx/consumer/consumer.c" \
   $(pkg-config --cflags --libs libpcx) -o "$prefix/consumer"
LSAN_OPTIONS=exitcode=23 "$prefix/consumer" "$@" >/dev/null

echo "libpcx install test passed (leak check ${leak[*]:-off})"
