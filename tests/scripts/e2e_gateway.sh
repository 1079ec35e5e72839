#!/usr/bin/env bash
# End to end through the SSL gateway, under Xvfb: the user's certs folder
# holds two client certificates, each with its key, and the bundle of
# allowed servers; the program's set-up file holds the table the client
# certificates were issued with. The program starts with a connection file
# that has the SSL gateway on and one of the two certificates chosen, and
# connects by itself: its listener on 127.0.0.1 (first free port of 4000 to
# 4019) carries xfreerdp's session in TLS with that client certificate to
# the test TLS gateway, which accepts only certificates of its test CA and
# hands the decrypted Velox records to the test Velox server, which relays
# them to freerdp-shadow-cli with network-level authentication. The session
# comes up through the gateway (the server finishes xfreerdp's connection,
# xfreerdp's own window is viewable); when xfreerdp ends, the
# session's end stops the gateway and the program closes itself. The
# certificates are made with the openssl command. A second session from the
# same file then loses its display: the program ends within seconds all the
# same.
#
# Usage: e2e_gateway.sh <build folder>
set -u

BUILD=$(readlink -f "${1:?usage: e2e_gateway.sh <build folder>}")
GATEWAY=$BUILD/tests/tls_test_gateway
TESTS=$BUILD/tests/session_tests

. "$(dirname "$0")/lib/harness.bash"
need Xvfb xwininfo xmessage import xfreerdp freerdp-shadow-cli winpr-hash openssl md5sum "$GATEWAY" "$TESTS" \
  "$BUILD/program/kivraX64"
. "$(dirname "$0")/lib/client.bash"
CERTS=$APP_DIR/certs
GATEWAY_LOG=$APP_DIR/VerudiduZiraza_SSLGateway.utf8.log
TUNNEL_LOG=$GATEWAY_LOG
mkdir -p "$WORK/pki"

# ---- the remote-desktop server
PASSWORD='Gate way "pass"'
start_shadow_server tester "$PASSWORD" "$SERVER_DISPLAY"
# Its desktop shows a window of one colour, which the session window must
# show too.
DESKTOP_RGB="51 102 204"
DISPLAY=":$SERVER_DISPLAY" xmessage -bg '#3366cc' -fg white -geometry 1280x1024+0+0 \
  "The shadow server's desktop, seen through the SSL gateway" >"$WORK/xmessage.out" 2>&1 &
PIDS+=($!)

# ---- certificates
# The scramble table of this installation: row r is the hex digits turned
# left by r + 1 places, row 15 reversed.
DIGITS=0123456789abcdef
TABLE=
for r in $(seq 0 14); do TABLE+="${DIGITS:r+1}${DIGITS:0:r+1},"; done
TABLE+=$(rev <<<"$DIGITS")

# The pairing code of a key file: the MD5 of its bytes in hex, each digit at
# position i (from 1) looked up in row i mod 16 and replaced by the digit at
# the same place of row 15 - (i mod 16), upper-cased.
pairing_code() {
  md5sum "$1" | cut -c1-32 | awk -v table="$TABLE" '{
    split(table, row, ",")
    out = ""
    for (i = 1; i <= length($0); i++) {
      c = substr($0, i, 1); r = i % 16
      k = index(row[r + 1], c)
      out = out (k ? substr(row[16 - r], k, 1) : c)
    }
    print toupper(out)
  }'
}

