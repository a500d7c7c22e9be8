#!/usr/bin/env bash
# The bootstrap as a fresh machine runs it: every Debian package reported
# missing, and apt printing its progress on stdout as apt-get update and
# install do. The Makefile reads the bootstrap's stdout as the dependency
# prefix, so stdout must be that prefix alone, one line.
#
# Nothing is installed, downloaded or built: dpkg-query, apt-get, sudo and
# npm are shims on PATH, a copy of the scripts runs without the web page
# beside it, and its cache holds only a link to the prefix this build was
# configured with (the real one stays untouched).
#
# Usage: bootstrap_stdout_test.sh PREFIX
set -euo pipefail

prefix=${1:?usage: bootstrap_stdout_test.sh PREFIX}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
[ -f "$prefix/.complete" ] || fail "no complete dependency prefix at '$prefix' (run make configure)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo/scripts" "$work/bin" "$work/cache"
cp -r "$repo/scripts/bootstrap.sh" "$repo/scripts/debian-packages.txt" "$repo/scripts/deps" "$work/repo/scripts/"
ln -s "$prefix" "$work/cache/$(basename "$prefix")"

cat > "$work/bin/dpkg-query" <<'SHIM'
#!/bin/sh
exit 1
SHIM
cat > "$work/bin/apt-get" <<SHIM
#!/bin/sh
echo "\$*" >> "$work/apt-calls"
echo "Get:1 http://deb.example bookworm InRelease [151 kB]"
echo "Reading package lists... (50%)"
echo "Setting up libexample (1.0) ..."
SHIM
cat > "$work/bin/sudo" <<'SHIM'
#!/bin/sh
exec "$@"
SHIM
cat > "$work/bin/npm" <<SHIM
#!/bin/sh
echo "npm \$*" >> "$work/npm-calls"
exit 1
SHIM
chmod +x "$work/bin/"*

status=0
PATH="$work/bin:$PATH" QUILLORY_DEPS_CACHE="$work/cache" \
    bash "$work/repo/scripts/bootstrap.sh" >"$work/stdout" 2>"$work/stderr" || status=$?

[ ! -e "$work/npm-calls" ] ||
    fail "the bootstrap wanted to download ($(cat "$work/npm-calls")): this build's prefix is not the one the scripts now compute; run make configure"
[ "$status" -eq 0 ] || fail "the bootstrap failed ($status): $(cat "$work/stderr")"
grep -q '^install' "$work/apt-calls" 2>/dev/null || fail "apt-get install never ran: not every package was missing"
printf '%s\n' "$work/cache/$(basename "$prefix")" > "$work/expected"
cmp -s "$work/expected" "$work/stdout" || fail "stdout is not the prefix alone:
$(cat "$work/stdout")"
echo "stdout is the prefix alone"
