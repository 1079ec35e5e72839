#!/usr/bin/env bash
# End to end through the Velox tunnel, under Xvfb: the program starts with a
# connection file that has "Velox" on and connects by itself; its listener
# on 127.0.0.1 (first free port of 4000 to 4019) carries xfreerdp's session
# in Velox records to the test Velox server, which relays it to
# freerdp-shadow-cli with network-level authentication. xfreerdp's session
# window opens through the tunnel; when xfreerdp ends, the session's end
# stops the listener and the program closes itself.
#
# Usage: e2e_velox.sh <build folder>
set -u

BUILD=$(readlink -f "${1:?usage: e2e_velox.sh <build folder>}")
PROGRAM=$BUILD/program/kivraX64
SERVER=$BUILD/tests/velox_test_server
TESTS=$BUILD/tests/session_tests

fail() {
  echo "FAIL: $*" >&2
  for f in "$WORK"/*.out "$WORK"/shadow.log "$APP_DIR"/*.log; do
    [ -f "$f" ] && { echo "---- $f" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}
. "$(dirname "$0")/lib/harness.bash"

for p in Xvfb xwininfo xfreerdp freerdp-shadow-cli winpr-hash; do
  command -v "$p" >/dev/null 2>&1 || fail "missing $p (scripts/deps.sh installs it)"
done
for f in "$PROGRAM" "$SERVER" "$TESTS"; do [ -x "$f" ] || fail "no program $f"; done

free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

wait_for() {  # seconds, command...
  local seconds=$1
  shift
  local i
  for i in $(seq 1 $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

start_xvfb client 20
CLIENT_DISPLAY=$DISPLAY_NUMBER
start_xvfb server 20
SERVER_DISPLAY=$DISPLAY_NUMBER

HOME_DIR=$WORK/home
APP_DIR=$HOME_DIR/rdpAppDir
mkdir -p "$HOME_DIR" "$WORK/runtime"
chmod 700 "$WORK/runtime"

# ---- the remote-desktop server
PASSWORD='Ve1ox pass "word"'
winpr-hash -u tester -p "$PASSWORD" -f sam >"$WORK/sam" || fail "winpr-hash"
SHADOW_PORT=$(free_port) || fail "no free port"
mkdir -p "$WORK/shadow-home"
HOME=$WORK/shadow-home DISPLAY=:$SERVER_DISPLAY freerdp-shadow-cli /bind-address:127.0.0.1 "/port:$SHADOW_PORT" \
  /sec:nla +auth "/sam-file:$WORK/sam" >"$WORK/shadow.log" 2>&1 &
PIDS+=($!)
wait_for 15 port_open "$SHADOW_PORT" || fail "shadow server did not listen"

# ---- the Velox server, relaying to it
"$SERVER" --target "127.0.0.1:$SHADOW_PORT" --port-file "$WORK/velox.port" >"$WORK/velox.out" 2>&1 &
VELOX_PID=$!
PIDS+=($VELOX_PID)
wait_for 10 test -s "$WORK/velox.port" || fail "the test Velox server did not start"
VELOX_PORT=$(cat "$WORK/velox.port")

# ---- the connection file
RDP_FILE=$WORK/velox.rdp
KX_E2E_RDP_FILE=$RDP_FILE KX_E2E_HOST="127.0.0.1:$VELOX_PORT" KX_E2E_USER=tester KX_E2E_PASSWORD="$PASSWORD" \
  KX_E2E_CUSTOM=/cert:ignore HOME=$HOME_DIR QT_QPA_PLATFORM=offscreen \
  "$TESTS" --gtest_also_run_disabled_tests --gtest_filter='VeloxEndToEnd.DISABLED_WriteConnectionFile' \
  >"$WORK/write-rdp.out" 2>&1 || fail "cannot write the connection file"
grep -aq 'password 51' "$RDP_FILE" || fail "no password in the connection file"
grep -aqF "$PASSWORD" "$RDP_FILE" && fail "the password stands in clear in the connection file"

# ---- the program
env HOME="$HOME_DIR" DISPLAY=":$CLIENT_DISPLAY" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$WORK/runtime" \
  "$PROGRAM" "$RDP_FILE" >"$WORK/program.out" 2>&1 &
PROGRAM_PID=$!
PIDS+=($PROGRAM_PID)
MAIN_LOG=$APP_DIR/VerudiduZiraza_FarmClient.utf8.log
VELOX_LOG=$APP_DIR/VerudiduZiraza_Velox.utf8.log

FAILED=0
check() {  # description, condition result (0 ok)
  if [ "$2" -eq 0 ]; then
    echo "ok   - $1"
  else
    echo "FAIL - $1" >&2
    FAILED=1
  fi
}

session_window() {
  xwininfo -display ":$CLIENT_DISPLAY" -root -tree 2>/dev/null | grep -q '"tester :: 127.0.0.1'
}
started() { [ -f "$MAIN_LOG" ] && grep -aq 'Started client: 40[01][0-9]' "$MAIN_LOG"; }

wait_for 120 started || fail "the program did not start its Velox listener"
LOCAL_PORT=$(grep -ao 'Started client: 40[01][0-9]' "$MAIN_LOG" | head -1 | grep -o '[0-9]*$')
check "listener on the first free port of 4000 to 4019 ($LOCAL_PORT)" \
  "$(ok=0; for p in $(seq 4000 $((LOCAL_PORT - 1))); do
       grep -aq "Start_Velox_TCP_Client_Server: 127.0.0.1.$p " "$MAIN_LOG" || ok=1
     done; echo $ok)"

wait_for 120 session_window || fail "xfreerdp's session window did not open"
check "xfreerdp's session window is open" 0
# The session stands: still there a few seconds later.
sleep 4
check "the session window stays open" "$(session_window; echo $?)"
check "the server accepted the login" "$(! grep -q 'client authentication failure' "$WORK/shadow.log"; echo $?)"
check "xfreerdp connected to the tunnel" \
  "$(grep -aq "/v:127.0.0.1:$LOCAL_PORT" "$MAIN_LOG" || grep -aq "127.0.0.1:$LOCAL_PORT" "$MAIN_LOG"; echo $?)"
check "the tunnel opened its connection to the Velox server" \
  "$(grep -aq "Connect client to server \[c\]: 127.0.0.1 $VELOX_PORT" "$VELOX_LOG"; echo $?)"
check "the password is in no log" "$(! grep -aqF "$PASSWORD" "$MAIN_LOG" "$VELOX_LOG"; echo $?)"

# ---- the end of the session
RDP_PID=$(ps -o pid= --ppid "$PROGRAM_PID" | head -1 | tr -d ' ')
[ -n "$RDP_PID" ] || fail "no remote-desktop program under the program"
kill -TERM "$RDP_PID"
ended() { ! kill -0 "$PROGRAM_PID" 2>/dev/null; }
wait_for 60 ended || fail "the program did not close itself after the session"
wait "$PROGRAM_PID"
PROGRAM_EXIT=$?
check "the program ended with 0" "$PROGRAM_EXIT"
check "the session's end stopped the listener" \
  "$(grep -aq 'About to Velox stop client 1 \[1\]: true' "$MAIN_LOG"; echo $?)"
check "the listener's port is free again" "$(! port_open "$LOCAL_PORT"; echo $?)"
check "the tunnel's connection ended" "$(grep -aq 'Local Client disconnect' "$VELOX_LOG"; echo $?)"
check "no tunnel error for the user" "$(! grep -aq 'Velox: .*\[VeloxE' "$MAIN_LOG"; echo $?)"

# ---- what the Velox server saw
kill -TERM "$VELOX_PID"
wait "$VELOX_PID"
value() { sed -n "s/^$1=//p" "$WORK/velox.out" | head -1; }
check "the Velox server got one connection" "$([ "$(value accepted)" = 1 ]; echo $?)"
check "the opening named the client 127.0.0.1" "$([ "$(value r001)" = 127.0.0.1 ]; echo $?)"
check "the features record came" "$([ "$(value r006)" = yes ]; echo $?)"
check "data went both ways" "$([ "$(value from_client)" -gt 1000 ] && [ "$(value to_client)" -gt 1000 ]; echo $?)"
check "the client spoke only Velox records" "$([ -z "$(value protocol_error)" ]; echo $?)"

[ $FAILED -eq 0 ] || { cat "$WORK/velox.out" >&2; echo "program exit: $PROGRAM_EXIT" >&2; fail "some checks failed"; }
echo "PASS: a remote-desktop session through the Velox tunnel"
exit 0
