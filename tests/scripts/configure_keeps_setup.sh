#!/usr/bin/env bash
# The build's configure step writes the default clientsetup.ini into the
# program folder only when the folder has none: the settings an
# administrator puts there survive the next configure (scripts/start.sh runs
# one at every start).
#
# Usage: configure_keeps_setup.sh <build folder> (unused: a build folder of
# its own is configured)
set -u

SOURCE=$(readlink -f "$(dirname "$0")/../..")

. "$(dirname "$0")/lib/harness.bash"

need cmake
BUILD=$WORK/build
SETUP=$BUILD/program/clientsetup.ini
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

configure() {
  cmake -S "$SOURCE" -B "$BUILD" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    >>"$WORK/configure.out" 2>&1 || fail "configure failed"
}

configure
cmp -s "$SETUP" "$SOURCE/app/clientsetup.ini"
check "a new program folder gets the default" $?

# The administrator's settings, as the README tells.
sed -i -e 's/^DoSSL=no$/DoSSL=yes/' -e 's/^Scramble table=$/Scramble table=00112233445566778899aabbccddeeff/' "$SETUP"
printf '[packages]\nMarker=0123456789abcdef\n' >>"$SETUP"
cp "$SETUP" "$WORK/edited.ini"
configure
cmp -s "$SETUP" "$WORK/edited.ini"
check "configure again: the edit survives" $?

# A deleted file comes back as the default.
rm "$SETUP"
configure
cmp -s "$SETUP" "$SOURCE/app/clientsetup.ini"
check "configure after the file was removed: the default again" $?

exit $FAILED
