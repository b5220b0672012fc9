#!/usr/bin/env bash
# The cost of a network port: whole BL runs of the built executable (median wall time with
# hyperfine) against the device simulator on a pseudo-terminal, on its own TCP port (raw TCP over
# loopback), and behind ser2net in raw and in RFC 2217 mode (when ser2net is installed; in
# RFC 2217 mode it runs with the tests' modem-line library preloaded). Every run is a whole
# dialogue: open, 500 ms pause, password, connect reply, BL, list, the 1 ms exit timer; the
# pause and the device's reply times are the same in every row, so the differences are the
# port's.
# Usage: bench/network.sh [build-dir]     (an optimised build; only 127.0.0.1 is used)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp "$build/nivra" "$work/nivra"
cd "$work"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# start_sim NAME ARGS...: a simulator serving sessions until the end; waits for its ready line.
start_sim() {
  local name=$1
  shift
  mkfifo "$name.out"
  "$build/nivra-sim" --sessions 0 --time-limit 3600 --quiet "$@" >"$name.out" &
  pids+=($!)
  exec {fd}<"$name.out"
  read -r -t 20 line <&"$fd"
  echo "$line" >"$name.ready"
  cat <&"$fd" >/dev/null &
}
start_sim pty --link "$work/tty-pty"
start_sim tcp --listen 127.0.0.1:0
tcp_port=$(sed 's/.*://' tcp.ready)
ports="COM1=$work/tty-pty\r\nCOM2=socket://127.0.0.1:$tcp_port\r\n"
names=(-n "pty (local port)" "./nivra 1 0000 BL" -n "simulator TCP port (raw, loopback)" "./nivra 2 0000 BL")
ser2net=$(command -v ser2net || true)
[ -z "$ser2net" ] && [ -x /usr/sbin/ser2net ] && ser2net=/usr/sbin/ser2net
if [ -n "$ser2net" ]; then
  start_sim s2n --link "$work/tty-s2n"
  raw_port=$(free_port)
  rfc_port=$(free_port)
  cat >ser2net.yaml <<YAML
connection: &raw
  accepter: tcp,127.0.0.1,$raw_port
  connector: serialdev,$work/tty-s2n,9600n81,local
connection: &rfc2217
  accepter: telnet(rfc2217),tcp,127.0.0.1,$rfc_port
  connector: serialdev,$work/tty-s2n,9600n81,local
YAML
  LD_PRELOAD="$build/libnivra_modem_lines_preload.so" "$ser2net" -n -c ser2net.yaml -P s2n.pid \
    2>/dev/null &
  pids+=($!)
  for _ in $(seq 200); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$raw_port),1)" \
      2>/dev/null && break
    sleep 0.05
  done
  ports="${ports}COM3=socket://127.0.0.1:$raw_port\r\nCOM4=rfc2217://127.0.0.1:$rfc_port\r\n"
  names+=(-n "ser2net raw TCP" "./nivra 3 0000 BL" -n "ser2net RFC 2217" "./nivra 4 0000 BL")
fi
printf "[SYSTEM]\r\nloop=2\r\nwait=1\r\nerrlog=0\r\nprint=0\r\n[RS232C]\r\nbps=9600\r\n[PORTS]\r\n$ports" >nivra.Ini
# ser2net closes the device a moment after its client has gone; a client that comes sooner gets
# the device still open, and the simulator, which tells sessions apart by the opening of its
# pseudo-terminal, would still be in the last session. The pause is not measured.
hyperfine --warmup 3 --runs 30 -N --prepare 'sleep 0.3' --export-json times.json "${names[@]}" >hyperfine.log || { cat hyperfine.log; exit 1; }
python3 - <<'PY'
import json
results = json.load(open("times.json"))["results"]
base = results[0]["median"]
for r in results:
    print(f"{r['command']:<36} median {r['median']*1000:8.1f} ms  "
          f"(+{(r['median']-base)*1000:6.1f} ms)  stddev {r['stddev']*1000:5.1f} ms")
PY
