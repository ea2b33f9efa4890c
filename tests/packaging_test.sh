#!/bin/sh
# The install rule, the man page, the README and HACKING.md, and the
# Homebrew formula's template: `cmake --install` into a temporary prefix
# yields the program and its man page; the page renders without a warning,
# names the options --help names and carries the version the program
# answers; every scripts/... and man ... command the two documents name
# exists; every command line of the program the README and the page show is
# one it takes; the release files the README names carry the version; the
# template parses; and the template, the documents and the macOS cross
# build's check name the same oldest macOS. (The formula scripts/release
# fills in is checked by release_test.py, with the release.)
# Usage: packaging_test.sh SOURCE_DIR BUILD_DIR VERSION RELEASE_DATE
set -eu
source_dir=$1
build_dir=$2
version=$3
release_date=$4

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/orvo-node-installer" || { echo "no bin/orvo-node-installer"; exit 1; }
page="$prefix/share/man/man1/orvo-node-installer.1"
test -f "$page" || { echo "no share/man/man1/orvo-node-installer.1"; exit 1; }

# The page as a terminal shows it, rendered by groff itself rather than
# through man, whose -l macOS's man lacks; -P-cbou leaves out the bold and
# underlining. Justified and wrapped: compare with runs of blanks and line
# feeds squeezed.
render() {
  groff -man -Tutf8 -P-cbou -rLL="$1"n -rLT="$1"n "$page"
}
rendered=$(render 80 2>&1 | tr -s " \n" "  ")
for expected in "install an ORVO node" "ADDRESS" "EXIT STATUS"; do
  case "$rendered" in
    *"$expected"*) ;;
    *) echo "man page lacks: $expected"; exit 1 ;;
  esac
done

# Every groff warning is an error.
warnings=$(groff -ww -z -man "$page" 2>&1) || { echo "groff failed: $warnings"; exit 1; }
[ -z "$warnings" ] || { echo "man page warnings: $warnings"; exit 1; }

# --help and the man page name the same options.
options_of() {
  tr ',' '\n' | sed -n 's/^ *\(-[-a-z]*\).*/\1/p' | sort
}
help_options=$("$prefix/bin/orvo-node-installer" --help |
  sed -n '/^Options:$/,/^$/p' | sed 1d | options_of)
man_options=$(render 200 2>/dev/null |
  sed -n '/^OPTIONS$/,/^[A-Z]/p' | grep -E '^ {7}-' | options_of)
[ -n "$help_options" ] || { echo "no options in --help"; exit 1; }
[ "$help_options" = "$man_options" ] || {
  echo "--help lists: $help_options"
  echo "man page lists: $man_options"
  exit 1
}

answer=$("$prefix/bin/orvo-node-installer" --version)
[ "$answer" = "orvo-node-installer $version" ] || { echo "--version said: $answer"; exit 1; }

# The page's version is the program's and its date the release's, both
# filled in by CMake.
page_date=$(sed -n 's/^\.TH [^"]*"\([^"]*\)".*/\1/p' "$page")
page_version=$(sed -n 's/^\.TH [^"]*"[^"]*" "\([^"]*\)".*/\1/p' "$page")
[ "$page_version" = "$answer" ] || {
  echo "the man page says \"$page_version\", --version says \"$answer\""
  exit 1
}
[ "$page_date" = "$release_date" ] || {
  echo "the man page is dated \"$page_date\", the release \"$release_date\""
  exit 1
}

# Every scripts/NAME and man NAME inside the documents' code (spans and
# fenced blocks, which may wrap across lines) names something that is there:
# a script of the tree, a page the install put in place.
for document in README.md HACKING.md; do
  code=$(sed 's/```[a-z]*/`/g' "$source_dir/$document" | tr '\n' ' ' |
    grep -o '`[^`]*`' || true)
  scripts=$(printf '%s\n' "$code" | grep -o 'scripts/[A-Za-z0-9][A-Za-z0-9_.-]*' | sort -u)
  pages=$(printf '%s\n' "$code" | grep -o '\<man [A-Za-z0-9][A-Za-z0-9_.-]*' |
    sed 's/^man //' | sort -u)
  [ -n "$scripts" ] || { echo "$document names no scripts/ command"; exit 1; }
  for script in $scripts; do
    case "$script" in
      *.sh) [ -f "$source_dir/$script" ] ;;   # sourced by the others
      *) [ -x "$source_dir/$script" ] ;;
    esac || { echo "$document names $script, which is not there"; exit 1; }
  done
  for name in $pages; do
    [ -f "$prefix/share/man/man1/$name.1" ] ||
      { echo "$document names man $name, which the install does not provide"; exit 1; }
  done
done

# Every command line of the program that the README and the man page show
# is one it takes, and the README's launchd agent is a property list that
# sets PATH (tests/support/document_commands.py says how it reads them).
python3 "$source_dir/tests/support/document_commands.py" \
  "$prefix/bin/orvo-node-installer" "$source_dir/README.md" "$page" >"$prefix/commands.log" ||
  { cat "$prefix/commands.log"; exit 1; }

# The README's download names the release files of this version.
for name in $(grep -o 'orvo-node-installer-[0-9][0-9.]*[0-9]' "$source_dir/README.md" | sort -u); do
  [ "$name" = "orvo-node-installer-$version" ] ||
    { echo "README.md names $name, not release $version"; exit 1; }
done
grep -q "^curl -LO https://.*/orvo-node-installer-$version-macos.tar.gz\$" "$source_dir/README.md" ||
  { echo "README.md does not download orvo-node-installer-$version-macos.tar.gz"; exit 1; }

formula="$source_dir/packaging/homebrew/orvo-node-installer.rb.in"
ruby -c "$formula" >/dev/null
# The oldest macOS the program is built and checked for is one number, the
# cross build's: the check of the executables, the formula (which takes a
# release's name) and the two documents say the same.
toolchain="$source_dir/cmake/MacosCrossToolchain.cmake"
floor=$(sed -n 's/^set(ORVO_MACOS_VERSION \([0-9][0-9.]*\))$/\1/p' "$toolchain")
case "$floor" in
  13.0) release=ventura name=Ventura darwin=22 ;;
  14.0) release=sonoma name=Sonoma darwin=23 ;;
  15.0) release=sequoia name=Sequoia darwin=24 ;;
  *) echo "no release known for the macOS floor \"$floor\" of $toolchain"; exit 1 ;;
esac
major=${floor%.0}
grep -q "^set(CMAKE_SYSTEM_VERSION $darwin.0)" "$toolchain" ||
  { echo "$toolchain: the Darwin version is not macOS $floor's ($darwin)"; exit 1; }
grep -q "\"minos $floor \"" "$source_dir/scripts/macos-checks.sh" ||
  { echo "scripts/macos-checks.sh does not check for minos $floor"; exit 1; }
grep -q "^  depends_on macos: :$release\$" "$formula" ||
  { echo "the formula lacks macOS $major ($release) as its floor"; exit 1; }
grep -q "^- macOS $major ($name) or later" "$source_dir/README.md" ||
  { echo "README.md does not name macOS $major ($name) as the floor"; exit 1; }
grep -q "^The program supports macOS $major ($name) and later" "$source_dir/HACKING.md" ||
  { echo "HACKING.md does not name macOS $major ($name) as the floor"; exit 1; }
# Boost only to build: the program built from source as the README says
# must not load a Homebrew Boost.
grep -q '^  -DORVO_BOOST_JSON_HEADER_ONLY=ON$' "$source_dir/README.md" ||
  { echo "README.md's build from source does not compile Boost.JSON in"; exit 1; }
echo "install rule and formula template ok"
