# Sourced by the scripted tests: a scratch folder ($WORK), background
# processes ($PIDS) stopped when the script ends, Xvfb on a free display,
# free ports, waits, the checks' tally ($FAILED), and fail(), which a script
# may define anew after sourcing this.
WORK=$(mktemp -d "/tmp/kx-$(basename "$0" .sh).XXXXXX")
PIDS=()
FAILED=0

fail() {
  echo "FAIL: $*" >&2
  for f in "$WORK"/*.out; do
    [ -f "$f" ] && { echo "---- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  [ -n "${KX_KEEP_WORK:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

# need PROGRAM...: each on the PATH or an executable file.
need() {
  local p
  for p in "$@"; do
    command -v "$p" >/dev/null 2>&1 || [ -x "$p" ] || fail "missing $p (scripts/deps.sh installs it)"
  done
}

# wait_for SECONDS COMMAND...: until the command succeeds.
wait_for() {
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

# A TCP port on 127.0.0.1 nothing answers at. Another run may take it before
# the caller binds it: callers that bind check that their server is the one
# that answers (start_listening_server).
free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 30000))
    if ! port_open "$port"; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# check DESCRIPTION RESULT (0 ok); a failed check sets FAILED.
check() {
  if [ "$2" -eq 0 ]; then
    echo "ok   - $1"
  else
    echo "FAIL - $1" >&2
    FAILED=1
  fi
}

# start_xvfb NAME SECONDS: Xvfb picks a free display and writes its number to
# a pipe once it serves it; sets DISPLAY_NUMBER. A busy machine can take
# long for that: the wait lasts while Xvfb runs, up to SECONDS. An Xvfb that
# ends first (it lost the display it picked to a server starting at the
# same moment) is started again, three times at most.
start_xvfb() {
  local attempt pid fifo fd rc waited
  for attempt in 1 2 3; do
    fifo=$WORK/displayfd.$1.$attempt
    mkfifo "$fifo"
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$fifo" >"$WORK/xvfb.$1.log" 2>&1 &
    pid=$!
    PIDS+=($pid)
    exec {fd}<"$fifo"
    DISPLAY_NUMBER=
    for ((waited = 0; waited < $2; waited++)); do
      read -r -t 1 -u "$fd" DISPLAY_NUMBER
      rc=$?
      # A number, or the end of the pipe: Xvfb has ended without one.
      [ -n "$DISPLAY_NUMBER" ] || [ $rc -le 128 ] && break
    done
    exec {fd}<&-
    [ -n "$DISPLAY_NUMBER" ] && return 0
    kill "$pid" 2>/dev/null
    echo "---- Xvfb ($1, attempt $attempt) did not start:" >&2
    tail -n 5 "$WORK/xvfb.$1.log" >&2
  done
  fail "Xvfb did not start"
}

# start_listening_server NAME SECONDS PROGRAM ARGS...: runs the program in
# the background with "@PORT@" in its arguments replaced by a free port, until
# it listens there, on a new port when it ends first (the port was taken);
# its output in $WORK/NAME.log; sets SERVER_PORT and SERVER_PID.
start_listening_server() {
  local name=$1 seconds=$2
  shift 2
  local attempt arg args
  for attempt in 1 2 3 4 5; do
    SERVER_PORT=$(free_port) || fail "no free port"
    args=()
    for arg in "$@"; do args+=("${arg//@PORT@/$SERVER_PORT}"); done
    "${args[@]}" >"$WORK/$name.log" 2>&1 &
    SERVER_PID=$!
    PIDS+=($SERVER_PID)
    listening() { ! kill -0 "$SERVER_PID" 2>/dev/null || port_open "$SERVER_PORT"; }
    wait_for "$seconds" listening || fail "$name did not listen"
    kill -0 "$SERVER_PID" 2>/dev/null && return 0
    echo "---- $name ended before it listened on $SERVER_PORT (attempt $attempt)" >&2
    tail -n 5 "$WORK/$name.log" >&2
  done
  fail "$name did not start"
}

# start_shadow_server USER PASSWORD DISPLAY: freerdp-shadow-cli on 127.0.0.1
# showing DISPLAY, with network-level authentication against a SAM file that
# knows USER with PASSWORD; its output in $WORK/shadow.log, line by line as
# it comes, with its notes ("Client from 127.0.0.1 is activated" once a
# client's connection is finished); sets SHADOW_PORT.
start_shadow_server() {
  winpr-hash -u "$1" -p "$2" -f sam >"$WORK/sam" || fail "winpr-hash"
  mkdir -p "$WORK/shadow-home"
  start_listening_server shadow 15 env HOME="$WORK/shadow-home" DISPLAY=":$3" WLOG_LEVEL=INFO \
    stdbuf -oL freerdp-shadow-cli \
    /bind-address:127.0.0.1 "/port:@PORT@" /sec:nla +auth "/sam-file:$WORK/sam"
  SHADOW_PORT=$SERVER_PORT
}

# start_test_server NAME PROGRAM ARGS...: a test server program of the build
# (velox_test_server, tls_test_gateway) on an ephemeral port it writes to a
# file; what it prints in $WORK/NAME.out; sets SERVER_PORT and SERVER_PID.
start_test_server() {
  local name=$1
  shift
  "$@" --port-file "$WORK/$name.port" >"$WORK/$name.out" 2>&1 &
  SERVER_PID=$!
  PIDS+=($SERVER_PID)
  wait_for 20 test -s "$WORK/$name.port" || fail "$name did not start"
  SERVER_PORT=$(cat "$WORK/$name.port")
}
