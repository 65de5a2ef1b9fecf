"""The real parts an end-to-end test puts around the agent: the fake signing service (as its own
process, steered over its standard input), throw-away SoftHSM2 tokens, and configurations of the
fake PKCS#11 module. Standard library only.
"""

import json
import os
import shutil
import subprocess
import urllib.parse


def launch_link(origin, token):
    """The launch link a signing service's page opens for a request."""
    return ("korvel-sign://sign?origin=" + urllib.parse.quote(origin, safe="") +
            "&request=" + urllib.parse.quote(token, safe=""))


class FakeService:
    """tools/fake-service's executable on loopback, plain HTTP or HTTPS with a throw-away CA."""

    def __init__(self, binary, workdir, tls=True):
        self.ca_file = os.path.join(workdir, "service-ca.pem") if tls else None
        argv = [binary, "--control"] + (["--tls", "--ca-out", self.ca_file] if tls else [])
        self.log_path = os.path.join(workdir, "service.log")
        log = open(self.log_path, "wb")
        try:
            self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=log)
        finally:
            log.close()
        line = self.proc.stdout.readline()
        if not line.strip():
            raise RuntimeError(f"the fake signing service did not start (see {self.log_path})")
        self.port = int(line)
        self.origin = f"{'https' if tls else 'http'}://127.0.0.1:{self.port}"

    def _command(self, command):
        self.proc.stdin.write((json.dumps(command) + "\n").encode())
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if isinstance(answer, dict) and "error" in answer:
            raise RuntimeError(f"fake service: {answer['error']}")
        return answer

    def add(self, token, info=None):
        """Serves a signing request under `token`; returns its launch link."""
        spec = {"token": token}
        if info is not None:
            spec["info"] = info
        self._command({"add": spec})
        return launch_link(self.origin, token)

    def script(self, status, body=None, method=None, target=None, headers=None, delay_ms=None):
        """Answers the next request (with that method and target, if given) as scripted, after
        `delay_ms` milliseconds when given."""
        spec = {"status": status}
        if delay_ms is not None:
            spec["delay_ms"] = delay_ms
        if body is not None:
            spec["body"] = body if isinstance(body, str) else json.dumps(body)
        if method is not None:
            spec.update(method=method, target=target)
        if headers is not None:
            spec["headers"] = headers
        self._command({"script": spec})

    def request_path(self, token, action=""):
        path = "/api/signing-agent/requests/" + urllib.parse.quote_plus(token)
        return path + ("/" + action if action else "")

    def outcome(self, token):
        """{"fetches", "certificate", "signature_valid", "cancel_reasons"} of a request."""
        return self._command({"outcome": token})

    def requests(self):
        """Every request received, as (method, target) pairs."""
        return [(r["method"], r["target"]) for r in self._command({"requests": True})]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def read_env_file(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                values[key] = value
    return values


def make_token(script, folder):
    """Runs tools/token-fixture/make-token.sh into `folder`; returns its fixture.env values."""
    subprocess.run(["bash", script, folder], check=True, stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=120)
    return read_env_file(os.path.join(folder, "fixture.env"))


def write_softhsm_conf(folder):
    """A SoftHSM2 configuration over an empty token store in `folder`: a module with one empty
    slot and no token. Returns the configuration's path."""
    tokens = os.path.join(folder, "tokens")
    os.makedirs(tokens, mode=0o700, exist_ok=True)
    conf = os.path.join(folder, "softhsm2.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(f"directories.tokendir = {tokens}\nobjectstore.backend = file\n"
                "log.level = ERROR\nslots.removable = false\n")
    return conf


def make_token_with_dates(folder, certificates, module="/usr/lib/softhsm/libsofthsm2.so",
                          label="Korvel Datas", pin="123456"):
    """A SoftHSM2 token whose signing certificates have the validity periods given, each
    (common name, not before, not after) with the dates as YYYYMMDDHHMMSSZ, issued by a
    throw-away CA. The certificates carry no key on the token (a token that shows no private
    key before the PIN is given lists them all). Returns the SOFTHSM2_CONF path."""
    for tool in ("softhsm2-util", "pkcs11-tool", "openssl"):
        if not shutil.which(tool):
            raise RuntimeError(f"{tool} not found")
    conf = write_softhsm_conf(folder)
    env = dict(os.environ, SOFTHSM2_CONF=conf)
    ca = os.path.join(folder, "ca")
    os.makedirs(ca, exist_ok=True)

    def run(*argv):
        subprocess.run(argv, check=True, env=env, cwd=ca, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)

    with open(os.path.join(ca, "ca.cnf"), "w", encoding="utf-8") as f:
        f.write(f"""[ca]
default_ca = local
[local]
dir = {ca}
database = {ca}/index.txt
new_certs_dir = {ca}
serial = {ca}/serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
[leaf]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, nonRepudiation
[req]
distinguished_name = dn
[dn]
""")
    open(os.path.join(ca, "index.txt"), "w").close()
    with open(os.path.join(ca, "serial"), "w") as f:
        f.write("1000\n")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
        "-subj", "/C=BR/O=Korvel Teste/CN=AC Datas Korvel Teste", "-keyout", "ca.key",
        "-out", "ca.pem", "-config", "ca.cnf", "-addext", "basicConstraints=critical,CA:true",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", "12345678",
        "--pin", pin)
    for n, (name, not_before, not_after) in enumerate(certificates, start=1):
        run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", f"leaf{n}.key",
            "-subj", f"/C=BR/O=ICP-Brasil/CN={name}", "-out", f"leaf{n}.csr", "-config",
            "ca.cnf")
        run("openssl", "ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile",
            "ca.key", "-in", f"leaf{n}.csr", "-startdate", not_before, "-enddate", not_after,
            "-extensions", "leaf", "-notext", "-out", f"leaf{n}.pem")
        run("openssl", "x509", "-in", f"leaf{n}.pem", "-outform", "DER", "-out", f"leaf{n}.der")
        run("pkcs11-tool", "--module", module, "--token-label", label, "--login", "--pin", pin,
            "--write-object", f"leaf{n}.der", "--type", "cert", "--id", f"{n:02x}", "--label",
            name)
    return conf


def write_fake_module_config(path, directives):
    """Writes a configuration of the fake PKCS#11 module (one directive per line, see
    tools/fake-pkcs11/fake_pkcs11.h); the module reads it from KORVEL_FAKE_PKCS11_CONFIG."""
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(directives) + "\n")
    return path
