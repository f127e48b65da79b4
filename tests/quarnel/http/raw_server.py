# A raw HTTP peer for edge cases: for each connection it reads one request head, appends it byte for byte
# to the capture file, answers with the canned bytes its path names, and closes.
import gzip, socket, sys

port, capture = int(sys.argv[1]), sys.argv[2]
data = bytes((i * 7 + i // 251) % 256 for i in range(100000))


def chunked(body, piece):
    out = b''
    for at in range(0, len(body), piece):
        part = body[at:at + piece]
        out += b'%x\r\n' % len(part) + part + b'\r\n'
    return out + b'0\r\n'


answers = {
    b'/gzip-chunked': b'HTTP/1.2 200 Fine\r\nTransfer-Encoding: gzip, chunked\r\nTrailer: X-Sum\r\n\r\n'
                      + chunked(gzip.compress(data), 1000) + b'X-Sum: 42\r\n\r\n',
    b'/cut-head': b'HTTP/1.1 200 OK\r\nContent-Le',
    b'/cut-body': b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab',
    b'/long-head': b'HTTP/1.1 200 OK\r\nX: ' + b'a' * (3 << 20),
}

server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(('127.0.0.1', port))
server.listen(8)
while True:
    conn, _ = server.accept()
    head = b''
    while b'\r\n\r\n' not in head:
        more = conn.recv(65536)
        if not more:
            break
        head += more
    with open(capture, 'ab') as f:
        f.write(head)
    path = head.split(b' ')[1] if b' ' in head else b''
    try:
        conn.sendall(answers.get(path, b'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n'))
    except OSError:
        pass
    conn.close()
