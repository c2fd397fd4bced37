#!/usr/bin/env python3
"""Fails when an identifier of ours is also a Windows A/W macro name (OpenService,
CreateFile, ...): with UNICODE defined, <windows.h> renames it to its W form in every
file that includes it first, so one name becomes two. The names come from the MinGW-w64
headers installed here; comments and string literals are not code and are skipped."""
import pathlib
import re
import subprocess
import sys

HEADERS = pathlib.Path("/usr/share/mingw-w64/include")
AW_DEFINE = re.compile(r"^\s*#\s*define\s+([A-Za-z_]\w*)\s+(?:__MINGW_NAME_U?AW\b|(\w+)W\s*$)", re.M)
TOKENS = re.compile(r'//[^\n]*|/\*.*?\*/|R"(\w*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|[A-Za-z_]\w*',
                    re.S)


def windows_aw_names():
    names = set()
    for header in HEADERS.rglob("*.h"):
        text = header.read_text(errors="replace")
        for match in AW_DEFINE.finditer(text):
            name, stem = match.group(1), match.group(2)
            if stem is None or stem == name:
                names.add(name)
    return names


def main():
    if not HEADERS.is_dir():
        print(f"aw-name-check: {HEADERS} missing (g++-mingw-w64)")
        return 1
    names = windows_aw_names()
    files = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard", "*.h", "*.cpp", "*.cc", "*.hpp"], capture_output=True, text=True,
                           check=True).stdout.split()
    found = []
    for path in files:
        if not pathlib.Path(path).is_file():
            continue  # deleted in the work tree
        text = pathlib.Path(path).read_text(errors="replace")
        for token in TOKENS.finditer(text):
            word = token.group(0)
            if word[0] in "/\"'R" and not word.isidentifier():
                continue
            if word in names:
                line = text.count("\n", 0, token.start()) + 1
                found.append(f"{path}:{line}: {word} is a Windows A/W macro name")
    for entry in found:
        print(entry)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
