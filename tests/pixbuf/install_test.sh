#!/usr/bin/env bash
# Installs the build into a temporary prefix and opens a PCX file through the installed loader,
# which must find the installed module; the system's loader cache and MIME database are not
# touched (the prefix gets its own).
# Usage: install_test.sh BUILD_DIR SAMPLES_DIR
set -euo pipefail
build=$1 samples=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >"$prefix/install.log"
loader=$(find "$prefix" -name libpixbufloader-pcx.so)
cache=$(dirname "$(dirname "$loader")")/loaders.cache
[ -f "$cache" ] || { echo "no loader cache in the prefix"; cat "$prefix/install.log"; exit 1; }
grep -q "\"$loader\"" "$cache"
[ -f "$prefix/share/mime/packages/pcxfilter-dcx.xml" ] && [ -f "$prefix/share/mime/mime.cache" ]
grep -q '^MimeType=image/vnd.zbrush.pcx;image/x-pcx;image/x-dcx;$' \
  "$prefix/share/thumbnailers/pcx.thumbnailer"
# The installed loader, with no module beside it, loads through the installed module.
[ ! -e "$(dirname "$loader")/libpcxfilter.so" ]
GDK_PIXBUF_MODULE_FILE=$cache /usr/bin/python3 - "$samples/badge.pcx" <<'PY'
import sys
import gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf
p = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1])
assert p.get_width() > 0 and p.get_height() > 0
print("installed loader opened %s: %d x %d" % (sys.argv[1], p.get_width(), p.get_height()))
PY
