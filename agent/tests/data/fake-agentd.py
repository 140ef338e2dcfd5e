# A stand-in for the agent daemon, started by the tests' fake helper as
#   fake-agentd.py --disable-sigusr1 <daemon script>
# It reads the token from the first line of standard input, reports what it
# was given (arguments, environment, folder, token) as JSON over a TCP
# connection to the loopback port named in fake-agentd.json beside it, then
# behaves as that file says:
#   "listen"       answer HTTP on 127.0.0.1:$TOVREN_AGENT_PORT, checking the
#                  request proofs made with the token (a run's authorization
#                  is granted only with a valid proof)
#   "ignore-term"  the same, but SIGTERM is ignored
#   "exit"         exit with "status"
#   "kill"         end by SIGKILL
import hashlib
import hmac
import http.server
import json
import os
import signal
import socket
import sys

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "fake-agentd.json")) as f:
    config = json.load(f)

token = sys.stdin.readline()
rest = sys.stdin.read()
record = {
    "args": sys.argv[1:],
    "env": dict(os.environ),
    "cwd": os.getcwd(),
    "token": token,
    "stdinRest": rest,
    "pid": os.getpid(),
}
mode = config.get("mode", "listen")
if mode == "ignore-term":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

key = bytes.fromhex(token.strip()) if token.strip() else b""


def proof_valid(handler, body):
    nonce = handler.headers.get("x-tovren-nonce")
    stamp = handler.headers.get("x-tovren-timestamp")
    proof = handler.headers.get("x-tovren-proof")
    if not (nonce and stamp and proof and key):
        return False
    text = "\n".join([nonce, handler.command.upper(), handler.path, stamp,
                      hashlib.sha256(body).hexdigest()])
    expected = hmac.new(key, text.encode(), hashlib.sha256).hexdigest()
    return hmac.compare_digest(expected, proof)


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        valid = proof_valid(self, body)
        # A run is authorized exactly when the question carries a valid proof.
        if self.path.endswith("/authorize"):
            self.send_response(204 if valid else 403)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        reply = json.dumps({
            "daemon": "fake",
            "method": self.command,
            "target": self.path,
            "signed": self.headers.get("x-tovren-proof") is not None,
            "proofValid": valid,
        }).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    do_GET = do_POST = do_PUT = do_DELETE = answer

    def log_message(self, *args):
        pass


server = None
if mode in ("listen", "ignore-term"):
    port = int(os.environ.get("TOVREN_AGENT_PORT", "0"))
    server = http.server.HTTPServer(("127.0.0.1", port), Handler)

# Reported once listening, so a test that reads the report can call at once.
if config.get("report"):
    with socket.create_connection(("127.0.0.1", int(config["report"]))) as report:
        report.sendall(json.dumps(record).encode())

if mode == "exit":
    sys.exit(int(config.get("status", 0)))
if mode == "kill":
    os.kill(os.getpid(), signal.SIGKILL)
server.serve_forever()
