#!/bin/sh
# No tracked file holds a line a merge left behind: seven "<", "=" or ">"
# at the start of a line, then a blank or the line's end. groff, the
# compiler's preprocessor inside a comment and Markdown all take such lines
# for text, so nothing else would notice. (git diff --check would, but it
# also reports the deliberate trailing blanks of the fuzz corpus.)
# Skips (status 77) when the source tree is not a git checkout of its own,
# an unpacked release say.
# Usage: conflict_markers_test.sh SOURCE_DIR
set -eu
source_dir=$1

top=$(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null) || {
  echo "not a git checkout: $source_dir"
  exit 77
}
# Inside some other repository (a release unpacked in a checkout of one's
# own), whose files are not ours to judge.
[ "$(cd "$top" && pwd -P)" = "$(cd "$source_dir" && pwd -P)" ] || {
  echo "not a git checkout of its own: $source_dir (inside $top)"
  exit 77
}

# Written with counts, so this file's own lines do not match.
status=0
found=$(git -C "$source_dir" grep -nE '^(<{7}|={7}|>{7})( |$)') || status=$?
case $status in
  0) printf 'conflict markers left by a merge:\n%s\n' "$found"; exit 1 ;;
  1) echo "no conflict markers" ;;
  *) echo "git grep failed (status $status)"; exit 1 ;;
esac
