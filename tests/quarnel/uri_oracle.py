#!/usr/bin/env python3
"""Python's urllib.parse as the judge of URI parsing and writing.

corpus DIR: writes the corpus to DIR/corpus.txt, one URI a line in hex, preceded by "+" for a text
RFC 3986 accepts and "-" for one it refuses.
check DIR: reads DIR/parsed.txt, the test's reading of every corpus line (tab-separated hex fields: the
verdict, the text written back, then scheme, userinfo, host, port, path segments, query and fragment,
each after its defined flag), and compares the components with urlsplit's; prints one line per
disagreement.

Known differences, not checked:
- urlsplit lower-cases the scheme and hostname reports the host in lower case; the parser keeps the case.
- urlsplit cannot tell an empty query or fragment from none ("http://h?" and "http://h" split alike), nor
  an empty authority from none ("s:////x"), and urlunsplit drops them; the parser keeps each defined flag
  and writes them back.
- urllib accepts what RFC 3986 refuses: spaces, control bytes, "<", ">", '"', "{", "}", "|", "\\", "^",
  "`" and bytes from 0x80 up, malformed "%" escapes, a second "#", "@" in a host, brackets around
  something that is no IP literal, and it strips leading blanks and removes tabs and line feeds; the
  parser refuses every one of them ("-" lines).
- urllib takes a port up to 65535 only when asked for it (.port raises beyond); the parser refuses the
  text at once.
- The parser stores components unescaped and writes them back normalised as RFC 3986 6.2.2 allows, so
  "%7E" is written back as "~" and "%2f" as "%2F"; a port's leading zeros are dropped. Components are
  therefore compared unescaped, and the text written back is compared with the original after that
  normalisation: an escaped reserved character ("%3A", "%3D", "%40", "%3F" ...) must stay escaped, since
  unescaped it would be a delimiter (2.2) and the URI another one.
"""
import os
import re
import sys
from urllib.parse import unquote_to_bytes, urlsplit

ACCEPTED = [
    'http://user@h:8080/a/b%20c?q=1#frag', 'https://example.com', 'https://example.com/',
    'https://api.example.com/client/getRestores?user=a%40b.c&token=x%2By%3D&v=2',
    'http://h:/', 'http://h?', 'http://h#', 'http://h/?#', 'http:', 'mailto:x@y', 'a:b:c', 'urn:isbn:0451450523',
    'ftp://me:secret@ftp.example.org:21/pub/file.txt;type=i', 'file:///etc/hosts', 'http://[::1]:80/',
    'http://[1:2:3:4:5:6:7:8]/', 'http://[fe80::1]/x', 'http://[::ffff:1.2.3.4]/', 'http://[v1.x]/',
    'http://%41/', 'http://h/a%2Fb', 'http://h/a%2fb', 'HTTP://H/Path', 'http://h:080/', 'http://h:65535/',
    'http://h/a/./b/../c', 'http://h//x', 'http://h/%7Euser', 'http://h/~user', 'http://h/a;p?q=%26&r=%3D#f%20g',
    'http://h/?a=1&a=2&b', 'http://h/path?query/with?marks', 'http://h/#frag/with?marks',
    'http://1.2.3.4:5/', 'http://999.1.1.1/', 'http://h.example.co.uk./', 'http://@h/', 'http://u:@h/',
    'http://u:p:q@h/', "http://h/!$&'()*+,;=:@", "http://h/?!$&'()*+,;=:@/?", 'http://h/%e2%82%ac',
    'http://h/%E2%82%AC', 'http://h/a%00b', '//h/p', '//h', '//', '/a/b', '/', 'a/b', 'a', '', '?q', '#f',
    './a:b', '../x', '.', '..', 'g;x?y#s', 's:////x', 'tel:+1-816-555-1212', 'news:comp.infosystems.www',
    'ldap://[2001:db8::7]/c=GB?objectClass?one', 'http://xn--nxasmq6b.example/',
    'https://storage.example.com/namedObjects/12345?versionId=a%2Fb&marker=',
    # Escaped reserved characters, which writing must keep escaped.
    'http://a%3Ab/', 'http://us%3Aer:pw@h/', 'http://a%40b:c%3Ad@h/p', 'http://h/a%3Db%40c%3Bd%3A%2F',
    'http://h/#x%3Fy%23', 'http://h/%3a%2f?x=%3D#%3f', 'a%3Ab/c', 'http://h%21%3A/', 'http://h:0/',
]

REFUSED = [
    '1abc:x', ':x', '%3A:x', 'a@b:c', 'a b', 'http://h/a b', ' http://h/', 'http://h/\t', 'http://h/%zz',
    'http://h/%4', 'http://h#a#b', 'http://h@i@j/', 'http://h:80x/', 'http://[zz]/', 'http://h/\x80',
    'http://h/\u00e9', 'http://h/"', 'http://h/<', 'http://h/>', 'http://h/\\', 'http://h/^', 'http://h/`',
    'http://h/{', 'http://h/|', 'http://h/}', 'http://[V1.x]/', 'http://[::256.1.1.1]/',
    'http://[1:2:3:4:5:6:7:8:9]/', 'http://h:65536/', 'http://h:99999999999/', 'http://h]/', 'http://[::1/',
    'ht%74p://h', 'http://h/[', 'http://h:-1/', 'http://h/\n',
]


