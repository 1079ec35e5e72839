#!/usr/bin/env bash
# End to end: the program starts under Xvfb with a private HOME, makes its
# application folder, writes the start-up block to its main log and shows
# its window; a second instance logs under a time-stamped name because the
# first holds the main log; SIGTERM closes each window like its Close button,
# and the program then runs its shutdown sequence and exits 0.
#
# Usage: start_xvfb.sh <build folder>
set -u

BUILD=$(readlink -f "${1:?usage: start_xvfb.sh <build folder>}")
PROGRAM=$BUILD/program/kivraX64

. "$(dirname "$0")/lib/harness.bash"

need Xvfb xwininfo "$PROGRAM"

start_xvfb client 20

HOME_DIR=$WORK/home
mkdir -p "$HOME_DIR" "$WORK/runtime"
chmod 700 "$WORK/runtime"
APP_DIR=$HOME_DIR/rdpAppDir
MAIN_LOG=$APP_DIR/VerudiduZiraza_FarmClient.utf8.log

run_client() {  # name of the output file
  env HOME="$HOME_DIR" DISPLAY=":$DISPLAY_NUMBER" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$WORK/runtime" \
    "$PROGRAM" >"$WORK/$1.out" 2>&1 &
  PIDS+=($!)
  LAST_PID=$!
}

has_startup_block() {  # log file
  [ -f "$1" ] && grep -aq "HomeDirectory   : $HOME_DIR" "$1" && grep -aq "Personal Trash  : " "$1" \
    && grep -aq "Begin InitSettings" "$1"
}

window_shown() { xwininfo -display ":$DISPLAY_NUMBER" -root -tree 2>/dev/null | grep -q '"Terminal Server Client"'; }

# Waits for the program to end; its exit code in EXIT_CODE.
wait_exit() {  # pid, seconds
  local i
  for i in $(seq 1 $(($2 * 10))); do
    if ! kill -0 "$1" 2>/dev/null; then
      wait "$1"
      EXIT_CODE=$?
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# ---- first instance
run_client first
FIRST=$LAST_PID
wait_for 120 test -d "$APP_DIR" || fail "no application folder $APP_DIR"
wait_for 120 has_startup_block "$MAIN_LOG" || fail "no start-up block in $MAIN_LOG"
wait_for 60 window_shown || fail "no main window on the display"
grep -aq "Setup file: $BUILD/program/clientsetup.ini" "$MAIN_LOG" || fail "clientsetup.ini messages missing"

# ---- second instance: the main log is taken
run_client second
SECOND=$LAST_PID
second_log() {
  local f
  for f in "$APP_DIR"/[0-9]*_VerudiduZiraza_FarmClient.utf8.log; do
    [ -f "$f" ] && has_startup_block "$f" && return 0
  done
  return 1
}
wait_for 120 second_log || fail "the second instance did not log under a time-stamped name"
ls "$APP_DIR" | grep -Eq '^[0-9]{17}_VerudiduZiraza_FarmClient\.utf8\.log$' || fail "time-stamped name has the wrong form"
kill -TERM "$SECOND"
wait_exit "$SECOND" 60 || fail "the second instance did not end"
[ "$EXIT_CODE" -eq 0 ] || fail "the second instance exited with $EXIT_CODE"

# ---- close the first
kill -TERM "$FIRST"
wait_exit "$FIRST" 60 || fail "the first instance did not end after SIGTERM"
[ "$EXIT_CODE" -eq 0 ] || fail "the first instance exited with $EXIT_CODE"
# The shutdown sequence saved the user ini a third time and the connection
# file, and the main log was stopped.
[ "$(grep -ac 'End WriteAllIniValues' "$MAIN_LOG")" -ge 3 ] || fail "no user-ini save at shutdown"
grep -aq "Version=6.1.119.1" "$APP_DIR/qor.ini" || fail "user ini without its version"
[ -f "$APP_DIR/qor_farm.rdp" ] || fail "connection file not saved at shutdown"
grep -aq "Log stopped" "$MAIN_LOG" || fail "main log not stopped"
if window_shown; then fail "a window is still shown"; fi

echo "PASS: start-up, second instance and shutdown"
exit 0
