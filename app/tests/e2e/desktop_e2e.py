#!/usr/bin/env python3
"""The installed .desktop file opens korvel-sign: links with the installed program.

    desktop_e2e.py --build-dir DIR

Installs the build into a throw-away prefix whose path needs quoting (a blank and a dollar
sign), then opens a korvel-sign: link through GIO's default handler for the scheme, as a
desktop does, with the prefix's bin folder not on PATH. The program shows it ran through a
warning about a malformed configuration in its log (there is no display, so it stops there).
Exit status: 0 passed, 1 failed, 77 skipped (no gio).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "e2e"))
from korvel_e2e import check, text_once_it_holds  # noqa: E402

SKIP = 77


def desktop_exec(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("Exec="):
                return line[len("Exec="):].rstrip("\n")
    return None


def run(cmake, build_dir, tmp):
    prefix = os.path.join(tmp, "Korvel Agent $HOME")
    home = os.path.join(tmp, "home")
    runtime = os.path.join(tmp, "runtime")
    logs = os.path.join(tmp, "logs")
    os.makedirs(home)
    os.mkdir(runtime, 0o700)
    config = os.path.join(tmp, "agent.toml")
    with open(config, "w", encoding="utf-8") as f:
        f.write("this is not toml = = \n")

    env = {
        "PATH": "/usr/bin:/bin",
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_DATA_DIRS": os.path.join(prefix, "share"),
        "XDG_RUNTIME_DIR": runtime,
        "KORVEL_AGENT_LOG_DIR": logs,
        "KORVEL_AGENT_CONFIG": config,
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0",
        "LANG": "C.UTF-8",
    }
    installed = subprocess.run([cmake, "--install", build_dir, "--prefix", prefix], env=env,
                               capture_output=True, text=True)
    print(installed.stdout, installed.stderr)
    check(installed.returncode == 0, "cmake --install with the build folder and a prefix")

    desktop = os.path.join(prefix, "share", "applications", "korvel-signing-agent.desktop")
    program = os.path.join(prefix, "bin", "korvel-signing-agent")
    check(os.access(program, os.X_OK), "the program is installed")
    exec_line = desktop_exec(desktop)
    quoted = program.replace("\\", "\\\\").replace('"', '\\"').replace("`", "\\`")
    quoted = quoted.replace("$", "\\$").replace("\\", "\\\\")
    check(exec_line == f'"{quoted}" %u', f"Exec names the installed program: {exec_line}")
    validator = shutil.which("desktop-file-validate")
    if validator:
        result = subprocess.run([validator, desktop], capture_output=True, text=True)
        check(result.returncode == 0, f"desktop-file-validate: {result.stdout}{result.stderr}")

    opened = subprocess.run([shutil.which("gio"), "open", "korvel-sign://open?request=x"],
                            env=env, capture_output=True, text=True, timeout=60)
    check(opened.returncode == 0, f"gio open: {opened.stderr}")
    text = text_once_it_holds(os.path.join(logs, "agent.log"), "configuração ignorada", 60)
    check("configuração ignorada" in text, f"the installed program ran from the link:\n{text}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cmake", default="cmake")
    opts = parser.parse_args()
    if not shutil.which("gio"):
        print("SKIP: gio is not installed")
        return SKIP
    tmp = tempfile.mkdtemp(prefix="korvel-desktop-")
    try:
        run(opts.cmake, opts.build_dir, tmp)
    except AssertionError as e:
        print(f"FAILED: {e}")
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
