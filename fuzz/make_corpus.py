#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are a few inputs in each target's own encoding (described at the top of the target's
source) that reach the program's main paths at once, so that the fuzzer starts from there
instead of having to find them. Run it again after changing an encoding.
"""
import pathlib
import struct

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"

# Power manager notifications.
PBT_TRANSITION = 0x1
PBT_RESUME = 0x2
PBT_POWERSTATUSCHANGE = 0x4
POWER_STATE_ON = 0x10000
POWER_STATE_OFF = 0x20000
POWER_STATE_SUSPEND = 0x200000

SETTLE_AFTER_RECORD = 0x80


def power_record(message, flags, state_name):
    """A record as the power manager writes it: message, flags, the name's length in bytes,
    then the name in 16-bit characters with its terminator, padded to four bytes."""
    name = state_name.encode("utf-16-le") + b"\0\0"
    record = struct.pack("<III", message, flags, len(name)) + name
    return record + b"\0" * (-len(record) % 4)


def framed(record, settle=True, length=None):
    """One record of a power_record_fuzzer input: its header byte, then its bytes."""
    length = len(record) if length is None else length
    assert length < SETTLE_AFTER_RECORD
    return bytes([length | (SETTLE_AFTER_RECORD if settle else 0)]) + record


SUSPEND = power_record(PBT_TRANSITION, POWER_STATE_SUSPEND, "suspend")
OFF = power_record(PBT_TRANSITION, POWER_STATE_OFF, "off")
RESUME = power_record(PBT_RESUME, 0, "")

POWER_SEEDS = {
    "suspend": framed(SUSPEND),
    "resume": framed(RESUME),
    "suspend_resume": framed(SUSPEND) + framed(RESUME),
    "off_resume": framed(OFF) + framed(RESUME),
    # A suspend together with another state bit is not a suspend.
    "suspend_and_on": framed(power_record(PBT_TRANSITION, POWER_STATE_SUSPEND | POWER_STATE_ON,
                                          "suspend")),
    # Only the message and the flags, shorter than the smallest notification.
    "short": framed(struct.pack("<II", PBT_TRANSITION, POWER_STATE_SUSPEND)),
    # The header promises more bytes than the input has left.
    "cut_short": framed(SUSPEND[:10], length=len(SUSPEND)),
    "empty": framed(b""),
    # Longer than the queue's largest message.
    "oversized": framed(SUSPEND + b"\x55" * (100 - len(SUSPEND))),
    # A kind the program did not ask for.
    "status_change": framed(power_record(PBT_POWERSTATUSCHANGE, 0, "")),
    # More records than the queue holds, all delivered before the program reads any.
    "burst": b"".join(framed(r, settle=False) for r in [SUSPEND, RESUME] * 17) + framed(RESUME),
}

# message_fuzzer actions, in the order of its Action enumeration.
(SEND, POST, BROADCAST, PLUG_IN, PLUG_OUT, PICTURE_LOCKED, PICTURE_LOST, TAP, DOUBLE_TAP,
 ADVANCE, SETTLE, SUSPEND_ACTION, RESUME_ACTION, POWER_OFF, REFUSE) = range(15)

# Selectors of message_fuzzer's table of known messages.
KNOWN = {
    "WM_PAINT": 7,
    "WM_LBUTTONDOWN": 16,
    "WM_LBUTTONDBLCLK": 18,
    "WM_VIDEO_HIDE": 26,
    "WM_HAS_SIG_SHOW": 27,
    "WM_VIDEO_PLUG_OUT": 28,
    "WM_VIDEO_PLUG_IN": 29,
    "WM_VIDEO_LOSS_IMAGE": 30,
    "WM_VIDEO_GET_IMAGE": 31,
    "WM_VIDEO_SUSPEND": 32,
    "POWERKEY_DETECT": 34,
    "WM_VIDEO_SHOW_NOTIFY": 35,
}
ANY_NUMBER = 0x80

# Refusal choices: the low bits pick the command, the high nibble adds refusals.
REFUSE_INIT, REFUSE_CONFIG, REFUSE_START, REFUSE_STOP = 1, 2, 3, 4


def message(action, name=None, number=None, wparam=0, lparam=0):
    selector = bytes([KNOWN[name]]) if name else bytes([ANY_NUMBER]) + struct.pack("<I", number)
    return bytes([action]) + selector + struct.pack("<Ii", wparam, lparam)


def tap(x=240, y=136, double=False):
    return bytes([DOUBLE_TAP if double else TAP]) + struct.pack("<HH", x, y)


def advance(ms):
    return bytes([ADVANCE]) + struct.pack("<H", ms)


def act(*actions):
    return bytes(actions)


MESSAGE_SEEDS = {
    "power_key": message(SEND, "POWERKEY_DETECT") + act(SETTLE),
    "has_sig_show": act(PICTURE_LOST, SETTLE) + message(SEND, "WM_HAS_SIG_SHOW") + act(SETTLE),
    "taps": tap() + act(SETTLE) + advance(2001) + tap() + act(SETTLE) + advance(2001) +
    tap(double=True) + act(SETTLE),
    "plug_cycle": act(PLUG_OUT, SETTLE, PLUG_IN, SETTLE, PICTURE_LOCKED, SETTLE, PICTURE_LOST,
                      SETTLE),
    "suspend_resume": act(SUSPEND_ACTION, SETTLE, PICTURE_LOCKED, SETTLE, RESUME_ACTION, SETTLE,
                          PICTURE_LOCKED, SETTLE),
    "power_off": act(POWER_OFF, SETTLE) + tap() + act(SETTLE, RESUME_ACTION, SETTLE),
    "refusals": act(REFUSE, REFUSE_INIT, PICTURE_LOST, PLUG_IN, SETTLE, REFUSE, REFUSE_START,
                    PICTURE_LOCKED, SETTLE, REFUSE, REFUSE_STOP | 0x10, PICTURE_LOST, SETTLE),
    "private_messages": message(POST, "WM_VIDEO_PLUG_OUT") + message(POST, "WM_VIDEO_GET_IMAGE") +
    message(SEND, "WM_VIDEO_HIDE") + message(POST, "WM_VIDEO_PLUG_IN") +
    message(SEND, "WM_VIDEO_LOSS_IMAGE") + act(SETTLE),
    "broadcasts": message(BROADCAST, "WM_VIDEO_SHOW_NOTIFY") +
    message(BROADCAST, number=0x0403, wparam=7, lparam=-1) + act(SETTLE),
    "raw_numbers": message(POST, number=0xC123, wparam=0xFFFFFFFF, lparam=-2) +
    message(SEND, number=0x7001) + message(POST, number=0x0201, lparam=0x00880044) + act(SETTLE),
}


# console_fuzzer: typed sessions, with the session's own words, the places where completion
# offers names, a block left open and lines of every ending; and every shipped scenario, typed.
CONSOLE_SEEDS = {
    "session_words": b"help\nhelp fail\nhelp bogus\nhelp\tplug-in\nstate\nquit\nplug-in\n",
    "completion_contexts": b"pl\nfail Cre\nfail CreateEventW 1 ERROR_\nrefuse st\n"
    b"power PBT_TRANSITION POWER_STATE_S\nsend WM_VIDEO\nexpect screen ma\n"
    b"expect requests STOP IN\nexpect window sh\nauto-settle o\nhelp to\n",
    "block_left_open": b"plug-in\ntogether\n  tap 10 10\n  send WM_VIDEO_HIDE\n",
    "line_endings": b"plug-in\r\n\n   \n\t\n" + b"a" * 200 + b"\nimage\r\nexpect window shown",
}
for scenario in sorted((CORPUS.parent.parent / "scenarios").glob("*.scn")):
    CONSOLE_SEEDS["scenario_" + scenario.stem] = scenario.read_bytes()


def write(target, seeds):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


if __name__ == "__main__":
    write("power_record_fuzzer", POWER_SEEDS)
    write("message_fuzzer", MESSAGE_SEEDS)
    write("console_fuzzer", CONSOLE_SEEDS)
