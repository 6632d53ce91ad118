"""Reading a saved Pd patch and "clicking" its boxes from a test.

A click is simulated by adding a [loadbang] -> [delay ms] pair wired into the box, which is
what happens when a user clicks a message box, a toggle or a bang after that many
milliseconds. Box indices are Pd's own: every top-level object, message, comment, number box
and subpatch counts, in file order.
"""
import re

_RECORD_END = re.compile(r"(?<!\\);\r?\n")
_BOXES = ("#X obj ", "#X msg ", "#X text ", "#X floatatom ", "#X symbolatom ", "#X listbox ",
          "#X restore ", "#X scalar ")


def records(text):
    """The patch's records ("#X obj 10 10 osc~ 440" ...), continuation lines joined."""
    return [" ".join(r.split()) for r in _RECORD_END.split(text) if r.strip()]


def top_level_boxes(text):
    """[(index, record)] for the boxes of the top-level canvas."""
    boxes, depth = [], 0
    for rec in records(text):
        if rec.startswith("#N canvas"):
            depth += 1
            continue
        if rec.startswith("#X restore "):
            depth -= 1
        if depth == 1 and rec.startswith(_BOXES):
            boxes.append((len(boxes), rec))
    return boxes


def box_text(record):
    """What a box shows: "osc~ 440" for "#X obj 10 10 osc~ 440", the message of a msg box."""
    kind, rest = record.split(" ", 2)[1], record.split(" ", 4)
    if kind in ("obj", "msg", "text") and len(rest) > 4:
        text = rest[4]
        return re.sub(r", f \d+$", "", text)
    return ""


def find_box(text, wanted, kind=None):
    """Index of the first top-level box showing exactly `wanted` (escapes as in the file)."""
    for index, rec in top_level_boxes(text):
        if (kind is None or rec.startswith(f"#X {kind} ")) and box_text(rec) == wanted:
            return index
    raise KeyError(f"no box {wanted!r}")


def find_kind(text, gui):
    """Indices of the top-level GUI objects of one kind ("tgl", "hsl", ...)."""
    return [i for i, rec in top_level_boxes(text) if rec.startswith(f"#X obj ") and
            rec.split()[4:5] == [gui]]


def click(text, index, at_ms=0):
    """The patch with the box `index` sent a bang `at_ms` milliseconds after load."""
    n = len(top_level_boxes(text))
    body = text.rstrip("\n")
    body += f"\n#X obj 0 0 loadbang;\n#X obj 0 0 delay {at_ms};\n"
    body += f"#X connect {n} 0 {n + 1} 0;\n#X connect {n + 1} 0 {index} 0;\n"
    return body


def add_quit(text, at_ms):
    n = len(top_level_boxes(text))
    body = text.rstrip("\n")
    body += f"\n#X obj 0 0 loadbang;\n#X obj 0 0 delay {at_ms};\n#X msg 0 0 \\; pd quit;\n"
    body += f"#X connect {n} 0 {n + 1} 0;\n#X connect {n + 1} 0 {n + 2} 0;\n"
    return body
