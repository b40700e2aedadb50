#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Adds deb-src entries for the system's Debian suites when apt has none, so that
# `apt-get source` works; says what it did. Leaves a system that has any deb-src alone.
set -euo pipefail
if grep -rqsE '^\s*(deb-src\s|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  exit 0
fi
out=/etc/apt/sources.list.d/vaviradur-deb-src.sources
: > "$out.tmp"
# deb822 files: copy each stanza of Debian's own archives with its type set to deb-src.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && [ "$f" != "$out" ] || continue
  awk 'BEGIN { RS=""; ORS="\n\n" }
       /URIs:[^\n]*debian/ { gsub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >> "$out.tmp"
done
# One-line lists: the same for their "deb" lines.
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  grep -E '^\s*deb\s.*debian' "$f" | sed -E 's/^\s*deb\s/deb-src /' >> "$out.list.tmp" || true
done
added=""
# Puts a non-empty list in place and says so.
place() {
  if [ -s "$1" ]; then
    mv "$1" "$2"
    echo "No deb-src entry found: added $2 for the source packages." >&2
    added=1
  else
    rm -f "$1"
  fi
}
place "$out.tmp" "$out"
place "$out.list.tmp" "${out%.sources}.list"
if [ -z "$added" ]; then
  echo "No deb-src entry found and no Debian archive to copy one from; add one for apt-get source." >&2
  exit 1
fi
apt-get update -qq
