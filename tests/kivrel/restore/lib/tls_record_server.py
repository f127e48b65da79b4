# An HTTPS/1.1 peer that records, per request, the server name the client sent in its TLS hello ("-" for
# none), the request path and its User-Agent, one tab-separated line each in the record file. GET /moved
# answers 302 to /target; every other path answers 200 "fine".
# Arguments: port, certificate file, key file, record file.
import http.server, ssl, sys

port, cert, key, record = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
names = {}


def remember(sock, name, context):
    names[id(sock)] = name or '-'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def do_GET(self):
        with open(record, 'a') as f:
            f.write('%s\t%s\t%s\n' % (names.get(id(self.connection), '-'), self.path,
                                      self.headers.get('User-Agent', '')))
        if self.path == '/moved':
            self.send_response(302)
            self.send_header('Location', '/target')
            body = b''
        else:
            self.send_response(200)
            body = b'fine'
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
context.sni_callback = remember
server = http.server.ThreadingHTTPServer(('127.0.0.1', port), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
