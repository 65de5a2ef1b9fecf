"""What the start-up and idle benchmarks share: a throw-away SoftHSM2 token and the fake signing
service on loopback HTTPS, with the process environment pointed at them (trust bundle, agent
configuration, trusted origins, log folder), the desktop session the agent runs in, and the small
helpers both print with."""

import os
import ssl
import statistics
import subprocess
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def signing_world(work, service, tokens):
    """Makes the token in `work`, starts the fake service (HTTPS, a throw-away CA) knowing the
    request `tokens`, and points this process's environment (inherited by every program the
    benchmark starts) at both. Returns the service's process and its port."""
    token_dir = os.path.join(work, "token")
    subprocess.run(["bash", os.path.join(ROOT, "tools", "token-fixture", "make-token.sh"),
                    token_dir], check=True, stdout=subprocess.DEVNULL)
    ca = os.path.join(work, "service-ca.pem")
    fake = subprocess.Popen([service, "--tls", "--ca-out", ca] +
                            [a for t in tokens for a in ("--token", t)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    port = int(fake.stdout.readline())
    bundle = os.path.join(work, "ca-bundle.pem")
    with open(bundle, "w") as out, open(ssl.get_default_verify_paths().openssl_cafile) as system, \
            open(ca) as extra:
        out.write(system.read() + "\n" + extra.read())
    config = os.path.join(work, "agent.toml")
    with open(config, "w") as f:
        f.write(f'allowed_origins = ["https://127.0.0.1:{port}"]\n')
    os.environ.update({
        "SOFTHSM2_CONF": os.path.join(token_dir, "softhsm2.conf"),
        "SSL_CERT_FILE": bundle,
        "KORVEL_AGENT_CONFIG": config,
        "KORVEL_AGENT_TRUSTED": os.path.join(work, "trusted_origins.toml"),
        "KORVEL_AGENT_LOG_DIR": os.path.join(work, "logs"),
    })
    for var in ("KORVEL_AGENT_DEV", "KORVEL_DEV_REQUEST", "KORVEL_PKCS11_MODULE"):
        os.environ.pop(var, None)
    return fake, port


def desktop_session(env, blink=False):
    """Starts a session bus for the programs started with `env` and puts its address there, as on
    a desktop (without one, every start would launch its own). Unless `blink`, turns GTK's
    blinking text caret off, so that no pixel changes while a window waits: the pictures stay
    still, and any work left is work nobody sees. Returns the bus's process, for the caller to
    end."""
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
    if not blink:
        gtk = os.path.join(env["XDG_CONFIG_HOME"], "gtk-3.0")
        os.makedirs(gtk, exist_ok=True)
        with open(os.path.join(gtk, "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-cursor-blink = false\n")
    return bus


def link_for(port, token):
    origin = urllib.parse.quote(f"https://127.0.0.1:{port}", safe="")
    return f"korvel-sign://sign?origin={origin}&request={token}"


def spread(values, fmt="{:.3f}"):
    if not values:
        return "no runs"
    return (f"min {fmt.format(min(values))}  median {fmt.format(statistics.median(values))}  "
            f"max {fmt.format(max(values))}")
