#!/bin/sh
# Assembles the clean boot sector (cleanboot.asm, beside this script) and
# writes its bytes as cure/boot_image.cpp. Run after changing the source;
# the boot test fails while the two disagree. Needs nasm.
set -e
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../boot_image.cpp"
bin=$(mktemp)
trap 'rm -f "$bin"' EXIT
nasm -f bin -o "$bin" "$here/cleanboot.asm"
size=$(wc -c < "$bin")
[ "$size" -eq 512 ] || { echo "mkimage.sh: the sector is $size bytes, not 512" >&2; exit 1; }
{
  echo "// The clean boot sector's bytes, as nasm assembles"
  echo "// cure/bootcode/cleanboot.asm (which says what they do); written by"
  echo "// cure/bootcode/mkimage.sh, not by hand."
  echo "//"
  echo "// State: none (constant data)."
  echo "#include \"cure/boot.h\""
  echo ""
  echo "const uint8_t kCleanBootImage[kBootSectorBytes] = {"
  od -An -v -tx1 -w16 "$bin" | sed -e 's/^ *//' -e 's/ *$//' -e 's/\([0-9a-f][0-9a-f]\)/0x\1,/g' -e 's/,$/,/' -e 's/^/    /'
  echo "};"
} > "$out"
