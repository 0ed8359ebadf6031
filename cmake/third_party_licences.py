#!/usr/bin/env python3
"""Writes THIRD-PARTY-LICENSES.txt for a built program: the Debian copyright file of every package that
provides a shared library the program loads (ldd, so libraries loaded through others count too), of the
header-only libraries compiled into it, and the licence file of every npm package bundled into its page.

Usage: third_party_licences.py PROGRAM UI_DIR OUTPUT [HEADER_ONLY_PACKAGE ...]
"""
import json
import pathlib
import subprocess
import sys


def library_packages(program):
    out = subprocess.run(["ldd", program], check=True, capture_output=True, text=True).stdout
    paths = sorted({line.split("=>")[1].split()[0] for line in out.splitlines()
                    if "=>" in line and line.split("=>")[1].strip().startswith("/")})
    # With a merged /usr, ldd and dpkg may name the same file with or without the /usr prefix.
    def spellings(path):
        return [path, "/usr" + path] if not path.startswith("/usr/") else [path, path[4:]]
    candidates = [s for path in paths for s in spellings(path)]
    owners = subprocess.run(["dpkg-query", "-S", *candidates], capture_output=True, text=True).stdout
    owner_of = {}
    for line in owners.splitlines():
        names, _, owned = line.partition(": ")
        owner_of[owned.strip()] = {name.split(":")[0].strip() for name in names.split(",")}
    packages, missing = set(), []
    for path in paths:
        found = set().union(*(owner_of.get(s, set()) for s in spellings(path)))
        if not found:
            missing.append(path)
        packages |= found
    if missing:
        sys.exit("licences: no Debian package owns " + ", ".join(missing))
    return packages


def debian_text(package):
    copyright_file = pathlib.Path("/usr/share/doc") / package / "copyright"
    if not copyright_file.is_file():
        sys.exit(f"licences: {copyright_file} is missing")
    return copyright_file.read_text(errors="replace")


def npm_sections(ui_dir):
    ui = pathlib.Path(ui_dir)
    sections = []
    for name in sorted(json.loads((ui / "package.json").read_text()).get("dependencies", {})):
        folder = ui / "node_modules" / name
        version = json.loads((folder / "package.json").read_text())["version"]
        licences = sorted(folder.glob("LICEN[CS]E*"))
        if not licences:
            sys.exit(f"licences: the npm package {name} has no licence file")
        sections.append((f"npm package {name} {version} (bundled into the page)", licences[0].read_text()))
    return sections


def main():
    program, ui_dir, output, *header_only = sys.argv[1:]
    sections = [(f"Debian package {p}", debian_text(p))
                for p in sorted(library_packages(program) | set(header_only))]
    sections += npm_sections(ui_dir)
    rule = "=" * 78
    text = ["Dovra Remote includes or loads the following software. Each section gives its licence text.", ""]
    for title, body in sections:
        text += [rule, title, rule, "", body.rstrip(), ""]
    pathlib.Path(output).write_text("\n".join(text) + "\n")


if __name__ == "__main__":
    main()
