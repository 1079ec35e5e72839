#!/usr/bin/env bash
# End to end through the Velox tunnel, under Xvfb: the program starts with a
# connection file that has "Velox" on and connects by itself; its listener
# on 127.0.0.1 (first free port of 4000 to 4019) carries xfreerdp's session
# in Velox records to the test Velox server, which relays it to
# freerdp-shadow-cli with network-level authentication. xfreerdp's session
# window opens through the tunnel; when xfreerdp ends, the session's end
# stops the listener and the program closes itself.
#
# A session counts as up once freerdp-shadow-cli has finished xfreerdp's
# connection and xfreerdp's own window is viewable. A second session from
# the same file is ended by the server once it is up, in order: xfreerdp
# gets every byte the server wrote (counted on the loopback with tcpdump)
# and ends, the window comes back without a tunnel error. A third loses
# its display: the program ends within seconds all the same.
#
# Usage: e2e_velox.sh <build folder>
set -u

BUILD=$(readlink -f "${1:?usage: e2e_velox.sh <build folder>}")
PROGRAM=$BUILD/program/kivraX64
SERVER=$BUILD/tests/velox_test_server
TESTS=$BUILD/tests/session_tests

. "$(dirname "$0")/lib/harness.bash"
need Xvfb xwininfo xfreerdp freerdp-shadow-cli winpr-hash tcpdump convert display "$PROGRAM" "$SERVER" "$TESTS"
. "$(dirname "$0")/lib/client.bash"
VELOX_LOG=$APP_DIR/VerudiduZiraza_Velox.utf8.log
TUNNEL_LOG=$VELOX_LOG

# ---- the remote-desktop server
PASSWORD='Ve1ox pass "word"'
start_shadow_server tester "$PASSWORD" "$SERVER_DISPLAY"
# Its desktop shows a picture of noise, which no encoding makes small: a
# session's first screen is a stream of some 900 KB to xfreerdp, most of it
# still on its way when the session is up.
convert -size 800x600 xc:gray +noise Random -depth 8 "$WORK/noise.ppm" || fail "convert cannot make the picture"
DISPLAY=":$SERVER_DISPLAY" display -geometry +0+0 "$WORK/noise.ppm" >"$WORK/display.out" 2>&1 &
PIDS+=($!)
picture_shown() {
  local id
  id=$(xwininfo -display ":$SERVER_DISPLAY" -root -tree 2>/dev/null | awk '/"ImageMagick: noise/ { print $1; exit }')
  [ -n "$id" ] && xwininfo -display ":$SERVER_DISPLAY" -id "$id" 2>/dev/null | grep -q IsViewable
}
wait_for 60 picture_shown || fail "the server's desktop does not show the picture"

# ---- the Velox server, relaying to it
start_test_server velox "$SERVER" --target "127.0.0.1:$SHADOW_PORT"
VELOX_PID=$SERVER_PID
VELOX_PORT=$SERVER_PORT

# ---- the connection file and the program
RDP_FILE=$WORK/velox.rdp
write_connection_file "$RDP_FILE" "$PASSWORD" KX_E2E_HOST="127.0.0.1:$VELOX_PORT" KX_E2E_CUSTOM=/cert:ignore
section_start
start_program "$RDP_FILE"

wait_for_listener "Velox listener"
check "listener on the first free port of 4000 to 4019 ($LOCAL_PORT)" \
  "$(ok=0; for p in $(seq 4000 $((LOCAL_PORT - 1))); do
       since "$MAIN_LOG" | grep -aq "Start_Velox_TCP_Client_Server: 127.0.0.1.$p " || ok=1
     done; echo $ok)"

check_session_up
check_session_stands
check "xfreerdp connected to the tunnel" "$(since "$MAIN_LOG" | grep -aq "/v:127.0.0.1:$LOCAL_PORT"; echo $?)"
check "the tunnel opened its connection to the Velox server" \
  "$(since "$VELOX_LOG" | grep -aq "Connect client to server \[c\]: 127.0.0.1 $VELOX_PORT"; echo $?)"
check "the password is in no log" "$(! grep -aqF "$PASSWORD" "$MAIN_LOG" "$VELOX_LOG"; echo $?)"

# ---- the end of the session
end_session
check "the session's end stopped the listener" \
  "$(since "$MAIN_LOG" | grep -aq 'About to Velox stop client 1 \[1\]: true'; echo $?)"
