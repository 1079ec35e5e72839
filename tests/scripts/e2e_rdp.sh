#!/usr/bin/env bash
# End to end: the launcher runs the real rdesktop and xfreerdp against real
# RDP servers on 127.0.0.1, under Xvfb.
#   - freerdp-shadow-cli with network-level authentication and a SAM file:
#     xfreerdp's session stands with the right password (handed over on the
#     program's standard input) and is refused with a wrong one, rdesktop
#     gives up ("CredSSP required by server"); a failed program brings the
#     window back on its Connection Log tab;
#   - xrdp: without credentials both programs show its login screen over TLS;
#     with credentials the password the program read from standard input
#     reaches the server (the server hands it to its session manager, which a
#     stand-in on 127.0.0.1 records), and a certificate the user refuses ends
#     the connection.
# The sessions run through the launcher itself: a disabled test of
# session_tests reads its settings from KX_E2E_* variables.
#
# Usage: e2e_rdp.sh <build folder>
set -u

BUILD=${1:?usage: e2e_rdp.sh <build folder>}
BIN=$BUILD/tests/session_tests

. "$(dirname "$0")/lib/harness.bash"

XRDP=$(command -v xrdp 2>/dev/null || echo /usr/sbin/xrdp)
need Xvfb rdesktop xfreerdp freerdp-shadow-cli winpr-hash openssl "$XRDP"
[ -x "$BIN" ] || fail "no test program $BIN"

start_xvfb client 10
CLIENT_DISPLAY=$DISPLAY_NUMBER
start_xvfb server 10
SERVER_DISPLAY=$DISPLAY_NUMBER

# ---- servers

RIGHT='Ri9ht pass "word"'
WRONG='wrong pass'
start_shadow_server tester "$RIGHT" "$SERVER_DISPLAY"

XRDP_PORT=$(free_port) || fail "no free port"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/xrdp-key.pem" -out "$WORK/xrdp-cert.pem" -days 2 \
  -subj /CN=localhost >/dev/null 2>&1 || fail "openssl req"
cat >"$WORK/xrdp.ini" <<EOF
[Globals]
ini_version=1
fork=false
port=tcp://127.0.0.1:$XRDP_PORT
use_vsock=false
security_layer=negotiate
crypt_level=high
certificate=$WORK/xrdp-cert.pem
key_file=$WORK/xrdp-key.pem
ssl_protocols=TLSv1.2, TLSv1.3
autorun=
allow_channels=true
max_bpp=32
new_cursors=true
[Logging]
LogFile=$WORK/xrdp.log
LogLevel=DEBUG
EnableSyslog=false
[Channels]
rdpdr=true
rdpsnd=true
drdynvc=true
cliprdr=true
[Xvnc]
name=Xvnc
lib=libvnc.so
username=ask
password=ask
ip=127.0.0.1
port=-1
EOF
"$XRDP" --nodaemon -c "$WORK/xrdp.ini" >"$WORK/xrdp.out" 2>&1 &
PIDS+=($!)
wait_for 15 port_open "$XRDP_PORT" || { cat "$WORK/xrdp.out" "$WORK/xrdp.log" >&2; fail "xrdp did not listen"; }

# xrdp hands credentials to its session manager on 127.0.0.1:3350 (from the
# system's sesman.ini); a stand-in records them when that port is free.
SESMAN_PORT=$(sed -n 's/^ListenPort=\([0-9]*\).*/\1/p' /etc/xrdp/sesman.ini 2>/dev/null | head -1)
SESMAN_PORT=${SESMAN_PORT:-3350}

# ---- sessions

# run <name> VAR=value ...: one session through the launcher; results in $WORK/<name>.result
run() {
  local name=$1
  shift
  env "$@" KX_E2E_RESULT="$WORK/$name.result" DISPLAY=":$CLIENT_DISPLAY" QT_QPA_PLATFORM=offscreen \
    "$BIN" --gtest_also_run_disabled_tests --gtest_filter='RdpLauncherEndToEnd.DISABLED_RunFromEnvironment' \
    >"$WORK/$name.out" 2>&1
  local rc=$?
  if [ $rc -ne 0 ] || [ ! -s "$WORK/$name.result" ]; then
    tail -40 "$WORK/$name.out" >&2
    check "$name: the launcher ran" 1
    return 1
  fi
  echo "---- $name: $(grep -c '^log=' "$WORK/$name.result") lines of program output" >&2
}

value() { sed -n "s/^$2=//p" "$WORK/$1.result" | head -1; }
count() { grep -c -- "$2" "$1" 2>/dev/null || true; }

# 1. xfreerdp, network-level authentication, the right password.
before=$(count "$WORK/shadow.log" 'client authentication failure')
run nla-right KX_E2E_KIND=1 KX_E2E_PORT="$SHADOW_PORT" KX_E2E_USER=tester KX_E2E_PASSWORD="$RIGHT" \
  KX_E2E_SECONDS=6 KX_E2E_TRUST=yes && {
  check "nla-right: session still running after 6 s" "$([ "$(value nla-right running)" = 1 ]; echo $?)"
  check "nla-right: server accepted the login" \
    "$([ "$(count "$WORK/shadow.log" 'client authentication failure')" = "$before" ]; echo $?)"
  check "nla-right: certificate question shown to the user" "$([ "$(value nla-right asked)" -ge 1 ]; echo $?)"
  check "nla-right: password not on the command line" \
    "$(! grep -q -F -- 'Ri9ht' <(grep '^arg=' "$WORK/nla-right.result"); echo $?)"
  check "nla-right: password not in the main log" "$([ "$(value nla-right password_in_main_log)" = 0 ]; echo $?)"
}

