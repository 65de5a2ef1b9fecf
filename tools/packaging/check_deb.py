#!/usr/bin/env python3
"""Checks the Debian package that scripts/build-deb.sh made: its name, its control fields (the
dependencies computed from the linked libraries, the token side recommended), the exact list of
files with their modes and owners, the desktop entry, the compressed documents, the copyright
file and the AppStream metadata.

    check_deb.py PACKAGE.deb --version VERSION

Exit status 0 when every check holds; the failures are listed otherwise.
"""

import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

PKG = "korvel-signing-agent"
WINDOW = f"usr/libexec/{PKG}/{PKG}-window"
METAINFO = "usr/share/metainfo/br.com.korvel.signing-agent.metainfo.xml"
# Every file of the package, with its mode.
FILES = {
    f"usr/bin/{PKG}": "-rwxr-xr-x",
    WINDOW: "-rwxr-xr-x",
    f"usr/share/applications/{PKG}.desktop": "-rw-r--r--",
    f"usr/share/icons/hicolor/32x32/apps/{PKG}.png": "-rw-r--r--",
    METAINFO: "-rw-r--r--",
    f"usr/share/doc/{PKG}/copyright": "-rw-r--r--",
    f"usr/share/doc/{PKG}/changelog.gz": "-rw-r--r--",
    f"usr/share/man/man1/{PKG}.1.gz": "-rw-r--r--",
}

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


def run(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout


def field_list(value):
    """The package names of a relation field, alternatives included."""
    return {re.split(r"[\s(:]", alt.strip())[0] for item in value.split(",") for alt in
            item.split("|") if alt.strip()}


def check_control(deb, version, arch):
    fields = dict(re.findall(r"^([\w-]+): (.*)$", run("dpkg-deb", "-f", deb), re.M))
    check(os.path.basename(deb) == f"{PKG}_{version}_{arch}.deb", f"the file name: {deb}")
    check(fields.get("Package") == PKG and fields.get("Version") == version and
          fields.get("Architecture") == arch, f"package, version, architecture: {fields}")
    depends = field_list(fields.get("Depends", ""))
    # From dpkg-shlibdeps: the libraries the two programs link; and the two the window program
    # opens when it first needs them (libcurl for the network, libarchive for an update), which
    # the control file names.
    for lib in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4", "libarchive13",
                "libssl3", "libstdc++6", "libbrotli1"):
        check(lib in depends, f"Depends names {lib}")
    check(re.search(r"libc6 \(>= [\d.]+\)", fields.get("Depends", "")) is not None,
          "the library dependencies carry their minimum versions")
    recommends = field_list(fields.get("Recommends", ""))
    for token_side in ("opensc-pkcs11", "pcscd"):
        check(token_side in recommends and token_side not in depends,
              f"{token_side} recommended, not required")
    check(fields.get("Installed-Size", "").isdigit(), "Installed-Size is computed")
    check(fields.get("Maintainer", "").endswith(">"), "a maintainer with an address")


def check_files(deb):
    listing = run("dpkg-deb", "-c", deb).splitlines()
    files, owners = {}, set()
    for line in listing:
        parts = line.split(None, 5)
        mode, owner, path = parts[0], parts[1], parts[5].split(" -> ")[0]
        owners.add(owner)
        if not mode.startswith("d"):
            files[path[2:] if path.startswith("./") else path] = mode
    check(files == FILES, f"exactly the package's files, with their modes: {files}")
    check(owners == {"root/root"}, f"every entry owned by root: {owners}")


