# A TLS peer for how a response body ends: for each connection it reads one request head, answers with the
# canned bytes its path names, and ends the connection with a TLS close (close_notify) on /clean, or by
# closing the socket under TLS on every other path.
import socket, ssl, sys

port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]

answers = {
    b'/clean': b'HTTP/1.1 200 OK\r\n\r\npartial',
    b'/cut': b'HTTP/1.1 200 OK\r\n\r\npartial',
    b'/sized': b'HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\npartial',
    b'/chunked': b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\npartial\r\n0\r\n\r\n',
}

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(('127.0.0.1', port))
server.listen(8)
while True:
    raw, _ = server.accept()
    try:
        conn = context.wrap_socket(raw, server_side=True)
        head = b''
        while b'\r\n\r\n' not in head:
            more = conn.recv(65536)
            if not more:
                break
            head += more
        path = head.split(b' ')[1] if b' ' in head else b''
        conn.sendall(answers.get(path, b'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n'))
        if path == b'/clean':
            conn.unwrap().close()
        else:
            conn.close()  # no close_notify
    except (OSError, ssl.SSLError):
        raw.close()
