#!/usr/bin/env bash
# End to end through the Velox tunnel, under Xvfb: the program starts with a
# connection file that has "Velox" on and connects by itself; its listener
# on 127.0.0.1 (first free port of 4000 to 4019) carries xfreerdp's session
# in Velox records to the test Velox server, which relays it to
# freerdp-shadow-cli with network-level authentication. xfreerdp's session
# window opens through the tunnel; when xfreerdp ends, the session's end
# stops the listener and the program closes itself.
#
# A second session from the same file then loses its display: the program
# ends within seconds all the same.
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

# ---- a session whose display goes away
rm -f "$WORK/velox.port"
start_test_server velox "$SERVER" --target "127.0.0.1:$SHADOW_PORT" --port "$VELOX_PORT"
display_lost_during_session "$RDP_FILE" 'About to Velox stop client 1 \[2\]: true'

[ $FAILED -eq 0 ] || { cat "$WORK/velox.out" >&2; echo "program exit: $PROGRAM_EXIT" >&2; fail "some checks failed"; }
echo "PASS: a remote-desktop session through the Velox tunnel"
exit 0