def check_tree(root, version):
    desktop = os.path.join(root, f"usr/share/applications/{PKG}.desktop")
    with open(desktop, encoding="utf-8") as f:
        entry = f.read()
    # Unquoted: xdg-open without a desktop environment takes the first word as it is.
    check(f"\nExec=/usr/bin/{PKG} %u\n" in entry, "the desktop entry starts the installed path")
    check("\nMimeType=x-scheme-handler/korvel-sign;\n" in entry and
          f"\nIcon={PKG}\n" in entry, "it handles korvel-sign: links, with the package's icon")
    if shutil.which("desktop-file-validate"):
        valid = subprocess.run(["desktop-file-validate", desktop], capture_output=True, text=True)
        check(valid.returncode == 0 and not valid.stdout.strip(),
              f"desktop-file-validate: {valid.stdout.strip() or 'clean'}")

    for name in (f"usr/share/doc/{PKG}/changelog.gz", f"usr/share/man/man1/{PKG}.1.gz"):
        with open(os.path.join(root, name), "rb") as f:
            head = f.read(10)
        # gzip -9n: no file name (flag bit 3), no time stamp, the best compression (XFL 2).
        check(head[:3] == b"\x1f\x8b\x08" and not head[3] & 0x08 and head[4:8] == b"\0\0\0\0" and
              head[8] == 2, f"{name} is compressed as gzip -9n")
    with gzip.open(os.path.join(root, f"usr/share/doc/{PKG}/changelog.gz"), "rt",
                   encoding="utf-8") as f:
        top = f.readline()
    check(top.startswith(f"{PKG} ({version}) "), f"the changelog's newest entry: {top.strip()}")

    with open(os.path.join(root, f"usr/share/doc/{PKG}/copyright"), encoding="utf-8") as f:
        copyright_text = f.read()
    paragraphs = [p for p in copyright_text.split("\n\n") if p.strip()]
    check(paragraphs[0].startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"),
        "the copyright file is machine-readable (DEP-5)")
    used = set()
    for p in paragraphs:
        if p.startswith("Files:"):
            used |= set(re.split(r"\s+and\s+", re.search(r"^License: (.*)$", p, re.M).group(1)))
    standalone = {re.match(r"License: (\S+)", p).group(1) for p in paragraphs
                  if p.startswith("License:")}
    check(used == standalone, f"each licence named has its text: {sorted(used)}")
    check({"no-licence-declared", "Unicode-3.0"} <= used,
          "it says the project declares no licence, and names the Unicode data's licence")

    if shutil.which("appstreamcli"):
        # No licence is chosen for the metadata either, which the validator notes; anything
        # else is a fault.
        valid = subprocess.run(["appstreamcli", "validate", "--no-net", "--explain",
                                os.path.join(root, METAINFO)], capture_output=True, text=True)
        issues = [line for line in valid.stdout.splitlines()
                  if re.match(r"^[EW]: ", line) and "metadata-license" not in line]
        check(issues == [], f"appstreamcli validate: {issues or 'clean'}")

    with open(os.path.join(root, f"usr/bin/{PKG}"), "rb") as f:
        launcher = f.read()
    check(f"../libexec/{PKG}/{PKG}-window".encode() in launcher,
          "the launcher starts the window program from its private folder")
    with open(os.path.join(root, WINDOW), "rb") as f:
        window = f.read()
    check("instalado pelo pacote Debian".encode() in window,
          "the agent says at start that the package manager updates it")
    check(not os.path.exists(os.path.join(root, "usr/.korvel-self-update")),
          "no self-update marker")
    # What only the network or an update needs is opened when first needed, not loaded and
    # relocated before the window shows.
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                            run("readelf", "-d", os.path.join(root, WINDOW))))
    late = {lib for lib in needed if re.match(r"lib(curl|ssl|archive|fmt)\.", lib)}
    check(needed and not late, f"the window program links no libcurl, libssl, libarchive or fmt: {late}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("deb")
    parser.add_argument("--version", required=True)
    opts = parser.parse_args()
    arch = run("dpkg", "--print-architecture").strip()
    check_control(opts.deb, opts.version, arch)
    check_files(opts.deb)
    with tempfile.TemporaryDirectory() as root:
        run("dpkg-deb", "-x", opts.deb, root)
        check_tree(root, opts.version)
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