PKI=$WORK/pki
ossl() { openssl "$@" 2>>"$WORK/openssl.out" >/dev/null || fail "openssl $1"; }
new_key() { ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
self_signed() {  # key, cert, subject
  ossl req -x509 -new -key "$1" -out "$2" -days 2 -subj "$3"
}
# client_pair NAME ISSUER COMMON-NAME: qorClient_NAME.key/.crt in $PKI, issued
# by ISSUER (files ISSUER.key/.crt), the locality the pairing code of the key.
client_pair() {
  local key=$PKI/qorClient_$1.key
  new_key "$key"
  ossl req -new -key "$key" -out "$PKI/$1.csr" -subj "/L=$(pairing_code "$key")/CN=$3"
  ossl x509 -req -in "$PKI/$1.csr" -CA "$PKI/$2.crt" -CAkey "$PKI/$2.key" -days 2 \
    -set_serial "0x$(openssl rand -hex 8)" -out "$PKI/qorClient_$1.crt"
}
new_key "$PKI/ca.key"
self_signed "$PKI/ca.key" "$PKI/ca.crt" "/L=Test/CN=Gateway test CA"
new_key "$PKI/stranger-ca.key"
self_signed "$PKI/stranger-ca.key" "$PKI/stranger-ca.crt" "/L=Test/CN=Stranger CA"
new_key "$PKI/gateway.key"
self_signed "$PKI/gateway.key" "$PKI/gateway.crt" "/L=Test Site/CN=gateway.test"
# The certificate the connection file chooses, and one the gateway refuses.
client_pair tester_1 ca "Tester Laptop"
client_pair other_2 stranger-ca "Other Laptop"

# ---- the gateway, relaying to the server
start_test_server gateway "$GATEWAY" --cert "$PKI/gateway.crt" --key "$PKI/gateway.key" \
  --client-ca "$PKI/ca.crt" --target "127.0.0.1:$SHADOW_PORT"
GATEWAY_PID=$SERVER_PID
GATEWAY_PORT=$SERVER_PORT

# ---- the installation: the program with a set-up file that has the table
PROGRAM=$WORK/program/kivraX64
mkdir -p "$WORK/program"
ln "$BUILD/program/kivraX64" "$PROGRAM" 2>/dev/null || cp "$BUILD/program/kivraX64" "$PROGRAM" ||
  fail "cannot copy the program"
cat >"$WORK/program/clientsetup.ini" <<EOF
[settings]
Language=
DoSSL=no
Certificate=
Certificate install option=merge

[certificates]
Scramble table=$TABLE
EOF

# ---- the user's certs folder
mkdir -p "$CERTS"
chmod 700 "$APP_DIR" "$CERTS"
for name in tester_1 other_2; do
  cp "$PKI/qorClient_$name.crt" "$PKI/qorClient_$name.key" "$CERTS/"
  chmod 600 "$CERTS/qorClient_$name.key"
done
cp "$PKI/gateway.crt" "$CERTS/qorServer_ALL.crt"

# ---- the connection file and the program
RDP_FILE=$WORK/gateway.rdp
write_connection_file "$RDP_FILE" "$PASSWORD" KX_E2E_HOST="127.0.0.1:$GATEWAY_PORT" KX_E2E_CERT="Tester Laptop"
grep -aq '^qor_connectbySSL:s:yes' "$RDP_FILE" || fail "the connection file does not switch the gateway on"
grep -aq '^qor_certificate:s:Tester Laptop' "$RDP_FILE" || fail "the connection file chooses no certificate"
section_start
start_program "$RDP_FILE"

# A pixel inside the session window has the server desktop's colour (the
# session's 16 bits a pixel round it a little).
shows_server_desktop() {
  local id pixel want i
  id=$(session_window_id)
  [ -n "$id" ] || return 1
  pixel=($(import -display ":$CLIENT_DISPLAY" -window "$id" -depth 8 -crop 1x1+400+300 txt:- 2>/dev/null |
    sed -n 's/^0,0: *(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p'))
  want=($DESKTOP_RGB)
  [ ${#pixel[@]} -eq 3 ] || return 1
  for i in 0 1 2; do
    [ $((pixel[i] - want[i])) -le 8 ] && [ $((want[i] - pixel[i])) -le 8 ] || return 1
  done
}

wait_for_listener gateway
check "both certificates are offered" \
  "$(since "$MAIN_LOG" | grep -aq 'Certificate: Tester Laptop' && since "$MAIN_LOG" | grep -aq 'Certificate: Other Laptop'; echo $?)"
check "the connection file's certificate is the one used" \
  "$(since "$MAIN_LOG" | grep -aq 'Selected certificate: Tester Laptop \[tester_1\]'; echo $?)"

check_session_up
check "the session window shows the server's desktop" "$(wait_for 30 shows_server_desktop; echo $?)"
# KX_E2E_SCREENSHOT=FILE keeps a picture of the client's screen.
[ -n "${KX_E2E_SCREENSHOT:-}" ] && import -display ":$CLIENT_DISPLAY" -window root "$KX_E2E_SCREENSHOT"
check_session_stands
check "xfreerdp connected to the gateway's listener" "$(since "$MAIN_LOG" | grep -aq "/v:127.0.0.1:$LOCAL_PORT"; echo $?)"
check "the server's certificate was taken on the gateway's word" \
  "$(since "$MAIN_LOG" | grep -aq 'Server certificate trusted'; echo $?)"
check "the gateway connected to the server's gateway" \
  "$(since "$GATEWAY_LOG" | grep -aq 'SSL Client connect'; echo $?)"
check "the gateway log names the cipher" "$(since "$GATEWAY_LOG" | grep -aq 'Cipher: .*TLSv1\.[23]'; echo $?)"
check "the password is in no log" "$(! grep -aqF "$PASSWORD" "$MAIN_LOG" "$GATEWAY_LOG"; echo $?)"

# ---- the end of the session
end_session
check "the session's end stopped the gateway" \
  "$(since "$MAIN_LOG" | grep -aq 'About to stop SSL client \[1\] 1: true'; echo $?)"
check "the listener is closed again" "$(listener_closed; echo $?)"
check "no gateway error for the user" "$(! since "$MAIN_LOG" | grep -aq 'SSLE[0-9]'; echo $?)"

# ---- what the gateway saw
kill -TERM "$GATEWAY_PID"
wait "$GATEWAY_PID"
value() { sed -n "s/^$1=//p" "$WORK/gateway.out" | head -1; }
check "one TLS connection, no refused one" \
  "$([ "$(value handshakes)" = 1 ] && [ "$(value failed_handshakes)" = 0 ]; echo $?)"
check "the client showed the chosen certificate" "$(value client_subject | grep -q 'CN *= *Tester Laptop'; echo $?)"
check "the gateway relayed bytes both ways" \
  "$([ "$(value relayed_from_client)" -gt 1000 ] && [ "$(value relayed_to_client)" -gt 1000 ]; echo $?)"
check "the opening named the client 127.0.0.1" "$([ "$(value r001)" = 127.0.0.1 ]; echo $?)"
check "the features record came" "$([ "$(value r006)" = yes ]; echo $?)"
check "the gateway's own record r010 came" "$(grep -q '^record=r010' "$WORK/gateway.out"; echo $?)"
check "session data went both ways" "$([ "$(value from_client)" -gt 1000 ] && [ "$(value to_client)" -gt 1000 ]; echo $?)"
check "the client spoke only Velox records" "$([ -z "$(value protocol_error)" ]; echo $?)"

# ---- a session whose display goes away
rm -f "$WORK/gateway.port"
start_test_server gateway "$GATEWAY" --cert "$PKI/gateway.crt" --key "$PKI/gateway.key" \
  --client-ca "$PKI/ca.crt" --target "127.0.0.1:$SHADOW_PORT" --port "$GATEWAY_PORT"
display_lost_during_session "$RDP_FILE" 'About to stop SSL client \[2\] 1: true'

[ $FAILED -eq 0 ] || { cat "$WORK/gateway.out" >&2; echo "program exit: $PROGRAM_EXIT" >&2; fail "some checks failed"; }
echo "PASS: a remote-desktop session through the SSL gateway"
exit 0
