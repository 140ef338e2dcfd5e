// A small health sidecar for the distribution's own Node.js, run by the tests
// as the sidecar script. It reads the token from the first line of standard
// input, writes how it was started (Node's options and arguments, the token)
// to sidecar-start.json in $TOVREN_DATA_DIR and serves HTTP on
// 127.0.0.1:$TOVREN_AGENT_PORT. Every answer carries its answer proof in
// X-Tovren-Proof; each request is appended to requests.jsonl.
//
//   GET  /api/health-data/status          200 {"gen": 7, "data": {"state": "ready"}}
//   POST /api/health-data/vendor-changed  200 {"accepted": <payload>}
//   anything else                         404 {}
import { createHash, createHmac } from "node:crypto";
import { appendFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";

const LABEL = "tovren-health-proof-v1";
const folder = process.env.TOVREN_DATA_DIR ?? ".";

function firstLine() {
  return new Promise((resolve) => {
    let text = "";
    process.stdin.setEncoding("utf8");
    process.stdin.on("data", (chunk) => {
      text += chunk;
    });
    process.stdin.on("end", () => resolve(text.split("\n")[0]));
  });
}

const b64 = (bytes) => bytes.toString("base64url");
const digest = (body) => createHash("sha256").update(body).digest("hex");

const token = await firstLine();
writeFileSync(
  join(folder, "sidecar-start.json"),
  JSON.stringify({ execArgv: process.execArgv, args: process.argv.slice(2), token }),
);
const key = createHmac("sha256", Buffer.from(token, "hex")).update(LABEL).digest();
const mac = (text) => b64(createHmac("sha256", key).update(text).digest());

createServer((request, response) => {
  const chunks = [];
  request.on("data", (chunk) => chunks.push(chunk));
  request.on("end", () => {
    const body = Buffer.concat(chunks);
    const proof = request.headers["x-tovren-proxy"] ?? "";
    const pieces = proof.split(".").filter((piece) => piece);
    appendFileSync(
      join(folder, "requests.jsonl"),
      JSON.stringify({ method: request.method, target: request.url, body: body.toString() }) +
        "\n",
    );
    let status = 404;
    let answer = {};
    if (request.method === "GET" && request.url === "/api/health-data/status") {
      status = 200;
      answer = { gen: 7, data: { state: "ready" } };
    } else if (request.method === "POST" && request.url === "/api/health-data/vendor-changed") {
      status = 200;
      answer = { accepted: JSON.parse(body.toString() || "null") };
    }
    const out = JSON.stringify(answer);
    const nonce = pieces.length === 3 ? pieces[1] : "";
    response.writeHead(status, {
      "Content-Type": "application/json",
      "X-Tovren-Proof": mac(`${nonce}\n${status}\n${digest(out)}`),
    });
    response.end(out);
  });
}).listen(Number(process.env.TOVREN_AGENT_PORT), "127.0.0.1");
