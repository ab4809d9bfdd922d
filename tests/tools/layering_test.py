#!/usr/bin/env python3
"""tools/check_layering.py on a small tree of its own: an include the table allows passes, one it
does not is reported with its file and line, and the whole is refused.

    tests/tools/layering_test.py CHECK_LAYERING DOCUMENT
"""
import os
import shutil
import subprocess
import sys
import tempfile


def write(root, path, text):
    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
    with open(os.path.join(root, path), "w", encoding="utf-8") as f:
        f.write(text)


def run(check, root):
    return subprocess.run([sys.executable, check, root], capture_output=True, text=True)


def main():
    check, document = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "docs"))
        shutil.copy(document, os.path.join(root, "docs", "architecture.md"))
        write(root, "camera/rotation.cpp",
              '#include "camera/rotation.h"\n#include "app/app_state.h"\n#include <cstdint>\n')
        write(root, "tools/scenario/scenario.cpp", '#include "protocol/names.h"\n')
        good = run(check, root)
        if good.returncode != 0:
            failures.append("allowed includes were refused:\n" + good.stdout + good.stderr)
        # The program's window header from the camera code, and the simulated device from the
        # scenario language: both against the table.
        write(root, "camera/rotation.cpp",
              '#include "camera/rotation.h"\n\n#include "app/app.h"\n')
        write(root, "tools/scenario/scenario.cpp",
              '#include "protocol/names.h"\n#include "platform/sim/harness.h"\n')
        bad = run(check, root)
        expected = [
            'camera/rotation.cpp:3: includes "app/app.h", which camera/ may not include',
            'tools/scenario/scenario.cpp:2: includes "platform/sim/harness.h", which '
            "tools/scenario/ may not include",
        ]
        if bad.returncode != 1:
            failures.append("forbidden includes gave status %d, not 1" % bad.returncode)
        for line in expected:
            if line not in bad.stdout:
                failures.append("missing from the report: %s\n%s" % (line, bad.stdout))
    for failure in failures:
        print("layering test: " + failure)
    print("layering test: %s" % ("failed" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
