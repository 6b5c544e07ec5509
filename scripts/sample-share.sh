#!/usr/bin/env bash
# Makes the small sample share scripts/run.sh backs up: folders (one nested
# four deep), text files, an empty one, a name with blanks and UTF-8,
# binary files of random bytes and a symbolic link. Usage: sample-share.sh DIR
# (made whole or not at all; DIR must not exist).
set -euo pipefail
dest=${1:?usage: sample-share.sh DIR}
if [[ -e "$dest" ]]; then
  echo "sample-share.sh: $dest exists" >&2
  exit 1
fi
tmp=$dest.making
rm -rf "$tmp"
mkdir -p "$tmp/docs/drafts/2026/december" "$tmp/photos/thumbs" "$tmp/data"

printf 'The sample share of scripts/run.sh.\nChange it, back it up, restore it.\n' > "$tmp/README.txt"
printf 'Notes\n=====\n- back up\n- restore\n- compare\n' > "$tmp/docs/notes.txt"
printf 'Quarterly report\n\nAll figures in euros.\n' > "$tmp/docs/report 2026 – Zürich.txt"
: > "$tmp/docs/empty.txt"
printf 'An idea four folders down.\n' > "$tmp/docs/drafts/2026/december/idea.md"
for i in $(seq 1 2000); do printf '%d,item-%d,%d\n' "$i" "$i" $((i * i % 977)); done > "$tmp/data/table.csv"
head -c $((2 * 1024 * 1024 + 123)) /dev/urandom > "$tmp/photos/holiday.raw"
head -c 4096 /dev/urandom > "$tmp/photos/thumbs/holiday.thumb"
ln -s docs/notes.txt "$tmp/latest-notes"

mv "$tmp" "$dest"
