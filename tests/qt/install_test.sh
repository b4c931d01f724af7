#!/usr/bin/env bash
# Installs the build into a temporary prefix: the Qt plugins land in Qt's plugin folder under
# the prefix, find the installed libpcx, and read a PCX file when Qt is pointed at them;
# KDE's service files and the DCX MIME type come along. Nothing outside the prefix is written.
# Usage: install_test.sh BUILD_DIR SAMPLE PROBE_PROGRAM...  (one probe program a Qt version:
# each reads its argument with the plugins Qt finds, as --probe-read does)
set -euo pipefail
build=$1 sample=$2
shift 2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >"$prefix/install.log"
for probe in "$@"; do
  major=$(basename "$probe" | sed 's/^qt\([0-9]\).*/\1/')
  plugin=$(find "$prefix" -path "*/qt$major/plugins/imageformats/imageformat_pcx.so")
  [ -n "$plugin" ] || { echo "no Qt $major plugin under $prefix"; cat "$prefix/install.log"; exit 1; }
  libs=$(ldd "$plugin")
  grep -q "libpcx.so.0 => $prefix/" <<<"$libs" || {
    echo "the installed Qt $major plugin does not find the installed libpcx:"; echo "$libs"; exit 1; }
  QT_PLUGIN_PATH=$(dirname "$(dirname "$plugin")") "$probe" --probe-read "$sample"
  echo "Qt $major: $plugin reads $sample"
done
[ -f "$prefix/share/mime/packages/pcxfilter-dcx.xml" ]
if [ -e "$build/qt5" ]; then
  grep -q '^X-KDE-ImageFormat=dcx$' "$prefix/share/kservices5/qimageioplugins/pcxfilter-dcx.desktop"
fi