check "the listener is closed again" "$(listener_closed; echo $?)"
check "the tunnel's connection ended" "$(since "$VELOX_LOG" | grep -aq 'Local Client disconnect'; echo $?)"
check "no tunnel error for the user" "$(! since "$MAIN_LOG" | grep -aq 'Velox: .*\[VeloxE'; echo $?)"

# ---- what the Velox server saw
kill -TERM "$VELOX_PID"
wait "$VELOX_PID"
value() { sed -n "s/^$1=//p" "$WORK/velox.out" | head -1; }
check "the Velox server got one connection" "$([ "$(value accepted)" = 1 ]; echo $?)"
check "the opening named the client 127.0.0.1" "$([ "$(value r001)" = 127.0.0.1 ]; echo $?)"
check "the features record came" "$([ "$(value r006)" = yes ]; echo $?)"
check "data went both ways" "$([ "$(value from_client)" -gt 1000 ] && [ "$(value to_client)" -gt 1000 ]; echo $?)"
check "the client spoke only Velox records" "$([ -z "$(value protocol_error)" ]; echo $?)"

# ---- a session the server ends once it is up, in order (all it queued is
# written, then its sending side ends): xfreerdp, which keeps sending and
# reads at its own pace, gets every byte the server wrote and sees the end;
# the window comes back (xfreerdp reports the lost network) and no tunnel
# error shows.