def write_corpus(folder):
    with open(os.path.join(folder, 'corpus.txt'), 'w') as f:
        for sign, texts in (('+', ACCEPTED), ('-', REFUSED)):
            for text in texts:
                f.write(sign + text.encode('utf-8').hex() + '\n')


def segments(path):
    return [unquote_to_bytes(segment) for segment in path.split('/')] if path else []


def unquoted(component):
    return None if component is None else unquote_to_bytes(component)


UNRESERVED = set(b'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~')


def normalised(component):
    """A raw component with its escapes normalised as RFC 3986 6.2.2 allows: hex digits in upper case and
    escaped unreserved characters unescaped; escaped reserved characters stay escaped."""
    def one(match):
        byte = int(match.group(1), 16)
        return chr(byte) if byte in UNRESERVED else '%' + match.group(1).upper()
    return re.sub('%([0-9A-Fa-f]{2})', one, component)


def raw_parts(split):
    """The escaped userinfo, host, path and fragment (the query is written back unchanged)."""
    userinfo, at, hostport = split.netloc.rpartition('@')
    host = hostport[:hostport.index(']') + 1] if hostport.startswith('[') else hostport.partition(':')[0]
    return tuple(normalised(part) for part in (userinfo if at else '', host, split.path, split.fragment))


def meaning(split):
    host = unquoted(split.hostname)
    return (split.scheme, unquoted(split.username), unquoted(split.password), host and host.lower(),
            split.port, segments(split.path), split.query, unquoted(split.fragment))


def check_line(text, fields):
    """The disagreements of one accepted text; fields are the parser's, decoded."""
    (written, scheme_defined, scheme, user_defined, userinfo, host_defined, host, port_defined, port,
     path, query_defined, query, fragment_defined, fragment) = fields
    problems = []
    split = urlsplit(text)
    if scheme_defined != b'1' and split.scheme or scheme.decode().lower() != split.scheme:
        problems.append('scheme %r against %r' % (scheme, split.scheme))
    if split.netloc and host_defined != b'1':
        problems.append('no authority, urllib has %r' % split.netloc)
    if host_defined == b'1':
        expected_user = None
        if split.username is not None:
            expected_user = unquote_to_bytes(split.username)
            if split.password is not None:
                expected_user += b':' + unquote_to_bytes(split.password)
        if (userinfo if user_defined == b'1' else None) != expected_user:
            problems.append('userinfo %r against %r' % (userinfo, expected_user))
        bare = host[1:-1] if host.startswith(b'[') else host
        if bare.lower() != unquote_to_bytes(split.hostname or '').lower():
            problems.append('host %r against %r' % (host, split.hostname))
        expected_port = split.port
        if (int(port) if port_defined == b'1' and int(port) >= 0 else None) != expected_port:
            problems.append('port %r against %r' % (port, expected_port))
    count, _, hexes = path.decode().partition(':')
    ours = [bytes.fromhex(segment) for segment in hexes.split(',')] if int(count) else []
    if ours != segments(split.path):
        problems.append('path %r against %r' % (ours, split.path))
    if (query if query_defined == b'1' else b'') != split.query.encode():
        problems.append('query %r against %r' % (query, split.query))
    if (fragment if fragment_defined == b'1' else b'') != unquote_to_bytes(split.fragment):
        problems.append('fragment %r against %r' % (fragment, split.fragment))
    # The text written back means what the original meant, escapes of reserved characters included.
    written_split = urlsplit(written.decode())
    if meaning(written_split) != meaning(split) or raw_parts(written_split) != raw_parts(split):
        problems.append('written back as %r' % written)
    return problems


def check(folder):
    with open(os.path.join(folder, 'corpus.txt')) as f:
        corpus = [(line[0], bytes.fromhex(line[1:].strip())) for line in f]
    with open(os.path.join(folder, 'parsed.txt')) as f:
        parsed = [[bytes.fromhex(field) for field in line.rstrip('\n').split('\t')] for line in f]
    for (sign, text), fields in zip(corpus, parsed):
        accepted = fields[0] == b'1'
        if accepted != (sign == '+'):
            print('%r: %s' % (text, 'accepted' if accepted else 'refused'))
        elif accepted:
            for problem in check_line(text.decode(), [fields[1]] + fields[2:]):
                print('%r: %s' % (text, problem))
    print('checked %d texts' % len(parsed))


if __name__ == '__main__':
    if sys.argv[1] == 'corpus':
        write_corpus(sys.argv[2])
    else:
        check(sys.argv[2])
