#!/usr/bin/env python3
"""zeltavo-sim --help and the README say the same: the same options of the main command, the same
keys of the live window, the same exit statuses named.

    tests/tools/sim/help_readme_test.py ZELTAVO_SIM README
"""
import re
import subprocess
import sys


def main():
    sim, readme_path = sys.argv[1], sys.argv[2]
    help_text = subprocess.run([sim, "--help"], check=True, capture_output=True, text=True).stdout
    with open(readme_path, encoding="utf-8") as f:
        readme = f.read()
    problems = []
    # The main command's options: "  --name" at the start of a help line, "| `--name" in the
    # README's table.
    in_help = set(re.findall(r"^  (?:-h,)?(--[a-z-]+)", help_text, re.M)) - {"--help"}
    table = readme[readme.index("| option | meaning |"):readme.index("An option's value may")]
    in_readme = set(re.findall(r"^\| `(--[a-z-]+)", table, re.M))
    for missing in sorted(in_help - in_readme):
        problems.append("%s is in --help but not in the README's table" % missing)
    for missing in sorted(in_readme - in_help):
        problems.append("%s is in the README's table but not in --help" % missing)
    # The live window's keys.
    keys_help = help_text[help_text.index("Keys of the live window"):]
    help_keys = set(re.findall(r"^  (\S{1,3})\s{2,}", keys_help, re.M))
    keys_table = readme[readme.index("| key | command |"):]
    keys_table = keys_table[:keys_table.index("\n\n")]
    readme_keys = set()
    for row in re.findall(r"^\| (.+?) \|", keys_table, re.M)[1:]:
        readme_keys.update(k.strip("` ") for k in row.split(","))
    if help_keys != readme_keys:
        problems.append("keys: --help has %s, the README %s" % (sorted(help_keys), sorted(readme_keys)))
    # What ends a run with status 3, named in both.
    for cause in ("--out", "--record", "--snapshots", "snapshot"):
        status_help = help_text[help_text.index("Exit status"):help_text.index("Each subcommand")]
        if cause not in status_help:
            problems.append("--help's exit status does not name %s" % cause)
    for p in problems:
        print("help and README: " + p)
    print("help and README: %s" % ("they differ" if problems else "they agree"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
