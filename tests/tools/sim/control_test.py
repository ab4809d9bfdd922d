#!/usr/bin/env python3
"""zeltavo-sim --control driven by the example client, as a script would drive it: commands,
query-state, the trace entries as events, a malformed command, a block left open, quit and the
run's end.

    tests/tools/sim/control_test.py ZELTAVO_SIM CLIENT_FOLDER
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, sys.argv[2])
from zeltavo_control import Control, ControlError  # noqa: E402


def main():
    sim = sys.argv[1]
    problems = []

    def check(ok, what):
        if not ok:
            problems.append(what)

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "control.sock")
        trace = os.path.join(folder, "trace.txt")
        run = subprocess.Popen([sim, "--control", path, "--out", trace],
                               stderr=subprocess.PIPE, text=True)
        try:
            with Control(path) as device:
                check(device.greeting.get("tool") == "zeltavo-sim", "greeting: %r" % device.greeting)
                before = device.execute("query-state")
                check(before["program"]["booted"] is False, "booted before any command: %r" % before)
                for command in ("plug-in", "image"):
                    answer = device.execute(command)
                    check(answer["status"] == "ok", "%s: %r" % (command, answer))
                state = device.execute("query-state")
                check(state["window"]["visible"] and state["window"]["topmost"],
                      "the window after a picture: %r" % state["window"])
                check(state["taskbar"] == {"exists": True, "visible": False},
                      "the taskbar: %r" % state["taskbar"])
                check(state["picture"] == {"on": True, "rotation": 0},
                      "the picture: %r" % state["picture"])
                check(state["driver"]["camera_connected"], "the camera: %r" % state["driver"])
                check(state["threads"] >= 3, "the threads: %r" % state["threads"])
                seen = len(device.events)
                device.execute("tap")
                turned = device.events[seen:]
                check(any(e["kind"] == "input" and e["command"] == "tap" for e in turned),
                      "no input event for the tap")
                check(any(e["kind"] == "request" and e["command"] == "START" and
                          e["config"]["rotation"] == 1 for e in turned),
                      "no START with rotation 1 among the tap's events")
                check(device.execute("query-state")["picture"]["rotation"] == 1, "no turn")
                held = device.execute("expect rotation 1")
                check(held.get("expect", {}).get("held") is True, "expect: %r" % held)
                try:
                    device.execute("plug-sideways")
                    problems.append("a malformed command was taken")
                except ControlError as error:
                    check("unknown command" in str(error), "the error: %s" % error)
                check("plug-in" in device.execute("help plug-in")["text"], "help plug-in")
                # A block still open at the end: its tap is never delivered, and that is said.
                device.execute("together")
                device.execute("tap")
                device.execute("quit")
            status = run.wait(timeout=30)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
        stderr = run.stderr.read()
        # A malformed command makes the session's status 1, as in --interactive.
        check(status == 1, "status %d: %s" % (status, stderr))
        check("the together block has no end; its inputs were not delivered" in stderr,
              "the open block was not reported: %s" % stderr)
        with open(trace, encoding="utf-8") as f:
            text = f.read()
        check("\nsummary\n" in text, "the trace has no summary")
        check(not os.path.exists(path), "the socket was left behind")
    for p in problems:
        print("control socket: " + p)
    print("control socket: %s" % ("failed" if problems else "every check held"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
