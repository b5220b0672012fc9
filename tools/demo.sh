#!/usr/bin/env bash
# The main job: builds nivra and the device simulator, and fetches the BL list from the
# simulated KD-7300 in a temporary folder. Needs a C++ compiler, CMake and Ninja.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-demo"
echo "building nivra and nivra-sim in $build ..."
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIVRA_TESTS=OFF \
  -DNIVRA_BENCH=OFF >/dev/null
cmake --build "$build" --target nivra nivra-sim >/dev/null

work=$(mktemp -d)
sim_pid=
cleanup() {
  if [[ -n $sim_pid ]] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cp "$build/nivra" "$work/nivra"
cd "$work"

# The simulated device: its events come through a pipe; the first line says it is ready.
password=1234
exec {events}< <(exec "$build/nivra-sim" --link "$work/ttyKD7300" --password "$password" \
  --quiet --time-limit 120)
sim_pid=$!
if ! read -r -t 30 -u "$events" ready || [[ $ready != ready* ]]; then
  echo "the simulator did not start" >&2
  exit 1
fi
echo "simulator: $ready"
printf '[SYSTEM]\r\nloop=2\r\nwait=1\r\nerrlog=1\r\nprint=0\r\n[RS232C]\r\nbps=9600\r\n[PORTS]\r\nCOM1=%s\r\n' \
  "$work/ttyKD7300" >nivra.Ini
echo "--- nivra.Ini beside the executable:"
sed 's/\r$//' nivra.Ini
echo
echo "\$ nivra 1 $password BL"
set +e
./nivra 1 "$password" BL | sed 's/\r$//'
status=${PIPESTATUS[0]}
set -e
echo "(exit status $status)"
echo
if [[ -f blist.txt ]]; then
  echo "--- blist.txt ($(wc -c <blist.txt) bytes):"
  sed 's/\r$//' blist.txt
else
  echo "--- no blist.txt"
fi
# The simulator ends by itself once nivra has closed the port.
wait "$sim_pid" 2>/dev/null || true
sim_pid=
exit "$status"
