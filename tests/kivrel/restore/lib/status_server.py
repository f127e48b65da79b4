# An HTTP/1.1 peer answering GET /status/<code> with that status, a 3000-byte body, and the header
# "X-Extended-Error-Code" holding the query's ext value when one is given; GET /ok answers 200 "fine".
# Connections are kept alive, so a client can show that a rejected exchange left its connection usable.
import http.server, sys, urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == '/ok':
            status, body = 200, b'fine'
        else:
            status, body = int(url.path.rsplit('/', 1)[1]), b'e' * 3000
        self.send_response(status)
        ext = urllib.parse.parse_qs(url.query).get('ext')
        if ext:
            self.send_header('X-Extended-Error-Code', ext[0])
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), Handler).serve_forever()
