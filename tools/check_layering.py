#!/usr/bin/env python3
"""Checks every #include between folders against the table of docs/architecture.md.

    tools/check_layering.py [ROOT]        ROOT: the repository (default: this file's parent's)

Prints one line per include that the table does not allow, "FILE:LINE: ...", then a count, and
exits with status 1 when there is any; a table that cannot be read is status 2. With --edges it
lists every edge between folders with its count instead, allowed or not.
"""
import os
import re
import subprocess
import sys

DOCUMENT = "docs/architecture.md"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE = re.compile(r"\.(h|hpp|cpp|cc|c|in)$")


def read_table(path):
    """The table's rows: {folder: [allowed entries]}, folders ending in '/'."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    rows = {}
    in_table = False
    for line in lines:
        if line.startswith("| folder |"):
            in_table = True
            continue
        if not in_table:
            continue
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3 or set(cells[0]) <= {"-"}:
            continue
        folder = re.fullmatch(r"`([^`]+)`", cells[0])
        if not folder:
            raise ValueError("%s: a row's folder is not one `name/`: %r" % (path, cells[0]))
        rows[folder.group(1)] = re.findall(r"`([^`]+)`", cells[2])
    if not rows:
        raise ValueError("%s: no table of folders (a header row starting \"| folder |\")" % path)
    return rows


def owner(path, folders):
    """The longest folder of the table that `path` lies in, or None."""
    best = None
    for folder in folders:
        if path.startswith(folder) and (best is None or len(folder) > len(best)):
            best = folder
    return best


def allowed(include, folder, entries, folders):
    if include.startswith(folder):
        return True
    for entry in entries:
        if include == entry or (entry.endswith("/") and include.startswith(entry)):
            return True
    return False


def tracked_sources(root):
    """The sources git knows of (tracked or new, not ignored); outside a git checkout, every
    source below ROOT but build folders and hidden ones."""
    try:
        listed = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others",
                                 "--exclude-standard"], check=True, capture_output=True, text=True)
        paths = listed.stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        paths = []
        for directory, subdirectories, files in os.walk(root):
            subdirectories[:] = [d for d in subdirectories
                                 if not d.startswith(".") and d != "build"]
            paths += [os.path.relpath(os.path.join(directory, f), root) for f in files]
    return sorted(p for p in paths if SOURCE.search(p) and os.path.isfile(os.path.join(root, p)))


def main(argv):
    edges_only = "--edges" in argv
    argv = [a for a in argv if a != "--edges"]
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        table = read_table(os.path.join(root, DOCUMENT))
    except (OSError, ValueError) as e:
        print("layering: %s" % e)
        return 2
    folders = list(table)
    problems = []
    edges = {}
    for path in tracked_sources(root):
        folder = owner(path, folders)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match or "/" not in match.group(1):
                    continue
                include = match.group(1)
                target = owner(include, folders)
                if folder is None:
                    problems.append("%s:%d: %s is in no folder of %s" %
                                    (path, number, path, DOCUMENT))
                    continue
                if target != folder:
                    key = (folder, target or include)
                    edges[key] = edges.get(key, 0) + 1
                if not allowed(include, folder, table[folder], folders):
                    problems.append("%s:%d: includes \"%s\", which %s may not include (%s)" %
                                    (path, number, include, folder, DOCUMENT))
    if edges_only:
        for (source, target), count in sorted(edges.items()):
            print("%4d  %s -> %s" % (count, source, target))
        return 0
    for problem in problems:
        print(problem)
    print("layering: %d include%s between folders, %d not allowed" %
          (sum(edges.values()), "" if sum(edges.values()) == 1 else "s", len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
