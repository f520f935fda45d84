#!/usr/bin/env bash
# Runs the launcher against a local demo update server.
#
# The patch set is signed with a fresh publisher key (orv-publish keygen and sign),
# and the demo installation trusts that key (publisher.pub), as a game's installer
# would set it up.
#
# Installs what is missing, builds orv-launcher, makes a demo installation (a
# Settings.txt pointing at 127.0.0.1, a Launcher.hat page, a stand-in ORV.EXE that
# records its arguments), serves a generated patch set with a notice page through
# nginx on 127.0.0.1 and starts the launcher: in a real window when a display is
# there, otherwise under Xvfb, where it saves a screenshot once the update has
# finished, presses Start and shows what the stand-in game received.
#
#   bash scripts/demo.sh [launcher arguments...]
#
# DEMO_DIR (default build/demo) holds the installation, the server files and logs.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
DEMO=${DEMO_DIR:-$ROOT/build/demo}
BUILD=$ROOT/build/demo-build
JOBS=${JOBS:-2}

bash scripts/setup.sh

echo "== building orv-launcher"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target orv-launcher orv-publish

INSTALL=$DEMO/install
SERVER=$DEMO/server
rm -rf "$DEMO"
mkdir -p "$INSTALL" "$SERVER/update_regular6" "$SERVER/notice" "$DEMO/logs"

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
BASE="http://127.0.0.1:$PORT/update_regular6/"

echo "== demo installation in $INSTALL"
cp "$BUILD/app/orv-launcher" "$INSTALL/"
python3 - "$INSTALL" "$SERVER" "$BASE" "$PORT" <<'PY'
import io, os, struct, sys, zipfile
install, server, base, port = sys.argv[1:5]

# Settings.txt: line 1 the update server, line 13 the version caption.
lines = [base] + ["-"] * 11 + ["ORV Online  ver %d.%03d  ready to play"]
with open(os.path.join(install, "Settings.txt"), "w", newline="\r\n") as f:
    f.write("\n".join(lines) + "\n")

# Config.bin of an installation at version 10094 (other fields: the game's defaults).
fields = [10094, 2, 2, 80, 70, 0, 57, 2, 0, 0, 0, 0, 0, 0, 0, 2]
with open(os.path.join(install, "Config.bin"), "wb") as f:
    f.write(struct.pack("<16h", *fields))

with open(os.path.join(install, "serverlist.-1"), "wb") as f:
    f.write(b"127.0.0.1 7000 Demo realm\r\n")

# The stand-in game records the arguments it was started with.
game = os.path.join(install, "ORV.EXE")
with open(game, "w") as f:
    f.write('#!/bin/sh\n'
            'out="$(dirname "$0")/ORV.EXE.args"\n'
            ': > "$out"\n'
            'for a in "$@"; do printf "%s\\n" "$a" >> "$out"; done\n'
            'echo "stand-in ORV.EXE started with $# argument(s): $*"\n')
os.chmod(game, 0o755)

style = """
html { height: 100%; }
body { margin:0; min-height: 100%; font-family: 'DejaVu Serif', serif; color:#e8dcc0;
       background: radial-gradient(ellipse at top, #2a2147 0%, #0b0913 70%); }
.wrap { padding: 18px 26px; }
h1 { font-size: 26px; letter-spacing: 3px; color:#f3d27a; margin: 4px 0 2px;
     text-shadow: 0 2px 6px #000; }
h2 { font-size: 15px; color:#d9a93f; border-bottom: 1px solid #6b4a14; padding-bottom: 4px; }
p, li { font-size: 13px; line-height: 1.5; }
.date { color:#9a8a6a; font-size: 11px; }
.card { background: rgba(10,8,20,.65); border: 1px solid #6b4a14; border-radius: 6px;
        padding: 10px 16px; margin-top: 12px; box-shadow: 0 0 12px #000 inset; }
"""
with open(os.path.join(install, "Launcher.hat"), "w") as f:
    f.write(f"""<!DOCTYPE html><html><head><meta charset="utf-8"><style>{style}</style></head>
<body><div class="wrap"><h1>ORVANDEL</h1><p>Looking for the latest chronicles of the realm&hellip;</p>
</div></body></html>""")

with open(os.path.join(server, "notice", "index.html"), "w") as f:
    f.write(f"""<!DOCTYPE html><html><head><meta charset="utf-8"><style>{style}</style></head>
<body><div class="wrap">
<h1>ORVANDEL &mdash; Chronicles</h1><div class="date">Demo server on 127.0.0.1:{port}</div>
<div class="card"><h2>Patch 10.97: The Moonlit Citadel</h2>
<ul><li>The citadel of Kar-Eleth opens its gates at moonrise.</li>
<li>New interface artwork for the bestiary and the map.</li>
<li>Sound of the harbour bells restored.</li></ul></div>
<div class="card"><h2>Server maintenance</h2>
<p>The realm rests every Thursday from 06:00 to 08:00. Thank you for your patience, adventurers.</p>
</div></div></body></html>""")

# The patch set: an archive with nested entries and a directory entry, a plain
# file, and a version line without a file.
up = os.path.join(server, "update_regular6")
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("ui_", b"")
    z.writestr("ui_map_legend.txt", b"Kar-Eleth\r\nHarbour of Bells\r\n" * 40)
    z.writestr("ui_bestiary.txt", b"Moon wyrm, Ash hound, Bell wraith\r\n" * 60)
