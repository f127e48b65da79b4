# An HTTP peer for the entity stream: a whole GET announces 1024 bytes with entity tag "v1" and closes the
# connection after 400 of them; a ranged GET answers 206 with the rest, with the tag on /tagged and
# without one on /untagged. On /capped every GET is answered 206 with at most 300 bytes from where it asks.
# /weak and /weak-modified do the same with a weak tag (the latter with a new modification time on the
# rest) and refuse a request that puts a weak tag into If-Match or If-Range.
import re, socket, sys, threading

port = int(sys.argv[1])
data = bytes(range(256)) * 4


def serve(conn):
    head = b''
    while b'\r\n\r\n' not in head:
        more = conn.recv(65536)
        if not more:
            conn.close()
            return
        head += more
    path = head.split(b' ')[1]
    match = re.search(rb'\r\nRange: bytes=(\d+)-', head, re.I)
    if path.startswith(b'/weak'):
        # A weak tag never matches in If-Match or If-Range: a client that sends one is refused.
        if re.search(rb'\r\nIf-(Match|Range): *W/', head, re.I):
            conn.sendall(b'HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')
        elif not match:
            conn.sendall(b'HTTP/1.1 200 OK\r\nETag: W/"v1"\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n'
                         b'Content-Length: 1024\r\n\r\n' + data[:400])
        else:
            first = int(match.group(1))
            day = b'02' if path == b'/weak-modified' else b'01'
            conn.sendall(b'HTTP/1.1 206 Partial Content\r\nETag: W/"v1"\r\nLast-Modified: Mon, %s Jan 2024 00:00:00 GMT'
                         b'\r\nContent-Range: bytes %d-1023/1024\r\nContent-Length: %d\r\nConnection: close\r\n\r\n'
                         % (day, first, 1024 - first) + data[first:])
    elif path == b'/capped':
        first = int(match.group(1)) if match else 0
        last = min(first + 299, 1023)
        conn.sendall(b'HTTP/1.1 206 Partial Content\r\nETag: "v1"\r\nContent-Range: bytes %d-%d/1024\r\n'
                     b'Content-Length: %d\r\nConnection: close\r\n\r\n' % (first, last, last + 1 - first)
                     + data[first:last + 1])
    elif not match:
        conn.sendall(b'HTTP/1.1 200 OK\r\nETag: "v1"\r\nContent-Length: 1024\r\n\r\n' + data[:400])
    else:
        first = int(match.group(1))
        tag = b'ETag: "v1"\r\n' if path == b'/tagged' else b''
        conn.sendall(b'HTTP/1.1 206 Partial Content\r\n' + tag +
                     b'Content-Range: bytes %d-1023/1024\r\nContent-Length: %d\r\nConnection: close\r\n\r\n'
                     % (first, 1024 - first) + data[first:])
    conn.close()


server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(('127.0.0.1', port))
server.listen(8)
while True:
    connection, _ = server.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
