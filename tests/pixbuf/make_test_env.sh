#!/usr/bin/env bash
# Makes what the gdk-pixbuf tests run against: a loader cache that lists the built loader and
# the system's loaders, and a MIME database that knows DCX files.
# Usage: make_test_env.sh QUERY_LOADERS LOADER SYSTEM_MODULEDIR MIME_XML OUTDIR [PRELOAD]
# PRELOAD is the sanitizer runtime a sanitized loader needs in a plain process.
set -euo pipefail
query=$1 loader=$2 sysdir=$3 xml=$4 out=$5 preload=${6:-}
rm -rf "$out"
mkdir -p "$out/share/mime/packages"
system=()
for f in "$sysdir"/*.so; do [ -e "$f" ] && system+=("$f"); done
if [ -n "$preload" ]; then
  LD_PRELOAD=$preload ASAN_OPTIONS=detect_leaks=0 "$query" "$loader" >"$out/loaders.cache.new"
else
  "$query" "$loader" >"$out/loaders.cache.new"
fi
grep -q '"image/x-dcx"' "$out/loaders.cache.new" || {
  echo "gdk-pixbuf-query-loaders did not list $loader" >&2
  exit 1
}
[ ${#system[@]} -eq 0 ] || "$query" "${system[@]}" | grep -v '^#' >>"$out/loaders.cache.new"
mv "$out/loaders.cache.new" "$out/loaders.cache"
cp "$xml" "$out/share/mime/packages/"
update-mime-database "$out/share/mime"
