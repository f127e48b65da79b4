# An HTTP/1.1 peer that challenges as its query asks: with "wantproxy" it answers 407 with the "proxy"
# challenge until Proxy-Authorization equals it; with "want" it answers 401 with the "www" challenge
# until Authorization equals it. Every answer's body tells, as JSON, the authorization headers and the
# request body it got; each request is also appended to the log file, one JSON line each.
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

port, log = int(sys.argv[1]), sys.argv[2]


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def answer(self):
        query = {k: v[0] for k, v in parse_qs(urlsplit(self.path).query, keep_blank_values=True).items()}
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length).decode() if length else ''
        seen = {'method': self.command, 'target': self.path, 'body': body,
                'authorization': self.headers.get('Authorization', ''),
                'proxy': self.headers.get('Proxy-Authorization', '')}
        with open(log, 'a') as f:
            f.write(json.dumps(seen) + '\n')
        if 'wantproxy' in query and seen['proxy'] != query['wantproxy']:
            status, header, challenge = 407, 'Proxy-Authenticate', query.get('proxy')
        elif 'want' in query and seen['authorization'] != query['want']:
            status, header, challenge = 401, 'WWW-Authenticate', query.get('www')
        else:
            status, header, challenge = 200, None, None
        out = json.dumps(seen).encode()
        self.send_response(status)
        if challenge:
            for one in challenge.split('|'):
                self.send_header(header, one)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    do_GET = do_POST = do_PUT = answer


ThreadingHTTPServer.allow_reuse_address = True
ThreadingHTTPServer(('127.0.0.1', port), Handler).serve_forever()
