# Sourced by the scripted tests after they define fail(): a scratch folder
# ($WORK), background processes ($PIDS) stopped when the script ends, and
# Xvfb on a free display.
WORK=$(mktemp -d "/tmp/kx-$(basename "$0" .sh).XXXXXX")
PIDS=()

cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# start_xvfb NAME SECONDS: Xvfb writes its display number to a pipe; sets
# DISPLAY_NUMBER.
start_xvfb() {
  local fifo=$WORK/displayfd.$1
  mkfifo "$fifo"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$fifo" >"$WORK/xvfb.$1.log" 2>&1 &
  PIDS+=($!)
  DISPLAY_NUMBER=
  read -r -t "$2" DISPLAY_NUMBER <"$fifo" || fail "Xvfb did not start"
}
