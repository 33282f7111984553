#!/usr/bin/env bash
# The launcher's main job in one command. Installs what is missing, builds, makes a
# demo patch server (random MPQ archives, a stand-in game, the Kazrune bundle, an
# extension), writes its register with brantock-register, serves it with nginx on
# 127.0.0.1:8787 (the launcher's built-in address) and starts the launcher in a
# fresh game folder. With a display you watch it patch and may press LAUNCH GAME;
# the demo ends when you close the launcher. Without one (or with --headless) it
# runs under Xvfb, saves pictures of the window as it patches, shows what was
# installed and ends. The server and Xvfb are stopped however the demo ends.
# usage: scripts/demo.sh [--work DIR] [--headless] [--rate BYTES_PER_SECOND]
#   --work DIR   folder for the server, the game folder and the pictures
#                (default: $TMPDIR or /tmp, then brantock-demo)
#   --rate R     nginx's limit per download, so that the progress can be watched
#                (default 16m; 0 for none)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

usage() {
    echo "usage: scripts/demo.sh [--work DIR] [--headless] [--rate BYTES_PER_SECOND]" >&2
    exit 2
}
work=${TMPDIR:-/tmp}/brantock-demo
headless=0
rate=16m
while [ $# -gt 0 ]; do
    case $1 in
    --work) [ $# -ge 2 ] || usage; work=$2; shift 2 ;;
    --rate) [ $# -ge 2 ] || usage; rate=$2; shift 2 ;;
    --headless) headless=1; shift ;;
    *) usage ;;
    esac
done
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || headless=1

