#!/usr/bin/env python3
"""The systemd user units of the pre-load, as `cmake --install` puts them: beside the
game's folder's orv-patch, which their service runs with --preload, and left for
the player to enable. Usage: preload_units_test.py CMAKE BUILD_DIR"""
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    cmake, build = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as prefix:
        home = os.path.join(prefix, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        subprocess.run([cmake, "--install", build, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL, env=env)
        units = os.path.join(prefix, "share", "systemd", "user")
        service = open(os.path.join(units, "orv-preload.service")).read()
        timer = open(os.path.join(units, "orv-preload.timer")).read()

        exec_lines = [l for l in service.splitlines() if l.startswith("ExecStart=")]
        assert len(exec_lines) == 1, service
        orv_patch = os.path.join(prefix, "share", "orvandel", "orv-patch")
        assert exec_lines[0] == 'ExecStart="%s" --preload' % orv_patch, exec_lines[0]
        assert os.access(orv_patch, os.X_OK), orv_patch
        # Stopped for a launcher that took over is no failure of the service.
        assert "SuccessExitStatus=3" in service.splitlines(), service
        assert "WantedBy=timers.target" in timer.splitlines(), timer
        assert "@ORV_GAME_DIR@" not in service

        # Installed, not enabled: nothing under the player's configuration.
        assert not os.path.exists(os.path.join(home, ".config")), os.listdir(home)

        analyze = shutil.which("systemd-analyze")
        if analyze:
            r = subprocess.run([analyze, "verify", os.path.join(units, "orv-preload.service"),
                                os.path.join(units, "orv-preload.timer")],
                               capture_output=True, text=True)
            assert r.returncode == 0, r.stdout + r.stderr
        print("units: %s" % units)


if __name__ == "__main__":
    main()
