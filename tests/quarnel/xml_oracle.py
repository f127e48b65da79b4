#!/usr/bin/env python3
"""Python's xml.sax as the judge of the XML event parser.

generate DIR SEED COUNT: writes COUNT listing-shaped documents doc_N.xml (declaration, comments, processing
instructions, a document type, nesting, attributes in either quote, references, indentation), each
followed by a few damaged copies.
check DIR: reads the events the test recorded for every document (ev_N.txt: the verdict on the first
line, then one event a line as a letter and the argument's bytes in hex) and compares them with what
xml.sax reports; prints one line per disagreement.

The parser reports raw text and references; python expands them. Before comparing, the recorded events
are brought to python's form: text runs and references between two tags become one decoded text,
attribute values are decoded and their whitespace normalised, and the end of an empty element becomes an
end tag.

Known differences, not checked: xml.sax refuses documents whose end tags do not match their start tags,
that repeat an attribute, that use an undeclared entity or a character reference to a character XML
forbids; the parser checks none of these, so a document python refuses may be accepted by the parser.
Expat takes any version text in the XML declaration. CDATA sections are left out: the parser skips their content, xml.sax reports it as text. Element and
attribute names are ASCII: the parser's name characters are single bytes, so names with UTF-8 sequences
are refused.
"""
import os
import random
import re
import sys
import xml.sax

NAMES = ['namedObjects', 'object', 'key', 'size', 'modified', 'version', 'meta', 'a', 'b-c', 'd.e', 'f_1',
         'ns:item', '_x', 'Z9']
WORDS = ['report', 'notes', '2024', 'a b', 'caf\u00e9', '\u4e2d\u6587', '>', ']]', '"', "'", '-', '/',
         'x=y', '\t']
REFERENCES = ['&amp;', '&lt;', '&gt;', '&quot;', '&apos;', '&#65;', '&#x4a;', '&#x4A;', '&#233;', '&#x1F600;']


def text(rng, quote=None):
    parts = []
    for _ in range(rng.randint(0, 4)):
        if rng.random() < 0.3:
            parts.append(rng.choice(REFERENCES))
        else:
            word = rng.choice(WORDS)
            if quote and quote in word:
                word = word.replace(quote, '&quot;' if quote == '"' else '&apos;')
            if word == ']]':
                word = ']] '
            parts.append(word)
    return ''.join(parts)


def misc(rng):
    kind = rng.randint(0, 2)
    if kind == 0:
        return '<!-- ' + rng.choice(['note', 'a - b', '1 2 3', '<tag>']) + ' -->'
    if kind == 1:
        return '<?' + rng.choice(['pi', 'xml-stylesheet', 'target']) + rng.choice(['', ' data="1"', ' a?b']) + '?>'
    return rng.choice([' ', '\n', '\n  '])


def element(rng, depth, indent):
    name = rng.choice(NAMES)
    names = rng.sample(NAMES, rng.randint(0, 3))
    attributes = ''
    for attribute in names:
        quote = rng.choice('"\'')
        attributes += rng.choice([' ', '\n' + indent + '   ']) + attribute + rng.choice(['=', ' = ']) + \
            quote + text(rng, quote) + quote
    start = '<' + name + attributes + rng.choice(['', ' '])
    if depth > 4 or rng.random() < 0.2:
        return start + '/>'
    body = []
    for _ in range(rng.randint(0, 4)):
        r = rng.random()
        if r < 0.5:
            body.append('\n' + indent + '  ' + element(rng, depth + 1, indent + '  '))
        elif r < 0.85:
            body.append(text(rng))
        else:
            body.append(misc(rng))
    return start + '>' + ''.join(body) + ('\n' + indent if body else '') + '</' + name + rng.choice(['', ' ']) + '>'


def document(rng):
    out = ''
    if rng.random() < 0.7:
        out += '<?xml version="1.0"' + rng.choice(['', ' encoding="UTF-8"', " encoding='utf-8' standalone='yes'"]) + '?>'
    out += ''.join(misc(rng) for _ in range(rng.randint(0, 2)))
    if rng.random() < 0.3:
        out += rng.choice(['<!DOCTYPE listing>', '<!DOCTYPE listing SYSTEM "listing.dtd">',
                           "<!DOCTYPE listing PUBLIC '-//Example//Listing' 'l.dtd' []>"]) + '\n'
    out += element(rng, 0, '')
    out += ''.join(misc(rng) for _ in range(rng.randint(0, 2)))
    return out