host=127.0.0.1
port=8787
started=$SECONDS
say() { printf '== %s\n' "$*"; }
fail() {
    printf 'demo: %s\n' "$*" >&2
    exit 1
}
portTaken() { (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; }
refuseTakenPort() {
    portTaken || return 0
    local hint=""
    [ -s "$work/nginx/nginx.pid" ] && hint=" (an earlier demo's nginx? its process id is in $work/nginx/nginx.pid)"
    fail "$host:$port is already in use by another program$hint; stop it and try again"
}

# The work folder is emptied of earlier demo runs only: never a folder of someone else's.
mkdir -p "$work"
work=$(cd "$work" && pwd)
if [ -n "$(ls -A "$work")" ] && [ ! -e "$work/.brantock-demo" ]; then
    fail "$work holds files of its own; name an empty or new folder with --work"
fi
touch "$work/.brantock-demo"
refuseTakenPort

launcherPid="" nginxPid="" xvfbPid=""
stopProcess() { # pid, signal
    kill "-$2" "$1" 2>/dev/null || return 0
    for _ in $(seq 100); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
cleanup() {
    local status=$?
    trap - EXIT INT TERM
    [ -z "$launcherPid" ] || stopProcess "$launcherPid" TERM
    [ -z "$nginxPid" ] || stopProcess "$nginxPid" TERM
    [ -z "$xvfbPid" ] || stopProcess "$xvfbPid" TERM
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

scripts/install-deps.sh

say "building the launcher and the register builder (build-demo/)"
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRANTOCK_BUILD_TESTS=OFF \
    -DBRANTOCK_BUILD_BENCH=OFF -DBRANTOCK_BASE_URL="http://$host:$port/" >/dev/null
targets=(brantock-launcher brantock-register)
[ $headless = 0 ] || targets+=(screen_grab)
cmake --build build-demo -j "$(nproc)" --target "${targets[@]}"
bin=$repo/build-demo

srv=$work/server
game=$work/game
shots=$work/screenshots
ngx=$work/nginx
rm -rf "$srv" "$game" "$shots" "$ngx" "$work/runtime" "$work/meta.json" "$work"/*.log "$work/xvfb.display"

say "making the demo patch set in $srv"
mkdir -p "$srv/MPQ" "$srv/EXE" "$srv/KZR/Extensions/kzr-ui" "$srv/LAUNCHER"
head -c $((24 << 20)) /dev/urandom >"$srv/MPQ/patch-A.MPQ"
head -c $((40 << 20)) /dev/urandom >"$srv/MPQ/patch-B.MPQ"
head -c $((56 << 20)) /dev/urandom >"$srv/MPQ/patch-C.MPQ"
cat >"$srv/EXE/Wow.exe" <<'EOF'
#!/bin/sh
# Stand-in for the game client: it runs for a minute, so the launcher sees the game running.
echo "Wow.exe (demo stand-in): running for 60 seconds"
sleep 60
EOF
head -c $((3 << 20)) /dev/urandom >"$srv/KZR/Kazrune.dll"
head -c $((1 << 20)) /dev/urandom >"$srv/KZR/KazruneHost.exe"
printf '## Interface: 30300\n## Title: Kazrune UI\nkzr-ui.lua\n' >"$srv/KZR/Extensions/kzr-ui/kzr-ui.toc"
printf -- '-- Kazrune UI\nprint("Kazrune UI loaded")\n' >"$srv/KZR/Extensions/kzr-ui/kzr-ui.lua"
# The release the register announces is the one running, so the launcher keeps itself.
version=$(sed -n 's/.*appVersion = "\(.*\)";/\1/p' Launcher/core/support/config.h)
cp "$bin/Launcher/app/brantock-launcher" "$srv/LAUNCHER/brantock-launcher"

cat >"$work/meta.json" <<EOF
{
  "build_number": 12340,
  "patches": {
    "patch-A.MPQ": {"name": "Core data", "description": "Maps, models and textures of the realm."},
    "patch-B.MPQ": {"name": "Brantock zones", "description": "The zones of Brantock Craft."},
    "patch-C.MPQ": {"name": "Music and sounds", "description": "The realm's music and sound effects."},
    "Wow.exe": {"name": "Game client", "description": "The game itself (here a stand-in that runs for a minute)."},
    "Kazrune": {
      "name": "Kazrune",
      "description": "The Kazrune extension: its library and its host program.",
      "files": ["Kazrune.dll", "KazruneHost.exe"]
    },
    "Extensions/kzr-ui/kzr-ui.toc": {"name": "Kazrune UI (table of contents)", "description": "Lists the files of the Kazrune UI extension."},
    "Extensions/kzr-ui/kzr-ui.lua": {"name": "Kazrune UI", "description": "The Kazrune UI extension."}
  },
  "launcher": {"version": "$version", "linux": "brantock-launcher"}
}
EOF
keys=(patch-A.MPQ patch-B.MPQ patch-C.MPQ Wow.exe Kazrune Extensions/kzr-ui/kzr-ui.toc Extensions/kzr-ui/kzr-ui.lua)

say "writing the register with brantock-register"
"$bin/tools/brantock-register" "$srv" --meta "$work/meta.json"

say "serving $srv on http://$host:$port/ with nginx"
refuseTakenPort
mkdir -p "$ngx/tmp"
{
    # A master started as root would hand the work to "nobody", who may not read the work folder.
    [ "$(id -u)" -ne 0 ] || echo "user root;"
    cat <<EOF
worker_processes 1;
daemon off;
pid "$ngx/nginx.pid";
error_log "$ngx/error.log";
events { worker_connections 64; }
http {
    access_log "$ngx/access.log";
    client_body_temp_path "$ngx/tmp/body";
    proxy_temp_path "$ngx/tmp/proxy";
    fastcgi_temp_path "$ngx/tmp/fastcgi";
    uwsgi_temp_path "$ngx/tmp/uwsgi";
    scgi_temp_path "$ngx/tmp/scgi";
    types { application/json json; }
    default_type application/octet-stream;
    sendfile on;
    server {
        listen $host:$port;
        root "$srv";
        limit_rate $rate;
    }
}
EOF
} >"$ngx/nginx.conf"
nginx=$(command -v nginx || echo /usr/sbin/nginx)
# In a session of its own, so that Ctrl+C reaches the launcher, which ends first, and not the server.
setsid "$nginx" -p "$ngx" -e "$ngx/error.log" -c "$ngx/nginx.conf" &
nginxPid=$!
for _ in $(seq 100); do
    kill -0 "$nginxPid" 2>/dev/null || { cat "$ngx/error.log" >&2; nginxPid=""; fail "nginx did not start"; }
    curl -sf -o /dev/null "http://$host:$port/patch_register.json" && break
    sleep 0.1
done
curl -sf -o /dev/null "http://$host:$port/patch_register.json" || fail "nginx does not answer on $host:$port"

say "starting the launcher in the game folder $game"
mkdir -p "$game"
cp "$bin/Launcher/app/brantock-launcher" "$game/"
unset BRANTOCK_BASE_URL

if [ $headless = 0 ]; then
    echo "Watch it patch; press LAUNCH GAME when it is enabled. Close the launcher to end the demo."
    (cd "$game" && exec ./brantock-launcher) >"$work/launcher.log" 2>&1 &
    launcherPid=$!
    wait "$launcherPid" || true
    launcherPid=""
    say "the launcher has closed; what it did is in $game/debug.log"
    exit 0
fi

say "no display: running the launcher under Xvfb"
setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -br -nolisten tcp 3>"$work/xvfb.display" 2>"$work/xvfb.log" &
xvfbPid=$!
for _ in $(seq 100); do
    [ -s "$work/xvfb.display" ] && break
    kill -0 "$xvfbPid" 2>/dev/null || { cat "$work/xvfb.log" >&2; xvfbPid=""; fail "Xvfb did not start"; }
    sleep 0.1
done
[ -s "$work/xvfb.display" ] || fail "Xvfb did not report its display"
DISPLAY=":$(cat "$work/xvfb.display")"
export DISPLAY QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$work/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"
(cd "$game" && exec ./brantock-launcher) >"$work/launcher.log" 2>&1 &
launcherPid=$!

mkdir -p "$shots"
shot=0 last=""
grab() { # a picture of the window, once it is drawn
    local next status=0
    next=$(printf '%s/%03d.png' "$shots" $((shot + 1)))
    "$bin/tools/screen_grab" "$next" 2>>"$work/screen_grab.log" || status=$?
    case $status in
    0) shot=$((shot + 1)) last=$next ;;
    3) ;;
    *) echo "demo: no picture $next (see $work/screen_grab.log)" >&2 ;;
    esac
}
allRecorded() {
    local record=$game/Data/client_versions.json key
    [ -f "$record" ] || return 1
    for key in "${keys[@]}"; do
        grep -qF "\"$key\": " "$record" || return 1
    done
}
deadline=$((SECONDS + 300))
until allRecorded; do
    kill -0 "$launcherPid" 2>/dev/null || { tail -n 20 "$work/launcher.log" >&2; launcherPid=""; fail "the launcher ended early"; }
    [ $SECONDS -lt $deadline ] || { tail -n 20 "$work/launcher.log" >&2; fail "the patches were not all installed within 5 minutes"; }
    grab
    sleep 2
done
# One more turn of the window's list, so that the last picture shows everything up to date.
sleep 2
grab

say "pictures of the window: $shots ($shot pictures, the last one $last)"
say "installed in $game:"
(cd "$game" && find . -type f -printf '%12s  %P\n' | sort -k2)
say "Data/client_versions.json:"
cat "$game/Data/client_versions.json"
echo
stopProcess "$launcherPid" TERM
launcherPid=""
say "done in $((SECONDS - started)) s; the launcher's log is $game/debug.log"
