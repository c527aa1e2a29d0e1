#!/bin/sh
# Writes each image of assets/icon.ico as the hicolor PNG of its size, beside
# this script. Run it by hand after the icon changes; the PNGs are committed
# so that building and installing need no ImageMagick.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
ico=$here/../../assets/icon.ico
identify -format '%p %w\n' "$ico" | while read -r scene width; do
    convert "$ico[$scene]" -strip "PNG32:$here/file-encrypter-$width.png"
done
