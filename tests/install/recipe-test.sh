#!/bin/sh
# recipe-test.sh SOURCE_DIR CMAKE
#
# The build-and-install recipe of SOURCE_DIR/README.md ("Building and
# installing") works as written: its first sh block holds a configure line
# "cmake -S . -B DIR ...", a build line "cmake --build DIR" and an install
# line "cmake --install DIR --prefix PREFIX". The configure line runs as it
# stands (DIR moved to a temporary directory) and must give a Release tree
# without tests; the build and install lines must name its DIR. Building and
# installing themselves are what install.consumer checks.
set -eu

source_dir=$1 cmake=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "install.recipe: $*" >&2
    exit 1
}

awk '/^## Building and installing/ { section = 1; next }
     /^## / { section = 0 }
     section && /^```sh$/ && !done { inside = 1; next }
     inside && /^```$/ { inside = 0; done = 1 }
     inside { print }' "$source_dir/README.md" | sed 's/[ ]*#.*$//' >"$work/recipe"
[ -s "$work/recipe" ] || fail "README.md has no sh block under \"Building and installing\""

configure=$(grep '^cmake -S \. -B ' "$work/recipe") || fail "no line \"cmake -S . -B DIR ...\""
dir=$(printf '%s\n' "$configure" | sed 's/^cmake -S \. -B \([^ ]*\).*/\1/')
grep -qx "cmake --build $dir" "$work/recipe" || fail "no line \"cmake --build $dir\""
grep -q "^cmake --install $dir --prefix [^ ]" "$work/recipe" ||
    fail "no line \"cmake --install $dir --prefix PREFIX\""

# The configure line as written, into a directory of the test's own.
arguments=$(printf '%s\n' "$configure" | sed "s|^cmake -S \. -B $dir||")
# shellcheck disable=SC2086 # the recipe's arguments are words
(cd "$source_dir" && "$cmake" -S . -B "$work/tree" $arguments) >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "the configure line fails: $configure"; }
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$work/tree/CMakeCache.txt" || fail "not a Release tree"
grep -qx 'PYLO_BUILD_TESTS:BOOL=OFF' "$work/tree/CMakeCache.txt" || fail "the tests are built"
[ ! -e "$work/tree/tests" ] || fail "the tree has the tests' directory"
