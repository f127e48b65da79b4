#!/usr/bin/env python3
"""Python's json module as the judge of the JSON parser and writer.

generate DIR SEED COUNT: writes COUNT documents doc_N.json made of random values in random textual forms
(whitespace, escapes, number forms, repeated keys), and beside each a few damaged copies.
check DIR: for every document the test parsed, reads the test's verdict (ok_N / bad_N) and, for accepted
documents, the text the writer produced (out_N.json); prints one line per disagreement with python.
"""
import json
import math
import os
import random
import sys

STRING_POOL = (list("abcXYZ019 _-/") + ['"', '\\', '\b', '\f', '\n', '\r', '\t', '\x00', '\x01', '\x1f', '\x7f',
               '\u00e9', '\u4e2d', '\U0001F600', '\ud800', '\udfff', '\u2028'])


def random_string(rng):
    return ''.join(rng.choice(STRING_POOL) for _ in range(rng.randint(0, 12)))


def random_number(rng):
    kind = rng.randint(0, 6)
    if kind == 0:
        return rng.randint(-1000, 1000)
    if kind == 1:
        return rng.choice([2**63 - 1, -2**63, 2**53 + 1, 0])
    if kind == 2:
        return rng.choice([0.0, -0.0, 3.0, 0.1, 1e16, 1e300, 5e-324, 1.7976931348623157e308, float('inf')])
    if kind == 3:
        return rng.uniform(-1e6, 1e6)
    if kind == 4:
        return math.ldexp(rng.random(), rng.randint(-1070, 1020))
    return rng.randint(-2**63, 2**63 - 1)


class Members(list):
    """The members of an object, in the order they are written."""


def random_value(rng, depth):
    r = rng.random()
    if depth > 4 or r < 0.45:
        kind = rng.randint(0, 4)
        if kind == 0:
            return rng.choice([None, True, False])
        if kind in (1, 2):
            return random_number(rng)
        return random_string(rng)
    if r < 0.7:
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 5))]
    members = [(random_string(rng), random_value(rng, depth + 1)) for _ in range(rng.randint(0, 5))]
    if members and rng.random() < 0.2:
        members.append((members[0][0], random_value(rng, depth + 1)))  # a repeated key: the last wins
    return Members(members)


def ws(rng):
    return ''.join(rng.choice(' \t\n\r') for _ in range(rng.choice([0, 0, 0, 1, 2])))


def write_string(rng, text):
    out = ['"']
    for c in text:
        if c == '"':
            out.append('\\"')
        elif c == '\\':
            out.append('\\\\')
        elif c == '/' and rng.random() < 0.5:
            out.append('\\/')
        elif c in '\b\f\n\r\t' and rng.random() < 0.7:
            out.append({'\b': '\\b', '\f': '\\f', '\n': '\\n', '\r': '\\r', '\t': '\\t'}[c])
        elif ord(c) < 0x20 or 0xD800 <= ord(c) <= 0xDFFF or (ord(c) >= 0x80 and rng.random() < 0.5):
            code = ord(c)
            units = [code] if code < 0x10000 else [0xD800 + ((code - 0x10000) >> 10), 0xDC00 + (code & 0x3FF)]
            for unit in units:
                out.append(('\\u%04x' if rng.random() < 0.5 else '\\u%04X') % unit)
        else:
            out.append(c)
    out.append('"')
    return ''.join(out)


def write_number(rng, number):
    if isinstance(number, int):
        return str(number)
    if math.isinf(number):
        return '1e999' if number > 0 else '-1e999'
    form = rng.randint(0, 3)
    if form == 0:
        return repr(number)
    if form == 1:
        text = '%.17g' % number
        return text if '.' in text or 'e' in text else text + '.0'
    if form == 2:
        return '%.16e' % number
    return ('%.17E' % number).replace('E+', 'E')


def write_value(rng, value):
    if value is None:
        return 'null'
    if value is True:
        return 'true'
    if value is False:
        return 'false'
    if isinstance(value, (int, float)):
        return write_number(rng, value)
    if isinstance(value, str):
        return write_string(rng, value)
    if isinstance(value, Members):
        parts = [ws(rng) + write_string(rng, k) + ws(rng) + ':' + ws(rng) + write_value(rng, v) + ws(rng)
                 for k, v in value]
        return '{' + (','.join(parts) if parts else ws(rng)) + '}'
    parts = [ws(rng) + write_value(rng, v) + ws(rng) for v in value]
    return '[' + (','.join(parts) if parts else ws(rng)) + ']'


DAMAGE = list('{}[],:"\\0123456789.eE+-tfnul x') + ['\x01', '\t']


def damaged(rng, text):
    if not text:
        return 'x'
    at = rng.randrange(len(text))
    kind = rng.randint(0, 3)
    if kind == 0:
        return text[:at] + text[at + 1:]
    if kind == 1:
        return text[:at] + rng.choice(DAMAGE) + text[at:]
    if kind == 2:
        return text[:at] + rng.choice(DAMAGE) + text[at + 1:]
    return text[:at]


def generate(folder, seed, count):
    rng = random.Random(seed)
    n = 0
    for _ in range(count):
        text = ws(rng) + write_value(rng, random_value(rng, 0)) + ws(rng)
        variants = [text] + [damaged(rng, text) for _ in range(3)]
        for variant in variants:
            with open(os.path.join(folder, 'doc_%d.json' % n), 'wb') as f:
                f.write(variant.encode('utf-8', 'surrogatepass'))
            n += 1


def reject_constant(name):
    raise ValueError('not JSON: ' + name)


REFUSED = object()


def clamped_int(text):
    # Known difference: integers beyond 64 bits clamp to the nearest limit instead of growing.
    return max(-2**63, min(2**63 - 1, int(text)))


def load(data):
    """Python's reading of the bytes, or REFUSED."""
    try:
        return json.loads(data.decode('utf-8', 'surrogatepass'), parse_constant=reject_constant,
                          parse_int=clamped_int)
    except (ValueError, UnicodeDecodeError):
        return REFUSED


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def check(folder):
    checked = 0
    for name in sorted(os.listdir(folder)):
        if not name.startswith('doc_'):
            continue
        n = name[4:-5]
        with open(os.path.join(folder, name), 'rb') as f:
            data = f.read()
        try:
            data.decode('utf-8', 'surrogatepass')
        except UnicodeDecodeError:
            continue  # damage cut a multi-byte character: python refuses bytes the parser passes through
        expected = load(data)
        accepted = os.path.exists(os.path.join(folder, 'out_%s.json' % n))
        checked += 1
        if expected is REFUSED and accepted:
            print('%s: python refuses, the parser accepted' % name)
        elif expected is not REFUSED and not accepted:
            print('%s: python accepts, the parser refused' % name)
        elif accepted:
            with open(os.path.join(folder, 'out_%s.json' % n), 'rb') as f:
                written = f.read()
            again = load(written)
            if again is REFUSED or not same(expected, again):
                print('%s: written back as %r' % (name, written[:200]))
    print('checked %d documents' % checked)


if __name__ == '__main__':
    if sys.argv[1] == 'generate':
        generate(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        check(sys.argv[2])
