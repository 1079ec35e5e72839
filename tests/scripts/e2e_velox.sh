#!/usr/bin/env bash
# End to end through the Velox tunnel, under Xvfb: the program starts with a
# connection file that has "Velox" on and connects by itself; its listener
# on 127.0.0.1 (first free port of 4000 to 4019) carries xfreerdp's session
# in Velox records to the test Velox server, which relays it to
# freerdp-shadow-cli with network-level authentication. xfreerdp's session
# window opens through the tunnel; when xfreerdp ends, the session's end
# stops the listener and the program closes itself.
#
# A second session from the same file is ended by the server: xfreerdp
# ends, the window comes back without a tunnel error. A third loses its
# display: the program ends within seconds all the same.
#
# Usage: e2e_velox.sh <build folder>
set -u

BUILD=$(readlink -f "${1:?usage: e2e_velox.sh <build folder>}")
PROGRAM=$BUILD/program/kivraX64
SERVER=$BUILD/tests/velox_test_server
TESTS=$BUILD/tests/session_tests

. "$(dirname "$0")/lib/harness.bash"
need Xvfb xwininfo xfreerdp freerdp-shadow-cli winpr-hash "$PROGRAM" "$SERVER" "$TESTS"
. "$(dirname "$0")/lib/client.bash"

# ---- the remote-desktop server
PASSWORD='Ve1ox pass "word"'
start_shadow_server tester "$PASSWORD" "$SERVER_DISPLAY"

# ---- the Velox server, relaying to it
start_test_server velox "$SERVER" --target "127.0.0.1:$SHADOW_PORT"
VELOX_PID=$SERVER_PID
VELOX_PORT=$SERVER_PORT

# ---- the connection file and the program
RDP_FILE=$WORK/velox.rdp
write_connection_file "$RDP_FILE" "$PASSWORD" KX_E2E_HOST="127.0.0.1:$VELOX_PORT" KX_E2E_CUSTOM=/cert:ignore
start_program "$RDP_FILE"
VELOX_LOG=$APP_DIR/VerudiduZiraza_Velox.utf8.log

wait_for_listener "Velox listener"
check "listener on the first free port of 4000 to 4019 ($LOCAL_PORT)" \
  "$(ok=0; for p in $(seq 4000 $((LOCAL_PORT - 1))); do
       grep -aq "Start_Velox_TCP_Client_Server: 127.0.0.1.$p " "$MAIN_LOG" || ok=1
     done; echo $ok)"

check_session_window
check_session_stands
check "xfreerdp connected to the tunnel" \
  "$(grep -aq "/v:127.0.0.1:$LOCAL_PORT" "$MAIN_LOG" || grep -aq "127.0.0.1:$LOCAL_PORT" "$MAIN_LOG"; echo $?)"
check "the tunnel opened its connection to the Velox server" \
  "$(grep -aq "Connect client to server \[c\]: 127.0.0.1 $VELOX_PORT" "$VELOX_LOG"; echo $?)"
check "the password is in no log" "$(! grep -aqF "$PASSWORD" "$MAIN_LOG" "$VELOX_LOG"; echo $?)"

# ---- the end of the session
end_session
check "the session's end stopped the listener" \
  "$(grep -aq 'About to Velox stop client 1 \[1\]: true' "$MAIN_LOG"; echo $?)"
check "the listener is closed again" "$(listener_closed; echo $?)"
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

# ---- a session the server ends: xfreerdp, which keeps sending and reads at
# its own pace, gets all that came before and sees the end; the window
# comes back (xfreerdp reports the lost network) and no tunnel error shows
rm -f "$WORK/velox.port"
start_test_server velox "$SERVER" --target "127.0.0.1:$SHADOW_PORT" --port "$VELOX_PORT"
VELOX_PID=$SERVER_PID
start_program "$RDP_FILE"
check_session_window
sleep 2
kill -TERM "$VELOX_PID"
wait "$VELOX_PID"
rdp_gone() { ! ps -o comm= --ppid "$PROGRAM_PID" | grep -q xfreerdp; }
wait_for 60 rdp_gone || fail "xfreerdp did not end after the server ended the session"
window_back() {
  local id
  id=$(xwininfo -display ":$CLIENT_DISPLAY" -root -tree 2>/dev/null |
    awk '/\("kivraX64" "kivraX64"\)/ && !/ 1x1\+/ { print $1; exit }')
  [ -n "$id" ] && xwininfo -display ":$CLIENT_DISPLAY" -id "$id" 2>/dev/null | grep -q IsViewable
}
check "the window came back after the server's end" "$(wait_for 20 window_back; echo $?)"
check "the tunnel took the server's end as a normal one" \
  "$(grep -aq 'Server closed the connection' "$VELOX_LOG"; echo $?)"
check "no tunnel error for the user after the server's end" "$(! grep -aq 'Velox: .*\[VeloxE' "$MAIN_LOG"; echo $?)"
kill -TERM "$PROGRAM_PID"
ended() { ! kill -0 "$PROGRAM_PID" 2>/dev/null; }
wait_for 30 ended || fail "the program did not close on SIGTERM"
wait "$PROGRAM_PID"
check "the program ended with 0 after SIGTERM" "$?"

# ---- a session whose display goes away
rm -f "$WORK/velox.port"
start_test_server velox "$SERVER" --target "127.0.0.1:$SHADOW_PORT" --port "$VELOX_PORT"
display_lost_during_session "$RDP_FILE" 'About to Velox stop client 1 \[2\]: true'

[ $FAILED -eq 0 ] || { cat "$WORK/velox.out" >&2; echo "program exit: $PROGRAM_EXIT" >&2; fail "some checks failed"; }
echo "PASS: a remote-desktop session through the Velox tunnel"
exit 0