# 2. xfreerdp, network-level authentication, a wrong password.
before=$(count "$WORK/shadow.log" 'client authentication failure')
run nla-wrong KX_E2E_KIND=1 KX_E2E_PORT="$SHADOW_PORT" KX_E2E_USER=tester KX_E2E_PASSWORD="$WRONG" \
  KX_E2E_SECONDS=20 KX_E2E_TRUST=yes && {
  check "nla-wrong: program ended by itself" "$([ "$(value nla-wrong running)" = 0 ]; echo $?)"
  check "nla-wrong: server refused the login" \
    "$([ "$(count "$WORK/shadow.log" 'client authentication failure')" -gt "$before" ]; echo $?)"
  check "nla-wrong: the window shows the Connection Log" "$([ "$(value nla-wrong log_tab)" = 1 ]; echo $?)"
}
check "nla-right: a session ended on request shows no failure" "$([ "$(value nla-right log_tab)" = 0 ]; echo $?)"

# 2b. rdesktop cannot speak network-level authentication: it gives up, and
# the window shows why.
run nla-rdesktop KX_E2E_KIND=0 KX_E2E_PORT="$SHADOW_PORT" KX_E2E_USER=tester KX_E2E_PASSWORD="$RIGHT" \
  KX_E2E_SECONDS=20 KX_E2E_TRUST=yes && {
  check "nla-rdesktop: program ended by itself" "$([ "$(value nla-rdesktop running)" = 0 ]; echo $?)"
  check "nla-rdesktop: its reason is in the connection log" \
    "$(grep -q '^log=.*CredSSP required by server' "$WORK/nla-rdesktop.result"; echo $?)"
  check "nla-rdesktop: the window shows the Connection Log" "$([ "$(value nla-rdesktop log_tab)" = 1 ]; echo $?)"
  check "nla-rdesktop: password not in the main log" "$([ "$(value nla-rdesktop password_in_main_log)" = 0 ]; echo $?)"
}

# 3./4. Without credentials both programs show xrdp's login screen over TLS,
# with no custom options.
for kind in 0 1; do
  name=login-$kind
  before=$(count "$WORK/xrdp.log" 'draw login window')
  run "$name" KX_E2E_KIND=$kind KX_E2E_PORT="$XRDP_PORT" KX_E2E_SECONDS=5 KX_E2E_TRUST=yes && {
    check "$name: session still running after 5 s" "$([ "$(value "$name" running)" = 1 ]; echo $?)"
    check "$name: xrdp drew its login window" \
      "$([ "$(count "$WORK/xrdp.log" 'draw login window')" -gt "$before" ]; echo $?)"
    check "$name: certificate question shown to the user" "$([ "$(value "$name" asked)" -ge 1 ]; echo $?)"
  }
done
check "login over TLS" "$(grep -q 'TLS connection established' "$WORK/xrdp.log"; echo $?)"

# 5. A refused certificate ends the connection before the login screen.
before=$(count "$WORK/xrdp.log" 'draw login window')
run cert-no KX_E2E_KIND=1 KX_E2E_PORT="$XRDP_PORT" KX_E2E_SECONDS=10 \
  KX_E2E_TRUST=no && {
  check "cert-no: program ended" "$([ "$(value cert-no running)" = 0 ]; echo $?)"
  check "cert-no: no login window" "$([ "$(count "$WORK/xrdp.log" 'draw login window')" = "$before" ]; echo $?)"
}

# 6. With credentials rdesktop's password (read from its input) reaches the
# server, which logs on with it. (xfreerdp hands a password over only when the
# server asks for network-level authentication, checked with the shadow server
# above; xrdp has none and shows its login screen.)
for kind in 0; do
  name=pass-$kind
  run "$name" KX_E2E_KIND=$kind KX_E2E_PORT="$XRDP_PORT" KX_E2E_USER=tester KX_E2E_PASSWORD="$RIGHT" \
    KX_E2E_SECONDS=5 KX_E2E_TRUST=yes KX_E2E_SESMAN="$SESMAN_PORT" && {
    if [ "$(value "$name" sesman)" = busy ]; then
      echo "skip - $name: port $SESMAN_PORT is taken, the password check needs it" >&2
    else
      check "$name: server received the user name" "$([ "$(value "$name" sesman_has_user)" = 1 ]; echo $?)"
      check "$name: server received the password" "$([ "$(value "$name" sesman_has_password)" = 1 ]; echo $?)"
    fi
    check "$name: password not on the command line" \
      "$(! grep -q -F -- 'Ri9ht' <(grep '^arg=' "$WORK/$name.result"); echo $?)"
    check "$name: password not in the main log" "$([ "$(value "$name" password_in_main_log)" = 0 ]; echo $?)"
  }
done

if [ $FAILED -ne 0 ]; then
  echo "---- shadow server log (tail)" >&2
  tail -20 "$WORK/shadow.log" >&2
  echo "---- xrdp log (tail)" >&2
  tail -20 "$WORK/xrdp.log" >&2
  for f in "$WORK"/*.result; do
    echo "---- $f" >&2
    grep -v '^log=.*freerdp.utils' "$f" | tail -30 >&2
  done
  exit 1
fi
echo "all end-to-end checks passed"
