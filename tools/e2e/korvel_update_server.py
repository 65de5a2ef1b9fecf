"""A loopback update server for end-to-end tests of the agent's self-updater. Standard library,
the openssl program and Debian's minisign program.

    with UpdateServer(workdir) as updates:
        env["KORVEL_TEST_UPDATER_ENDPOINT"] = updates.endpoint   # test builds only
        env["KORVEL_TEST_UPDATER_PUBKEY"] = updates.pubkey
        env["SSL_CERT_FILE"] = updates.trust_bundle(env.get("SSL_CERT_FILE"))
        package = package_of({"bin/korvel-signing-agent": b"#!/bin/sh\\n"})
        updates.publish("9.9.9", "notes", package, updates.sign(package))
        ...
        updates.manifest_requests(), updates.downloads()

It serves HTTPS on 127.0.0.1 with a certificate of a throw-away CA (written to `ca_file`), and
signs packages with a throw-away minisign key (`pubkey`: the Base64 of the public-key file, as the
agent is configured with). The manifest answers 204 until something is published. Downloads can
be held (`hold_downloads`) until the test lets them go (`release_download`), so that a test can
see what the page shows while one is under way.
"""

import base64
import http.server
import io
import json
import os
import ssl
import subprocess
import tarfile
import threading
import time

MANIFEST_PATH = "/agent/{{target}}/{{arch}}/latest.json"
PACKAGE_PATH = "/agent/pacote.tar.gz"
# Where a release folder's files are served (publish_release).
RELEASE_PATH = "/agent/versoes/"


def is_download(path):
    return path.startswith(PACKAGE_PATH) or path.startswith(RELEASE_PATH)


def package_of(files):
    """A gzip-compressed tar archive holding `files` ({relative path: bytes}); files under bin/
    are executable."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for name, data in sorted(files.items()):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o755 if name.startswith("bin/") else 0o644
            info.mtime = 1_700_000_000
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


class UpdateServer:
    def __init__(self, workdir):
        self.dir = workdir
        os.makedirs(workdir, exist_ok=True)
        self.ca_file = os.path.join(workdir, "update-ca.pem")
        self._make_certificates()
        self._make_keys()
        self.lock = threading.Lock()
        self.manifest = None  # None: 204
        self.package = b""
        self.requests = []  # (path, Accept header) of every GET, in order
        self.gate = threading.Semaphore(0)
        self.holding = False
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(workdir, "server.pem"),
                                os.path.join(workdir, "server.key"))
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.base = f"https://127.0.0.1:{self.port}"
        # The placeholders are the agent's to fill in.
        self.endpoint = self.base + MANIFEST_PATH + "?instalada={{current_version}}"
        self.release_url = self.base + RELEASE_PATH.rstrip("/")
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    # ---- set-up ----

    def _run(self, *argv):
        subprocess.run(argv, check=True, cwd=self.dir, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)

    def _make_certificates(self):
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        self._run("openssl", "req", "-x509", *ec, "-keyout", "update-ca.key", "-out",
                  "update-ca.pem", "-days", "2", "-subj", "/CN=Korvel Update Test CA",
                  "-addext", "basicConstraints=critical,CA:true",
                  "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self._run("openssl", "req", "-new", *ec, "-keyout", "server.key", "-out", "server.csr",
                  "-subj", "/CN=127.0.0.1")
        with open(os.path.join(self.dir, "server.ext"), "w", encoding="utf-8") as f:
            f.write("basicConstraints = critical, CA:false\n"
                    "keyUsage = critical, digitalSignature\n"
                    "extendedKeyUsage = serverAuth\n"
                    "subjectAltName = IP:127.0.0.1\n")
        self._run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "update-ca.pem",
                  "-CAkey", "update-ca.key", "-CAcreateserial", "-days", "2", "-extfile",
                  "server.ext", "-out", "server.pem")

    def _make_keys(self):
        self.secret_key = os.path.join(self.dir, "minisign.key")
        public = os.path.join(self.dir, "minisign.pub")
        self._run("minisign", "-G", "-W", "-q", "-p", public, "-s", self.secret_key)
        with open(public, "rb") as f:
            self.pubkey = base64.b64encode(f.read()).decode()

    def trust_bundle(self, other_ca_file=None):
        """A CA file that trusts this server and, if given, the CAs of `other_ca_file`; for
        SSL_CERT_FILE, which names one file."""
        bundle = os.path.join(self.dir, "trust-bundle.pem")
        with open(bundle, "wb") as out:
            for path in ([other_ca_file] if other_ca_file else []) + [self.ca_file]:
                with open(path, "rb") as f:
                    out.write(f.read().rstrip(b"\n") + b"\n")
        return bundle

    def sign(self, data):
        """The Base64 of the minisign signature file of `data`, made with this server's key."""
        path = os.path.join(self.dir, "signed.tar.gz")
        with open(path, "wb") as f:
            f.write(data)
        self._run("minisign", "-S", "-q", "-s", self.secret_key, "-m", path, "-x",
                  path + ".minisig", "-t", "korvel-signing-agent de teste")
        with open(path + ".minisig", "rb") as f:
            return base64.b64encode(f.read()).decode()

    def publish(self, version, notes, package, signature):
        """From now on the manifest offers `version` (single-package form), the package served
        being `package` and the signature published `signature`."""
        manifest = {"version": version, "pub_date": "2030-01-01T00:00:00Z",
                    "url": self.base + PACKAGE_PATH, "signature": signature}
        if notes is not None:
            manifest["notes"] = notes
        with self.lock:
            self.manifest = manifest
            self.package = package

    def publish_release(self, folder):
        """From now on the manifest is `folder`/latest.json as scripts/build-update.sh wrote it
        (its URLs under `release_url`), and the package served is the file its first platform
        names, read from `folder`."""
        with open(os.path.join(folder, "latest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        url = next(iter(manifest["platforms"].values()))["url"]
        if not url.startswith(self.release_url + "/"):
            raise AssertionError(f"the manifest's package is not served here: {url}")
        with open(os.path.join(folder, url[len(self.release_url) + 1:]), "rb") as f:
            package = f.read()
        with self.lock:
            self.manifest = manifest
            self.package = package

    # ---- downloads held and let go ----

    def hold_downloads(self):
        """Each later download waits for one release_download()."""
        self.holding = True

    def release_download(self):
        self.gate.release()

    # ---- what reached the server ----

    def manifest_requests(self):
        with self.lock:
            return [r for r in self.requests if not is_download(r[0])]

    def downloads(self):
        with self.lock:
            return [r for r in self.requests if is_download(r[0])]

    def wait_for(self, what, count, timeout=20.0):
        """Waits until `what()` (one of the two above) holds `count` requests; returns them."""
        deadline = time.monotonic() + timeout
        while len(what()) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {count} requests: {self.requests}")
            time.sleep(0.05)
        return what()

    def _handler(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802
                with server.lock:
                    server.requests.append((self.path, self.headers.get("Accept")))
                    manifest, package = server.manifest, server.package
                if is_download(self.path):
                    if server.holding:
                        server.gate.acquire(timeout=30)
                    self._answer(200, "application/octet-stream", package)
                elif manifest is None:
                    self.send_response(204)
                    self.end_headers()
                else:
                    self._answer(200, "application/json", json.dumps(manifest).encode())

            def _answer(self, status, content_type, body):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        return Handler

    def close(self):
        self.holding = False
        for _ in range(8):
            self.gate.release()
        self.httpd.shutdown()
        self.httpd.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
