# Private services for the tests that need a display or a sound server.
# Source this file, then call start_xvfb and/or start_pulse; stop_services
# stops what was started, by pid. Nothing here touches the user's own X server,
# sound server or home folder.
#
#   start_xvfb   exports DISPLAY (Xvfb picks a free display itself)
#   start_pulse  exports XDG_RUNTIME_DIR and PULSE_SERVER: a private PulseAudio
#                server whose default sink is a null sink "qv_null" and whose
#                default source is that sink's monitor

QV_SERVICE_PIDS=()
QV_SERVICE_DIRS=()

start_xvfb() {
  local fifo display
  fifo="$(mktemp -u /tmp/qv-xvfb.XXXXXX)"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x720x24 3>"$fifo" >/dev/null 2>&1 &
  QV_SERVICE_PIDS+=("$!")
  if ! read -r -t 30 display <"$fifo"; then
    rm -f "$fifo"
    echo "services: Xvfb did not start" >&2
    return 1
  fi
  rm -f "$fifo"
  export DISPLAY=":$display"
  echo "services: Xvfb on $DISPLAY (pid ${QV_SERVICE_PIDS[-1]})" >&2
}

start_pulse() {
  local dir
  dir="$(mktemp -d /tmp/qv-pulse.XXXXXX)"
  chmod 700 "$dir"
  QV_SERVICE_DIRS+=("$dir")
  # -D returns once the daemon is ready. As root PulseAudio only warns.
  HOME="$dir" XDG_RUNTIME_DIR="$dir" XDG_CONFIG_HOME="$dir" \
    pulseaudio -D -n --exit-idle-time=-1 --log-target=stderr --log-level=error \
      -L "module-native-protocol-unix auth-anonymous=1" \
      -L "module-null-sink sink_name=qv_null rate=48000 channels=2" \
      -L "module-always-sink" 2>/dev/null || true
  if [ ! -f "$dir/pulse/pid" ]; then
    echo "services: PulseAudio did not start" >&2
    return 1
  fi
  QV_SERVICE_PIDS+=("$(cat "$dir/pulse/pid")")
  export XDG_RUNTIME_DIR="$dir"
  export PULSE_SERVER="unix:$dir/pulse/native"
  echo "services: PulseAudio at $PULSE_SERVER (pid ${QV_SERVICE_PIDS[-1]})" >&2
}

stop_services() {
  local pid dir
  for pid in "${QV_SERVICE_PIDS[@]+"${QV_SERVICE_PIDS[@]}"}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${QV_SERVICE_PIDS[@]+"${QV_SERVICE_PIDS[@]}"}"; do
    # Not our child when daemonised: wait by watching the pid.
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  for dir in "${QV_SERVICE_DIRS[@]+"${QV_SERVICE_DIRS[@]}"}"; do
    rm -rf "$dir"
  done
  QV_SERVICE_PIDS=()
  QV_SERVICE_DIRS=()
}