DAMAGE = list('<>/="\'&;#x!?- aZ9\n[]')


def damaged(rng, data):
    at = rng.randrange(len(data))
    kind = rng.randint(0, 2)
    if kind == 0:
        return data[:at] + data[at + 1:]
    if kind == 1:
        return data[:at] + rng.choice(DAMAGE) + data[at:]
    return data[:at] + rng.choice(DAMAGE) + data[at + 1:]


def generate(folder, seed, count):
    rng = random.Random(seed)
    n = 0
    for _ in range(count):
        data = document(rng)
        for variant in [data] + [damaged(rng, data) for _ in range(3)]:
            with open(os.path.join(folder, 'doc_%d.xml' % n), 'wb') as f:
                f.write(variant.encode('utf-8'))
            n += 1


class Recorder(xml.sax.ContentHandler):
    def __init__(self):
        super().__init__()
        self.events = []
        self.text = ''

    def flush(self):
        if self.text:
            self.events.append(('T', self.text))
            self.text = ''

    def startElement(self, name, attributes):
        self.flush()
        self.events.append(('S', name))
        for attribute in attributes.getNames():
            self.events.append(('A', attribute))
            if attributes.getValue(attribute):
                self.events.append(('V', attributes.getValue(attribute)))

    def endElement(self, name):
        self.flush()
        self.events.append(('E', name))

    def characters(self, content):
        self.text += content


def python_events(data):
    recorder = Recorder()
    try:
        xml.sax.parseString(data, recorder)
    except (xml.sax.SAXParseException, LookupError):  # LookupError: an encoding python does not know
        return None
    return recorder.events


PREDEFINED = {'amp': '&', 'lt': '<', 'gt': '>', 'quot': '"', 'apos': "'"}


def decoded(raw):
    """The text with XML's predefined and character references expanded; other references are dropped,
    as expat skips an entity it has no declaration for in a document whose DTD it does not read."""
    def expand(match):
        name = match.group(1)
        if name.startswith('#x'):
            return chr(int(name[2:], 16))
        if name.startswith('#'):
            return chr(int(name[1:]))
        return PREDEFINED.get(name, '')
    return re.sub('&([^;]*);', expand, raw)


def parser_events(lines):
    events = []
    names = []
    text = ''
    for line in lines:
        kind, _, argument = line.partition(' ')
        value = bytes.fromhex(argument).decode('utf-8')
        if kind in 'TR':
            text += decoded(value)
            continue
        if text:
            events.append(('T', text))
            text = ''
        if kind == 'S':
            names.append(value)
            events.append(('S', value))
        elif kind == 'A':
            events.append(('A', value))
        elif kind == 'V':
            value = decoded(value.replace('\t', ' ').replace('\n', ' ').replace('\r', ' '))
            if value:
                events.append(('V', value))
        elif kind == '/':
            events.append(('E', names.pop()))
        elif kind == 'E':
            names.pop()
            events.append(('E', value))
    return events


def check(folder):
    checked = 0
    for name in sorted(os.listdir(folder)):
        if not name.startswith('doc_'):
            continue
        n = name[4:-4]
        with open(os.path.join(folder, name), 'rb') as f:
            data = f.read()
        with open(os.path.join(folder, 'ev_%s.txt' % n)) as f:
            lines = f.read().splitlines()
        verdict, _, offset = lines[0].partition(' ')
        expected = python_events(data)
        checked += 1
        if verdict == 'error' and expected is not None and data.startswith(b'<?xml ') and \
                int(offset) < data.find(b'?>'):
            pass  # expat takes any version text in the declaration; the parser wants 1. and digits
        elif verdict == 'error' and expected is not None:
            print('%s: python accepts, the parser refused' % name)
        elif expected is not None and verdict != 'accepted':
            print('%s: python accepts, the parser stopped %s' % (name, verdict))
        elif expected is not None and parser_events(lines[1:]) != expected:
            ours = parser_events(lines[1:])
            at = next(i for i in range(len(ours) + 1) if ours[i:i + 1] != expected[i:i + 1])
            print('%s: event %d differs: %r against %r' % (name, at, ours[at:at + 3], expected[at:at + 3]))
    print('checked %d documents' % checked)


if __name__ == '__main__':
    if sys.argv[1] == 'generate':
        generate(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        check(sys.argv[2])
