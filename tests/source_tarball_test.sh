#!/bin/sh
# The source tarball of scripts/release holds everything a build needs:
# unpacked elsewhere, it configures with the README's CMake options (its
# build from source), builds, installs into a temporary prefix, and the
# installed program answers --version with the release's version. Skips
# (status 77) where scripts/macos-build has made no builds under BUILD_ROOT,
# which scripts/release packs.
# Usage: source_tarball_test.sh SOURCE_DIR BUILD_ROOT VERSION
set -eu
source_dir=$1
builds=$2
version=$3

for arch in x86_64 arm64; do
  [ -f "$builds/macos-$arch/src/orvo-node-installer" ] || {
    echo "skipped: no macOS builds under $builds (scripts/macos-build makes them)"
    exit 77
  }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$source_dir/scripts/release" "$builds" "$scratch/release" >"$scratch/log" 2>&1 ||
  { cat "$scratch/log"; exit 1; }
mkdir "$scratch/unpacked"
tar -xzf "$scratch/release/orvo-node-installer-$version.tar.gz" -C "$scratch/unpacked"
tree=$scratch/unpacked/orvo-node-installer-$version
[ -f "$tree/CMakeLists.txt" ] ||
  { echo "the source tarball does not unpack into orvo-node-installer-$version"; exit 1; }

# The README's configure line, its continuations joined.
line=$(sed -n '/^cmake -S \. -B build /{
:more
/\\$/{
N
b more
}
s/\\\n */ /g
p
q
}' "$tree/README.md")
[ -n "$line" ] || { echo "the README shows no cmake -S . -B build line"; exit 1; }
set -- $line
shift 5
for option in "$@"; do
  case "$option" in
    -D*) ;;
    *) echo "the README's configure line has \"$option\", not a -D option"; exit 1 ;;
  esac
done

jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
[ "$jobs" -le 4 ] || jobs=4
# Chained: on the left of || the shell does not stop at a failure.
(cd "$tree" && cmake -S . -B build "$@" && cmake --build build --parallel "$jobs" &&
  cmake --install build --prefix "$scratch/prefix") >"$scratch/log" 2>&1 ||
  { tail -n 40 "$scratch/log"; exit 1; }

answer=$("$scratch/prefix/bin/orvo-node-installer" --version)
[ "$answer" = "orvo-node-installer $version" ] || { echo "--version said: $answer"; exit 1; }
[ -f "$scratch/prefix/share/man/man1/orvo-node-installer.1" ] || { echo "no man page installed"; exit 1; }
echo "the source tarball builds with $*, installs, and answers $answer"