with open(os.path.join(up, "data_ui_citadel.zip"), "wb") as f:
    f.write(buf.getvalue())
with open(os.path.join(up, "sound_bells.txt"), "wb") as f:
    f.write(b"harbour bells\r\n" * 2000)
with open(os.path.join(up, "update1.htm"), "w", newline="\n") as f:
    f.write("10050\n"
            f"NOTIC 1 1 http://127.0.0.1:{port}/notice/index.html\n"
            "10095 data_ui_citadel.zip\n"
            "10096 sound_bells.txt\n"
            "10097\n")
PY

echo "== signing the patch set with a fresh publisher key"
mkdir -p "$DEMO/keys"
"$BUILD/tools/orv-publish" keygen --secret "$DEMO/keys/publisher.key" \
  --public "$INSTALL/publisher.pub"
"$BUILD/tools/orv-publish" sign --key "$DEMO/keys/publisher.key" "$SERVER/update_regular6"
"$BUILD/tools/orv-publish" verify --public "$INSTALL/publisher.pub" "$SERVER/update_regular6"

echo "== nginx on 127.0.0.1:$PORT"
mkdir -p "$DEMO/nginx/tmp"
cat > "$DEMO/nginx/nginx.conf" <<EOF
worker_processes 1;
pid $DEMO/nginx/nginx.pid;
error_log $DEMO/logs/nginx-error.log;
events { worker_connections 64; }
http {
  access_log $DEMO/logs/nginx-access.log;
  client_body_temp_path $DEMO/nginx/tmp;
  proxy_temp_path $DEMO/nginx/tmp;
  fastcgi_temp_path $DEMO/nginx/tmp;
  uwsgi_temp_path $DEMO/nginx/tmp;
  scgi_temp_path $DEMO/nginx/tmp;
  types { text/html html htm; text/plain txt; application/zip zip; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$PORT;
    root $SERVER;
  }
}
EOF
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
"$NGINX" -p "$DEMO/nginx" -c "$DEMO/nginx/nginx.conf" -e "$DEMO/logs/nginx-error.log"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$DEMO/nginx/nginx.pid" ] && kill "$(cat "$DEMO/nginx/nginx.pid")" 2>/dev/null || true
}
trap cleanup EXIT

version_of() {  # the installed version recorded in Config.bin
  python3 -c 'import struct,sys; print(struct.unpack("<h", open(sys.argv[1],"rb").read(2))[0])' \
    "$INSTALL/Config.bin" 2>/dev/null || echo 0
}

report_game() {
  if [ -f "$INSTALL/ORV.EXE.args" ]; then
    if [ -s "$INSTALL/ORV.EXE.args" ]; then
      echo "The stand-in game was started; the arguments it received:"
      sed 's/^/  /' "$INSTALL/ORV.EXE.args"
    else
      echo "The stand-in game was started, without arguments (as the launcher was)."
    fi
  else
    echo "The game was not started (Start was not pressed)."
  fi
}

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  echo "== starting the launcher on $DISPLAY (press Start when the update has finished)"
  "$INSTALL/orv-launcher" "$@"
  echo "installed version: $(version_of)"
  report_game
  exit 0
fi

echo "== no display: starting the launcher under Xvfb"
exec 9>"$DEMO/logs/xvfb.displayfd"
Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp >"$DEMO/logs/xvfb.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$DEMO/logs/xvfb.displayfd" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$DEMO/logs/xvfb.displayfd")"

"$INSTALL/orv-launcher" "$@" >"$DEMO/logs/launcher.log" 2>&1 &
LAUNCHER=$!
PIDS+=("$LAUNCHER")
for _ in $(seq 300); do
  [ "$(version_of)" = 10097 ] && break
  kill -0 "$LAUNCHER" 2>/dev/null || break
  sleep 0.1
done
sleep 3  # the status line is redrawn every second; let the notice page settle
read -r WX WY < <(xwininfo -name "ORV Launcher" 2>/dev/null |
  awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF} END {print x, y}')
SHOT=$DEMO/launcher.png
if [ -n "${WX:-}" ]; then
  import -display "$DISPLAY" -window root -crop "614x467+$WX+$WY" +repage "$SHOT"
else
  import -display "$DISPLAY" -window root "$SHOT"
fi
echo "installed version: $(version_of)"
echo "screenshot of the finished window: $SHOT"

if [ -n "${WX:-}" ] && kill -0 "$LAUNCHER" 2>/dev/null; then
  echo "== pressing Start"
  # A real click through the X server's XTEST extension, at the Start button's centre.
  python3 - "$((WX + 64))" "$((WY + 426))" <<'PY'
import ctypes, sys, time
x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
dpy = ctypes.c_void_p(x11.XOpenDisplay(None))
x, y = int(sys.argv[1]), int(sys.argv[2])
xtst.XTestFakeMotionEvent(dpy, -1, x, y, 0)
x11.XFlush(dpy)
time.sleep(0.3)
xtst.XTestFakeButtonEvent(dpy, 1, 1, 0)
x11.XFlush(dpy)
time.sleep(0.1)
xtst.XTestFakeButtonEvent(dpy, 1, 0, 0)
x11.XFlush(dpy)
x11.XCloseDisplay(dpy)
PY
  for _ in $(seq 50); do
    kill -0 "$LAUNCHER" 2>/dev/null || break
    sleep 0.1
  done
  sleep 0.5
fi
report_game
echo "launcher output: $DEMO/logs/launcher.log"
