// A stand-in for the summarisation service on 127.0.0.1: POST /ai/v1/messages answered as the
// Messages protocol streams (server-sent events in a chunked body, message_start through
// message_stop), or with an error status and body. Each request takes the next scripted reply;
// a stalled reply holds its stream open until released or until the client goes away.
//
// As a module: startFakeAi({ key }) → { origin, requests, script(...replies), release(), close() }.
// As a program (for the window tests): `node fake_ai_service.mjs KEY REPLIES.json` prints
// {"origin": ...} on its first line, serves until killed; POST /control/release releases stalls.
import { createServer } from "node:http";
import { readFileSync } from "node:fs";

const sse = (name, data) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;

function opening() {
  return [
    sse("message_start", {
      type: "message_start",
      message: { id: "msg_01", type: "message", role: "assistant", content: [], model: "claude-haiku-4-5", stop_reason: null, stop_sequence: null, usage: { input_tokens: 25, output_tokens: 1 } },
    }),
    sse("content_block_start", { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } }),
    sse("ping", { type: "ping" }),
  ];
}

const textEvent = (text) => sse("content_block_delta", { type: "content_block_delta", index: 0, delta: { type: "text_delta", text } });

function closing() {
  return [
    sse("content_block_stop", { type: "content_block_stop", index: 0 }),
    sse("message_delta", { type: "message_delta", delta: { stop_reason: "end_turn", stop_sequence: null }, usage: { output_tokens: 15 } }),
    sse("message_stop", { type: "message_stop" }),
  ];
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Replies:
//   { pieces: [...], gapMs }             the pieces as text deltas, then the end of the message
//   { pieces: [...], stall: true, then } the pieces, then nothing until released; then `then`'s
//                                        pieces and the end
//   { pieces: [...], cut: true }         the pieces, then the connection drops mid-message
//   { status, body }                     an error reply (JSON when `body` is an object)
export async function startFakeAi({ key = "test-key", fallback = { pieces: ["A summary."] } } = {}) {
  const queue = [];
  const requests = [];
  let releases = [];

  const server = createServer((req, res) => {
    let raw = "";
    req.setEncoding("utf8");
    req.on("data", (c) => (raw += c));
    req.on("end", async () => {
      if (req.method === "POST" && req.url === "/control/release") {
        release();
        res.end("{}");
        return;
      }
      if (req.method !== "POST" || req.url !== "/ai/v1/messages") {
        res.writeHead(404).end();
        return;
      }
      let body = null;
      try {
        body = JSON.parse(raw);
      } catch {
        // Refused below, as the service refuses a body it cannot read.
      }
      const entry = {
        headers: req.headers,
        body,
        // Resolves when the client closed the connection before the reply ended.
        abandoned: null,
        finished: false,
      };
      entry.abandoned = new Promise((resolve) => res.on("close", () => !entry.finished && resolve(true)));
      requests.push(entry);
      const reply = queue.length > 0 ? queue.shift() : fallback;
      if (!body || req.headers["anthropic-version"] !== "2023-06-01" || req.headers["content-type"] !== "application/json") {
        res.writeHead(400, { "Content-Type": "application/json" });
        finish(entry, res, JSON.stringify({ type: "error", error: { type: "invalid_request_error", message: "malformed request" } }));
        return;
      }
      if (req.headers["x-api-key"] !== key && reply.status === undefined) {
        finish(entry, res.writeHead(401, { "Content-Type": "application/json" }), JSON.stringify({ type: "error", error: { type: "authentication_error" } }));
        return;
      }
      if (reply.status !== undefined) {
        const json = typeof reply.body === "object";
        res.writeHead(reply.status, { "Content-Type": json ? "application/json" : "text/plain" });
        finish(entry, res, json ? JSON.stringify(reply.body) : (reply.body ?? ""));
        return;
      }
      res.writeHead(200, { "Content-Type": "text/event-stream; charset=utf-8", "Cache-Control": "no-cache" });
      const send = async (events, gap) => {
        for (const e of events) {
          if (res.destroyed) return false;
          res.write(e);
          if (gap) await pause(gap);
        }
        return !res.destroyed;
      };
      if (!(await send(opening(), 0))) return;
      if (!(await send(reply.pieces.map(textEvent), reply.gapMs ?? 5))) return;
      if (reply.cut) {
        res.destroy();
        return;
      }
      if (reply.stall) {
        const released = new Promise((r) => releases.push(r));
        const gone = await Promise.race([released.then(() => false), entry.abandoned]);
        if (gone) return;
        if (!(await send((reply.then ?? []).map(textEvent), reply.gapMs ?? 5))) return;
      }
      if (!(await send(closing(), 0))) return;
      finish(entry, res, "");
    });
  });

  function finish(entry, res, body) {
    entry.finished = true;
    res.end(body);
  }

  function release() {
    const r = releases;
    releases = [];
    for (const f of r) f();
  }

  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    requests,
    script: (...replies) => queue.push(...replies),
    release,
    close: () => {
      release();
      server.closeAllConnections();
      return new Promise((r) => server.close(r));
    },
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [key, file] = process.argv.slice(2);
  const replies = file ? JSON.parse(readFileSync(file, "utf8")) : [];
  const ai = await startFakeAi({ key });
  ai.script(...replies);
  console.log(JSON.stringify({ origin: ai.origin }));
  process.on("SIGTERM", () => ai.close().then(() => process.exit(0)));
}
