#!/usr/bin/env bash
# Makes the README's picture after a build: a journey in the real window over a generated home
# (tests/e2e/pictures/readme.mjs), its screenshot reduced to a palette of 128 colours without
# dithering, which keeps the text sharp at a third of the size.
#   ./scripts/readme_picture.sh [OUT.png]      (default docs/vellumry.png)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${VELLUMRY_BUILD_DIR:-"$root/build"}
out=${1:-"$root/docs/vellumry.png"}
# The picture stays well under what a README should make a reader download.
readonly max_bytes=$((200 * 1024))

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
VELLUMRY_PICTURE_FILE="$work/window.png" \
  "$root/tests/e2e/run_journey.sh" "$build_dir/vellumry" "$root/tests/e2e/pictures/readme.mjs" "$work/artifacts"
mkdir -p "$(dirname "$out")"
convert "$work/window.png" -strip -dither None -colors 128 "PNG8:$work/picture.png"
bytes=$(stat -c %s "$work/picture.png")
if ((bytes > max_bytes)); then
  echo "readme_picture: the picture takes $bytes bytes, more than $max_bytes; not written" >&2
  exit 1
fi
mv "$work/picture.png" "$out"
echo "readme_picture: $out, $bytes bytes"
