# A keep-alive HTTP peer for the client connection's tests: on every connection it reads pipelined
# requests (bodies by Content-Length or chunked) and answers each in order with the canned bytes its path
# names. After an answer that says so it closes the connection. A request with "Expect: 100-continue" gets a
# 100 Continue before its body is read.
import socket, sys, threading

port = int(sys.argv[1])

CHUNKED_OK = b'Transfer-Encoding: %s\r\n\r\n2\r\nok\r\n0\r\n\r\n'
MULTIPART = (b'--b1\r\nContent-Type: text/plain\r\n\r\none\r\n--b1\r\n\r\ntwo\r\n--b1--')


def fixed(body, extra=b''):
    return b'HTTP/1.1 200 OK\r\n' + extra + b'Content-Length: %d\r\n\r\n' % len(body) + body


# path -> (answer bytes, close afterwards)
CANNED = {
    b'/close': (b'HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok', True),
    b'/v10': (b'HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok', True),
    b'/v10-until-close': (b'HTTP/1.0 200 OK\r\n\r\nall of it', True),
    b'/v10-proxy-keep-alive': (b'HTTP/1.0 200 OK\r\nProxy-Connection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok', False),
    b'/proxy-close': (b'HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 2\r\n\r\nok', True),
    b'/v12': (b'HTTP/1.2 200 OK\r\nContent-Length: 2\r\n\r\nok', True),
    b'/bad-head': (b'HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n', True),
    b'/nothing': (b'', True),
    b'/cut-head': (b'HTTP/1.1 200 OK\r\nContent-Le', True),
    b'/empty': (b'HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n', False),
    b'/gzip-only': (b'HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n', True),
    b'/identity-chunked': (b'HTTP/1.1 200 OK\r\n' + CHUNKED_OK % b'identity, chunked', False),
    b'/compress-chunked': (b'HTTP/1.1 200 OK\r\n' + CHUNKED_OK % b'x-compress, chunked', True),
    b'/br-chunked': (b'HTTP/1.1 200 OK\r\n' + CHUNKED_OK % b'br, chunked', True),
    b'/chunked-chunked': (b'HTTP/1.1 200 OK\r\n' + CHUNKED_OK % b'chunked, chunked', True),
    b'/trailer': (b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Sum: 7\r\n\r\n', False),
    b'/bad-trailer': (b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nno colon\r\n\r\n', False),
    b'/multipart': (fixed(MULTIPART, b'Content-Type: multipart/mixed; Boundary=b1\r\n'), False),
    b'/multipart-no-boundary': (fixed(MULTIPART, b'Content-Type: multipart/mixed\r\n'), False),
    b'/big': (fixed(b'x' * 200000), False),
    # Interim answers before the final one; 101 is final.
    b'/interim': (b'HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n'
                  b'HTTP/1.1 199 Misc\r\n\r\n' + fixed(b'final'), False),
    b'/switching': (b'HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n', True),
    # Lengths that leave the body's end in doubt.
    b'/length-list': (b'HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok', False),
    b'/length-differ': (b'HTTP/1.1 200 OK\r\nContent-Length: 2, 20\r\n\r\nok', True),
    b'/length-twice': (b'HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok!', True),
    b'/length-plus': (b'HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok', True),
    b'/length-blank': (b'HTTP/1.1 200 OK\r\nContent-Length: 1 0\r\n\r\nok', True),
    b'/length-huge': (b'HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nok', True),
    b'/long-trailer': (b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX: '
                       + b'a' * (2 << 20) + b'\r\n\r\n', True),
    b'/cut-trailer': (b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Sum: 7\r\n', True),
}


def read_exact(conn, buf, n):
    while len(buf) < n:
        more = conn.recv(65536)
        if not more:
            raise EOFError
        buf += more
    return buf[:n], buf[n:]


def read_line(conn, buf):
    while b'\r\n' not in buf:
        more = conn.recv(65536)
        if not more:
            raise EOFError
        buf += more
    line, buf = buf.split(b'\r\n', 1)
    return line, buf


def serve(conn):
    buf = b''
    try:
        while True:
            lines = []
            while True:
                line, buf = read_line(conn, buf)
                if not line:
                    break
                lines.append(line)
            method, path, _ = lines[0].split(b' ')
            headers = {}
            for line in lines[1:]:
                name, value = line.split(b':', 1)
                headers[name.strip().lower()] = value.strip()
            if headers.get(b'expect', b'').lower() == b'100-continue':
                conn.sendall(b'HTTP/1.1 100 Continue\r\n\r\n')
            body = b''
            if b'content-length' in headers:
                body, buf = read_exact(conn, buf, int(headers[b'content-length']))
            elif b'chunked' in headers.get(b'transfer-encoding', b''):
                while True:
                    size, buf = read_line(conn, buf)
                    size = int(size, 16)
                    if size == 0:
                        break
                    data, buf = read_exact(conn, buf, size + 2)
                    body += data[:-2]
                while True:  # trailer
                    line, buf = read_line(conn, buf)
                    if not line:
                        break
            if path == b'/echo':
                answer, close = fixed(b'\r\n'.join(lines) + b'\r\n\r\n' + body), False
            elif method == b'CONNECT':
                answer, close = b'HTTP/1.1 200 Connection established\r\n\r\ntunnel', True
            elif method == b'HEAD':
                answer, close = b'HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n', False
            else:
                answer, close = CANNED.get(path, (fixed(path), False))
            conn.sendall(answer)
            if close:
                break
    except (EOFError, OSError, ValueError):
        pass
    conn.close()


server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(('127.0.0.1', port))
server.listen(16)
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
