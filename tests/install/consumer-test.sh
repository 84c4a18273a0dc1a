#!/bin/sh
# consumer-test.sh BUILD_DIR HERE HEADER_LIST LIBDIR CMAKE GENERATOR MAKE_PROGRAM CXX README
#
# Installs the build tree BUILD_DIR into a new temporary prefix and uses it as
# a downstream host would:
#   - the headers under include/pylo are exactly those of HEADER_LIST, the
#     internal ones absent;
#   - the installed programs and libraries find the libraries of Pylo in the
#     prefix with no LD_LIBRARY_PATH, and the resource compiler is not
#     installed;
#   - the host of HERE/consumer is configured with find_package(Pylo) and
#     built, and both its programs print OK;
#   - its main.cpp is built again with pkg-config alone, and prints OK;
#   - the host of README's "A host in C++" is built with pkg-config alone;
#   - no host names a language standard: the package brings C++20 (the
#     compiler's default may be older);
#   - every installed header compiles on its own against the prefix
#     (HERE/headers).
# The prefix and everything built go away at the end. The hosts run with a
# home and a temporary directory of their own.
set -eu

build=$1 here=$2 header_list=$3 libdir=$4 cmake=$5 generator=$6 make_program=$7 cxx=$8 readme=$9

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "install.consumer: $*" >&2
    exit 1
}
# run LOG command...: runs the command, its output shown only on failure.
run() {
    log=$1
    shift
    "$@" >"$work/$log" 2>&1 || { cat "$work/$log"; fail "failed: $*"; }
}

mkdir "$work/prefix" "$work/home" "$work/tmp"
prefix=$(cd "$work/prefix" && pwd -P)
HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
TMPDIR=$work/tmp
export HOME XDG_CONFIG_HOME XDG_DATA_HOME TMPDIR
unset LD_LIBRARY_PATH

run install.log "$cmake" --install "$build" --prefix "$prefix"

# The headers: the public ones, and nothing else.
(cd "$prefix/include/pylo" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >"$work/installed"
LC_ALL=C sort "$header_list" >"$work/expected"
diff -u "$work/expected" "$work/installed" || fail "the installed headers are not the public ones"
for header in ui/DialogBuilder.h ui/Text1252.h platform/tesmo/imap/ImapListingReader.h; do
    [ ! -e "$prefix/include/pylo/$header" ] || fail "internal header $header installed"
done
[ -f "$prefix/include/pylo/manager/PyloManager.h" ] || fail "manager/PyloManager.h not installed"

# The programs and the libraries find the libraries of Pylo in the prefix.
[ ! -e "$prefix/bin/pylo-rc" ] || fail "the resource compiler is installed"
[ -x "$prefix/bin/pylo-settings" ] || fail "pylo-settings not installed"
for file in "$prefix/bin/"* "$prefix/$libdir/"lib*.so; do
    run ldd.log ldd "$file"
    ! grep "not found" "$work/ldd.log" || fail "$file misses libraries"
    ! grep -E 'lib(pylo|tesmo|pavrin)' "$work/ldd.log" | grep -v "=> $prefix/" ||
        fail "$file takes libraries of Pylo from outside the prefix"
done
if [ -e "$prefix/bin/pylo" ]; then
    run pylo-help.log "$prefix/bin/pylo" --help
fi

# A host through the CMake package.
run consumer-configure.log "$cmake" -S "$here/consumer" -B "$work/consumer" -G "$generator" \
    -DCMAKE_MAKE_PROGRAM="$make_program" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix"
run consumer-build.log "$cmake" --build "$work/consumer"
for program in consumer consumer-page; do
    output=$("$work/consumer/$program") || fail "$program: $output"
    [ "$output" = OK ] || fail "$program: $output"
done

# The same host through pkg-config.
PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
export PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs pylo) || fail "pkg-config knows no pylo"
pkg-config --exists pylo-ui || fail "pkg-config knows no pylo-ui"
# shellcheck disable=SC2086 # the flags are words
run pkg-config-build.log "$cxx" "$here/consumer/main.cpp" $flags -o "$work/consumer-pc"
output=$(LD_LIBRARY_PATH=$(pkg-config --variable=libdir pylo) "$work/consumer-pc") ||
    fail "consumer built with pkg-config: $output"
[ "$output" = OK ] || fail "consumer built with pkg-config: $output"

# The README's host, as it stands there: the first C++ block of its section
# "A host in C++". Built, not run: it would send mail.
awk '/^## A host in C\+\+/ { section = 1; next }
     /^## / { section = 0 }
     section && /^```cpp$/ && !done { inside = 1; next }
     inside && /^```$/ { inside = 0; done = 1 }
     inside { print }' "$readme" >"$work/readme-host.cpp"
[ -s "$work/readme-host.cpp" ] || fail "no C++ block in the section \"A host in C++\" of $readme"
# shellcheck disable=SC2086 # the flags are words
run readme-host-build.log "$cxx" "$work/readme-host.cpp" $flags -o "$work/readme-host"

# Every installed header on its own.
run headers-configure.log "$cmake" -S "$here/headers" -B "$work/headers" -G "$generator" \
    -DCMAKE_MAKE_PROGRAM="$make_program" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix"
run headers-build.log "$cmake" --build "$work/headers"