# tcpdump keeps the headers of the loopback's TCP on the tunnels' ports
# (4000 to 4019) from before the program starts, each packet in the file as
# it comes.
start_capture() {
  tcpdump -i lo -nn -s 128 -B 16384 -U --immediate-mode -Z root -w "$WORK/tunnel.pcap" 'tcp portrange 4000-4019' \
    >"$WORK/tcpdump.log" 2>&1 &
  CAPTURE_PID=$!
  PIDS+=($CAPTURE_PID)
  wait_for 20 grep -q 'listening on' "$WORK/tcpdump.log" || fail "tcpdump did not start"
}
# stop_capture: the capture ends; false when the kernel dropped packets.
stop_capture() {
  kill -INT "$CAPTURE_PID"
  wait "$CAPTURE_PID"
  grep -q '^0 packets dropped by kernel' "$WORK/tcpdump.log"
}
# xfreerdp_port: the local port of xfreerdp's connection to the tunnel's
# port LOCAL_PORT; sets CLIENT_PORT.
xfreerdp_port() {
  local rdp inode local_hex
  rdp=$(ps -o pid=,comm= --ppid "$PROGRAM_PID" | awk '$2 == "xfreerdp" { print $1; exit }')
  [ -n "$rdp" ] || return 1
  for inode in $(find "/proc/$rdp/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n'); do
    local_hex=$(awk -v inode="$inode" -v at="$(printf '0100007F:%04X' "$LOCAL_PORT")" \
      '$3 == at && $10 == inode { split($2, a, ":"); print a[2]; exit }' /proc/net/tcp)
    [ -n "$local_hex" ] && { CLIENT_PORT=$((16#$local_hex)); return 0; }
  done
  return 1
}
# acknowledged_by_client: the data bytes that xfreerdp's end (CLIENT_PORT)
# of its connection to LOCAL_PORT acknowledged in the capture (TCP sequence
# numbers: a retransmission counts once, the end's FIN not at all), and
# "ended" once the capture holds the connection's end (the tunnel's FIN
# acknowledged, or a reset), else "open".
acknowledged_by_client() {
  tcpdump -r "$WORK/tunnel.pcap" -nn -S "tcp port $LOCAL_PORT and tcp port $CLIENT_PORT" 2>/dev/null |
    awk -v tunnel="127.0.0.1.$LOCAL_PORT" -v client="127.0.0.1.$CLIENT_PORT" '
    function rel(v) { return (v - isn - 1 + 4294967296) % 4294967296 }
    {
      src = $3; dst = $5; sub(/:$/, "", dst)
      flags = ""; if (match($0, /Flags \[[^]]*\]/)) flags = substr($0, RSTART + 7, RLENGTH - 8)
      seq = ""; if (match($0, /seq [0-9]+(:[0-9]+)?/)) seq = substr($0, RSTART + 4, RLENGTH - 4)
      ack = ""; if (match($0, /, ack [0-9]+/)) ack = substr($0, RSTART + 6, RLENGTH - 6)
      if (flags ~ /R/) reset = 1
      if (src == tunnel && dst == client) {
        if (flags ~ /S/) { split(seq, s, ":"); isn = s[1]; have = 1 }
        if (flags ~ /F/) { n = split(seq, s, ":"); fin = s[n] }
      } else if (src == client && dst == tunnel && have && ack != "") {
        if (rel(ack) > most) most = rel(ack)
      }
    }
    END {
      if (!have) { print -1, "open"; exit }
      ended = reset ? "ended" : "open"
      if (fin != "" && most == rel(fin) + 1) { most--; ended = "ended" }
      print most + 0, ended
    }'
}
connection_ended() { [ "$(acknowledged_by_client | cut -d' ' -f2)" = ended ]; }

section_start
rm -f "$WORK/velox.port" "$WORK/velox.status"
start_capture
start_test_server velox "$SERVER" --target "127.0.0.1:$SHADOW_PORT" --port "$VELOX_PORT" \
  --status-file "$WORK/velox.status"
VELOX_PID=$SERVER_PID
start_program "$RDP_FILE"
wait_for_listener "Velox listener"
check_session_up
xfreerdp_port || fail "xfreerdp holds no connection to the tunnel's port $LOCAL_PORT"
status() { sed -n "s/^$1=//p" "$WORK/velox.status" 2>/dev/null; }
kill -USR1 "$VELOX_PID"
sending_ended() { [ "$(status sending_ended)" = 1 ]; }
wait_for 30 sending_ended || fail "the Velox server did not write all it had and end its sending side"
WRITTEN=$(status to_client)
rdp_gone() { ! ps -o comm= --ppid "$PROGRAM_PID" | grep -q xfreerdp; }
wait_for 60 rdp_gone || fail "xfreerdp did not end after the server ended the session"
window_back() {
  local id
  id=$(xwininfo -display ":$CLIENT_DISPLAY" -root -tree 2>/dev/null |
    awk '/\("kivraX64" "kivraX64"\)/ && !/ 1x1\+/ { print $1; exit }')
  [ -n "$id" ] && xwininfo -display ":$CLIENT_DISPLAY" -id "$id" 2>/dev/null | grep -q IsViewable
}
check "the window came back after the server's end" "$(wait_for 20 window_back; echo $?)"
CONNECTS=$(since "$VELOX_LOG" | grep -ac 'Velox Client connect')
if [ "$CONNECTS" -gt 1 ]; then
  check "xfreerdp connected again ($CONNECTS connections): the session was not up when the server ended it" 1
else
  check "xfreerdp made one connection" "$([ "$CONNECTS" = 1 ]; echo $?)"
  check "the tunnel took the server's end as a normal one" \
    "$(since "$VELOX_LOG" | grep -aq 'Server closed the connection'; echo $?)"
  check "no tunnel error for the user after the server's end" \
    "$(! since "$MAIN_LOG" | grep -aq 'Velox: .*\[VeloxE'; echo $?)"
fi
kill -TERM "$PROGRAM_PID"
ended() { ! kill -0 "$PROGRAM_PID" 2>/dev/null; }
wait_for 30 ended || fail "the program did not close on SIGTERM"
wait "$PROGRAM_PID"
check "the program ended with 0 after SIGTERM" "$?"
wait_for 20 connection_ended || fail "the capture does not show the end of xfreerdp's connection to the tunnel"
stop_capture || fail "tcpdump lost packets: $(grep dropped "$WORK/tcpdump.log")"
RECEIVED=$(acknowledged_by_client | cut -d' ' -f1)
check "xfreerdp got every byte the server wrote ($RECEIVED of $WRITTEN)" "$([ "$RECEIVED" = "$WRITTEN" ]; echo $?)"
kill -TERM "$VELOX_PID"
wait "$VELOX_PID"
check "the Velox server got one connection in this session" "$([ "$(value accepted)" = 1 ]; echo $?)"
check "the Velox server wrote nothing after its end" "$([ "$(value to_client)" = "$WRITTEN" ]; echo $?)"

# ---- a session whose display goes away
rm -f "$WORK/velox.port"
start_test_server velox "$SERVER" --target "127.0.0.1:$SHADOW_PORT" --port "$VELOX_PORT"
display_lost_during_session "$RDP_FILE" 'About to Velox stop client 1 \[2\]: true'

[ $FAILED -eq 0 ] || { cat "$WORK/velox.out" >&2; echo "program exit: $PROGRAM_EXIT" >&2; fail "some checks failed"; }
echo "PASS: a remote-desktop session through the Velox tunnel"
exit 0
