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
build_c() {
  cc -std=c99 "${flags[@]}" "${leak[@]}" "$1" $(pkg-config --cflags --libs libpcx) -o "$2"
}
export LSAN_OPTIONS=exitcode=23

# The guide's examples, in the order they stand: the reader, then the writer.
awk -v dir="$prefix" '/^```c$/ { n++; out = dir "/example" n ".c"; next }
                      /^```$/ { out = ""; next }
                      out != "" { print > out }' "$source/docs/libpcx.md"
[ -f "$prefix/example1.c" ] && [ -f "$prefix/example2.c" ] ||
  { echo "docs/libpcx.md lacks its examples"; exit 1; }
build_c "$prefix/example1.c" "$prefix/pcxinfo"
build_c "$prefix/example2.c" "$prefix/mkdcx"
"$prefix/mkdcx" "$prefix/made.dcx" >/dev/null
listing=$("$prefix/pcxinfo" "$prefix/made.dcx")
grep -q "DCX, 3 pages" <<<"$listing" || { echo "the written example: $listing"; exit 1; }
grep -q "page 1: 64x48, 1 x 4 bits, header colour map (16 entries), top left #ff0000" \
  <<<"$listing" || { echo "the exact page: $listing"; exit 1; }
grep -q "page 3: 64x48, 1 x 1 bits, black and white" <<<"$listing" ||
  { echo "the appended page: $listing"; exit 1; }

# find_package(libpcx) and its target, from a separate CMake project.
mkdir -p "$prefix/cmake-consumer"
cat >"$prefix/cmake-consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(libpcx_consumer LANGUAGES C)
find_package(libpcx 0.1 REQUIRED)
add_executable(pcxinfo "$prefix/example1.c")
set_target_properties(pcxinfo PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON)
target_compile_options(pcxinfo PRIVATE -Wall -Wextra -pedantic -Werror)
target_link_libraries(pcxinfo PRIVATE libpcx::pcx)
CMAKE
cmake -S "$prefix/cmake-consumer" -B "$prefix/cmake-consumer/build" \
      -DCMAKE_PREFIX_PATH="$root" >/dev/null
cmake --build "$prefix/cmake-consumer/build" >/dev/null
"$prefix/cmake-consumer/build/pcxinfo" "$prefix/made.dcx" | grep -q "DCX, 3 pages" ||
  { echo "the find_package consumer"; exit 1; }

build_c "$source/tests/libpcx/consumer/consumer.c" "$prefix/consumer"
"$prefix/consumer" "$prefix/made.dcx" "$@" >/dev/null

echo "libpcx install test passed (leak check ${leak[*]:-off})"
