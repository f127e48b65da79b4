#!/usr/bin/env python3
"""The four forms of key texts, computed independently of the code under test.

    key_text_oracle.py HEXTEXT...

Prints one line per text: the digest form, the wide form, the cut wide form and the byte form in
hexadecimal, separated by blanks; a wide form of text that is not UTF-8 prints as "-". Line feeds are
removed from the text first.
"""
import hashlib
import sys

SIZE = 56


def fold(units, width):
    """Sums of units i, i + 56, i + 112, ... in the units' width."""
    if len(units) <= SIZE:
        return list(units)
    sums = [0] * SIZE
    for index, unit in enumerate(units):
        sums[index % SIZE] = (sums[index % SIZE] + unit) % (1 << width)
    return sums


def forms(text):
    text = text.replace(b"\n", b"")
    digest = hashlib.sha512(hashlib.sha512(text).digest()).digest()[:SIZE]
    try:
        utf16 = text.decode("utf-8").encode("utf-16-le")
        units = [int.from_bytes(utf16[i:i + 2], "little") for i in range(0, len(utf16), 2)]
        folded = fold(units, 16)[:SIZE // 2]
        wide = b"".join(unit.to_bytes(2, "little") for unit in folded)
        cut = wide.split(b"\x1a")[0]
        wide_hex, cut_hex = wide.hex(), cut.hex()
    except UnicodeDecodeError:
        wide_hex = cut_hex = "-"
    byte_form = bytes(fold(text, 8))
    return [digest.hex(), wide_hex or "=", cut_hex or "=", byte_form.hex() or "="]


for argument in sys.argv[1:]:
    print(" ".join(forms(bytes.fromhex(argument))))
