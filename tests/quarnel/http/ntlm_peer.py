# An HTTP/1.1 peer that authenticates with the bare NTLM scheme (not wrapped in SPNEGO), through GSSAPI and
# gss-ntlmssp with the users of NTLM_USER_FILE. A handshake belongs to its connection: each connection
# keeps its own context. Answers 200 with the authenticated name as the body.
import base64, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import gssapi

NTLM = gssapi.OID.from_int_seq('1.3.6.1.4.1.311.2.2.10')
port = int(sys.argv[1])


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    context = None

    def log_message(self, *args):
        pass

    def reply(self, status, body=b'', challenge=None):
        self.send_response(status)
        if challenge:
            self.send_header('WWW-Authenticate', challenge)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        header = self.headers.get('Authorization', '')
        if not header.startswith('NTLM '):
            self.context = None
            return self.reply(401, challenge='NTLM')
        if self.context is None:
            credentials = gssapi.Credentials(usage='accept', mechs=[NTLM])
            self.context = gssapi.SecurityContext(creds=credentials, usage='accept')
        try:
            out = self.context.step(base64.b64decode(header[5:]))
        except gssapi.exceptions.GSSError:
            self.context = None
            return self.reply(401, challenge='NTLM')
        if not self.context.complete:
            return self.reply(401, challenge='NTLM ' + base64.b64encode(out).decode())
        # gss-ntlmssp counts the terminating zero in the name.
        name = str(self.context.initiator_name).rstrip('\0')
        self.context = None
        self.reply(200, name.encode())


ThreadingHTTPServer.allow_reuse_address = True
ThreadingHTTPServer(('127.0.0.1', port), Handler).serve_forever()
