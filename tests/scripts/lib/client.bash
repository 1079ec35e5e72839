# Sourced by the scripted tests that run the program from a connection file
# against a remote-desktop server, after lib/harness.bash: two displays (the
# client's and the server's), a private HOME, the connection file written by
# session_tests as the window writes one, the program started with it, the
# logs of one section, xfreerdp's session window, the session coming up and
# its end.
# Needs: PROGRAM (the executable to start) and TESTS (session_tests); the
# script sets TUNNEL_LOG to the tunnel's log.

fail() {
  echo "FAIL: $*" >&2
  for f in "$WORK"/*.out "$WORK"/shadow.log "${APP_DIR:-/nonexistent}"/*.log; do
    [ -f "$f" ] && { echo "---- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

start_xvfb client 20
CLIENT_DISPLAY=$DISPLAY_NUMBER
CLIENT_XVFB_PID=${PIDS[-1]}
start_xvfb server 20
SERVER_DISPLAY=$DISPLAY_NUMBER

HOME_DIR=$WORK/home
APP_DIR=$HOME_DIR/rdpAppDir
MAIN_LOG=$APP_DIR/VerudiduZiraza_FarmClient.utf8.log
mkdir -p "$HOME_DIR" "$WORK/runtime"
chmod 700 "$WORK/runtime"

# write_connection_file FILE PASSWORD VAR=value...: with "Velox" on, xfreerdp,
# the user "tester" and the password saved (scrambled); further KX_E2E_*
# settings as the arguments give them.
write_connection_file() {
  local file=$1 password=$2
  shift 2
  env "$@" KX_E2E_RDP_FILE="$file" KX_E2E_USER=tester KX_E2E_PASSWORD="$password" HOME="$HOME_DIR" \
    QT_QPA_PLATFORM=offscreen "$TESTS" --gtest_also_run_disabled_tests \
    --gtest_filter='VeloxEndToEnd.DISABLED_WriteConnectionFile' >"$WORK/write-rdp.out" 2>&1 ||
    fail "cannot write the connection file"
  grep -aq 'password 51' "$file" || fail "no password in the connection file"
  grep -aqF "$password" "$file" && fail "the password stands in clear in the connection file"
}

# section_start: from here on, since() reads only what the main log, the
# tunnel's log and the remote-desktop server's log get: a section never
# takes an earlier session's lines for its own.
declare -A SECTION_AT=()
section_start() {
  local f
  SECTION_AT=()
  for f in "$MAIN_LOG" "${TUNNEL_LOG:-}" "$WORK/shadow.log"; do
    [ -n "$f" ] && SECTION_AT[$f]=$(stat -c %s "$f" 2>/dev/null || echo 0)
  done
}
# since FILE: what FILE got since the section started.
since() { [ -f "$1" ] && tail -c +$((${SECTION_AT[$1]:-0} + 1)) "$1"; }

# start_program FILE: the program on the client's display with the
# connection file, which makes it connect by itself; sets PROGRAM_PID.
start_program() {
  env HOME="$HOME_DIR" DISPLAY=":$CLIENT_DISPLAY" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$WORK/runtime" \
    "$PROGRAM" "$1" >"$WORK/program.out" 2>&1 &
  PROGRAM_PID=$!
  PIDS+=($PROGRAM_PID)
}

# The inodes of the sockets listening on 127.0.0.1:PORT.
listening_sockets() {
  awk -v at="$(printf '0100007F:%04X' "$1")" '$2 == at && $4 == "0A" { print $10 }' /proc/net/tcp
}

# wait_for_listener WHAT: until the main log names the local port the tunnel
# listens on (4000 to 4019) and the program holds a socket listening there;
# sets LOCAL_PORT and LISTENER_SOCKET (its inode). Every run on the machine
# starts at 4000, so once the program is gone its port may be another's: what
# tells that the listener was closed is its socket, not the port.
wait_for_listener() {
  started() { since "$MAIN_LOG" | grep -aq 'Started client: 40[01][0-9]'; }
  wait_for 120 started || fail "the program did not start its $1"
  LOCAL_PORT=$(since "$MAIN_LOG" | grep -ao 'Started client: 40[01][0-9]' | head -1 | grep -o '[0-9]*$')
  held() {
    local inode
    for inode in $(listening_sockets "$LOCAL_PORT"); do
      if find "/proc/$PROGRAM_PID/fd" -lname "socket:\[$inode\]" 2>/dev/null | grep -q .; then
        LISTENER_SOCKET=$inode
        return 0
      fi
    done
    return 1
  }
  wait_for 10 held || fail "the program does not listen on $LOCAL_PORT"
}

# listener_closed: no socket listens as the program's listener did.
listener_closed() { ! listening_sockets "$LOCAL_PORT" | grep -qx "$LISTENER_SOCKET"; }

# xfreerdp's own session window: its class (the program's main window has
# the same title), viewable.
session_window_id() {
  local id
  for id in $(xwininfo -display ":$CLIENT_DISPLAY" -root -tree 2>/dev/null |
    awk '/\("xfreerdp" "xfreerdp"\)/ { print $1 }'); do
    xwininfo -display ":$CLIENT_DISPLAY" -id "$id" 2>/dev/null | grep -q 'IsViewable' && { echo "$id"; return 0; }
  done
  return 1
}
session_window() { session_window_id >/dev/null; }

# The server's side of a session that is up: the remote-desktop server has
# finished a client's connection in this section.
server_activated() { since "$WORK/shadow.log" | grep -aq 'Client from 127\.0\.0\.1 is activated'; }
session_up() { server_activated && session_window; }

# The session comes up: the server finished its connection and xfreerdp's
# window is viewable.
check_session_up() {
  if ! wait_for 120 session_up; then
    server_activated || fail "the server did not finish xfreerdp's connection"
    fail "the server finished the connection, but xfreerdp's session window is not viewable"
  fi
  check "the server finished the connection and xfreerdp's session window is open" 0
}
# The session stands: a few seconds after it came up, its window is still
# open, and the server refused no login and finished no second connection.
check_session_stands() {
  sleep 3
  check "the session window stays open" "$(session_window; echo $?)"
  check "the server accepted the login" "$(! since "$WORK/shadow.log" | grep -aq 'client authentication failure'; echo $?)"
  check "the server finished one connection" \
    "$([ "$(since "$WORK/shadow.log" | grep -ac 'Client from 127\.0\.0\.1 is activated')" = 1 ]; echo $?)"
}

# end_session: xfreerdp ends; the program then closes itself; sets PROGRAM_EXIT.
end_session() {
  local rdp
  rdp=$(ps -o pid= --ppid "$PROGRAM_PID" | head -1 | tr -d ' ')
  [ -n "$rdp" ] || fail "no remote-desktop program under the program"
  kill -TERM "$rdp"
  ended() { ! kill -0 "$PROGRAM_PID" 2>/dev/null; }
  wait_for 60 ended || fail "the program did not close itself after the session"
  wait "$PROGRAM_PID"
  PROGRAM_EXIT=$?
  check "the program ended with 0" "$PROGRAM_EXIT"
}

# display_lost_during_session FILE STOP_LINE: a session from the connection
# file whose display server ends while it runs (as at a logout). The
# program ends within seconds, having stopped its tunnel (the main log's
# STOP_LINE, a pattern) and its main log on the way out.
display_lost_during_session() {
  section_start
  start_program "$1"
  wait_for 120 session_up || fail "the session was not up before the display was ended"
  kill -TERM "$CLIENT_XVFB_PID"
  ended() { ! kill -0 "$PROGRAM_PID" 2>/dev/null; }
  if ! wait_for 15 ended; then
    kill -KILL "$PROGRAM_PID"
    fail "the program did not end within 15 s of its display"
  fi
  wait "$PROGRAM_PID"
  check "the program ended within seconds of its display" 0
  check "the tunnel was stopped on the way out" "$(since "$MAIN_LOG" | grep -aq "$2"; echo $?)"
  check "the main log was stopped" "$(since "$MAIN_LOG" | grep -aq 'Log stopped'; echo $?)"
}
