#!/usr/bin/env python3
# A stand-in for the health sidecar, started by the tests in place of node as
#   fake-health-sidecar.py --disable-sigusr1 <script>
# after it was asked, like a Node.js that knows that option,
#   fake-health-sidecar.py --disable-sigusr1 --version
# It reads the token from the first line of standard input, writes what it
# was given (arguments, environment, token) to sidecar-start.json in
# $TOVREN_DATA_DIR, and serves HTTP on 127.0.0.1:$TOVREN_AGENT_PORT. Every
# request must carry a valid proof in X-Tovren-Proxy (else 401); every answer
# carries its answer proof in X-Tovren-Proof. Each request is appended to
# requests.jsonl in the same folder.
#
#   GET  /api/health-data/status     200 {"gen": 7, "data": {...ready...}},
#                                    after FAKE_SIDECAR_NOT_READY requests
#                                    answered 503 first
#   POST /api/health-data/vendor-changed
#                                    200 {"accepted": <payload>}
#   GET  /api/health-data/bad-proof  200 with a wrong answer proof
#   POST /api/health-data/fetch      posts the request body to the server's
#                                    /native/health/fetch (signed), answers
#                                    200 {"status", "body", "proofValid"}
#   anything else                    200 {"method", "target", "body"}
import base64
import hashlib
import hmac
import http.client
import http.server
import json
import os
import sys
import time

LABEL = b"tovren-health-proof-v1"

if "--version" in sys.argv[1:]:
    print("v22.14.0")
    sys.exit(0)

token = sys.stdin.readline().strip()
folder = os.environ.get("TOVREN_DATA_DIR", ".")
with open(os.path.join(folder, "sidecar-start.json"), "w") as f:
    json.dump({"args": sys.argv[1:], "env": dict(os.environ), "token": token}, f)

key = hmac.new(bytes.fromhex(token), LABEL, hashlib.sha256).digest()
not_ready = int(os.environ.get("FAKE_SIDECAR_NOT_READY", "0"))
seen_nonces = set()


def b64(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def mac(text):
    return b64(hmac.new(key, text.encode(), hashlib.sha256).digest())


def digest(body):
    return hashlib.sha256(body).hexdigest()


def sign(method, target, body):
    ms = str(int(time.time() * 1000))
    nonce = b64(os.urandom(16))
    text = "\n".join([method, target, ms, nonce, digest(body)])
    return ms + "." + nonce + "." + mac(text)


def pieces(proof):
    return [p for p in (proof or "").split(".") if p]


def verify(proof, method, target, body):
    parts = pieces(proof)
    if len(parts) != 3:
        return False
    try:
        stamp = float(parts[0])
    except ValueError:
        return False
    if not abs(time.time() * 1000 - stamp) <= 60000:
        return False
    text = "\n".join([method, target, parts[0], parts[1], digest(body)])
    if not hmac.compare_digest(mac(text), parts[2]) or parts[1] in seen_nonces:
        return False
    seen_nonces.add(parts[1])
    return True


def answer_proof(proof, status, body):
    parts = pieces(proof)
    return mac(parts[1] + "\n" + str(status) + "\n" + digest(body)) if len(parts) == 3 else ""


class Handler(http.server.BaseHTTPRequestHandler):
    def handle_any(self):
        global not_ready
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        proof = self.headers.get("x-tovren-proxy", "")
        valid = verify(proof, self.command, self.path, body)
        with open(os.path.join(folder, "requests.jsonl"), "a") as f:
            f.write(json.dumps({"method": self.command, "target": self.path,
                                "body": body.decode(errors="replace"), "proofValid": valid,
                                "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        if not valid:
            return self.send(401, {"error": "proof"}, proof)
        path = self.path.split("?")[0]
        if path == "/api/health-data/status":
            if not_ready > 0:
                not_ready -= 1
                return self.send(503, {"state": "starting"}, proof)
            return self.send(200, {"gen": 7, "data": {"state": "ready", "whoop": {}, "oura": {}}},
                             proof)
        if path == "/api/health-data/vendor-changed":
            return self.send(200, {"accepted": json.loads(body or b"null")}, proof)
        if path == "/api/health-data/bad-proof":
            return self.send(200, {"ok": True}, proof, forged=True)
        if path == "/api/health-data/fetch":
            return self.send(200, self.fetch(body), proof)
        return self.send(200, {"method": self.command, "target": self.path,
                               "body": body.decode(errors="replace")}, proof)

    def fetch(self, body):
        port = int(os.environ["TOVREN_HEALTH_WRAPPER_PORT"])
        target = "/native/health/fetch"
        request_proof = sign("POST", target, body)
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        connection.request("POST", target, body=body, headers={
            "Host": "127.0.0.1:%d" % port, "Content-Type": "application/json",
            "X-Tovren-Proxy": request_proof})
        response = connection.getresponse()
        answer = response.read()
        expected = answer_proof(request_proof, response.status, answer)
        return {"status": response.status, "body": answer.decode(errors="replace"),
                "proofValid": hmac.compare_digest(expected,
                                                  response.getheader("X-Tovren-Proof") or "")}

    def send(self, status, obj, proof, forged=False):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("X-Tovren-Proof", "x" * 43 if forged else answer_proof(proof, status, data))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(os.environ["TOVREN_AGENT_PORT"])),
                                         Handler)
server.serve_forever()
