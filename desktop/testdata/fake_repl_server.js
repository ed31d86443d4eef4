// A stand-in for the computer-use REPL server, for tests: MCP over standard input and output,
// one JSON-RPC message per line, with the three tools of the real server.
//   js                runs `code` in a persistent context and answers its value as text; a
//                     value {login: {origin, document}} is answered with a "pelkoLogin"
//                     request in the result's metadata, {error: text} as an error result,
//                     {hang: true} never answers
//   js_reset          discards the context
//   fill_saved_login  answers {"status": "filled", "filledFields": 2}
// Every call is appended as one JSON line to "repl-calls.jsonl" in the working directory when
// that directory has a file "log-calls".
// The catalog comes from "catalog.json" beside this script when there is one. With a file
// "start-hangs" beside it the server writes its process id to "repl-started" in the working
// directory and never answers the initialize request; with "start-exits" it exits with status 3
// when asked to initialize.
"use strict";
const fs = require("fs");
const path = require("path");
const vm = require("vm");
const readline = require("readline");

let tools = ["fill_saved_login", "js", "js_reset"];
const catalogFile = path.join(__dirname, "catalog.json");
if (fs.existsSync(catalogFile)) tools = JSON.parse(fs.readFileSync(catalogFile, "utf8"));

let context = vm.createContext({ process, JSON, String, Object });
const logCalls = fs.existsSync("log-calls");

function send(message) {
  process.stdout.write(JSON.stringify(message) + "\n");
}
function text(s, extra) {
  return Object.assign({ content: [{ type: "text", text: s }] }, extra || {});
}

function runTool(name, args) {
  if (logCalls) fs.appendFileSync("repl-calls.jsonl", JSON.stringify({ name, args }) + "\n");
  if (name === "js_reset") {
    context = vm.createContext({ process, JSON, String, Object });
    return text("reset");
  }
  if (name === "fill_saved_login") return text(JSON.stringify({ status: "filled", filledFields: 2 }));
  let value;
  try {
    value = vm.runInContext(String(args.code), context);
  } catch (e) {
    return text(String(e), { isError: true });
  }
  if (value && typeof value === "object") {
    if (value.hang) return null;
    if (value.login) return text("login requested", { _meta: { pelkoLogin: value.login } });
    if (value.error) return text(String(value.error), { isError: true });
    return text(JSON.stringify(value));
  }
  return text(String(value));
}

const input = readline.createInterface({ input: process.stdin });
input.on("line", (line) => {
  if (!line.trim()) return;
  const message = JSON.parse(line);
  if (message.id === undefined) return;
  if (message.method === "initialize" && fs.existsSync(path.join(__dirname, "start-exits"))) process.exit(3);
  if (message.method === "initialize" && fs.existsSync(path.join(__dirname, "start-hangs"))) {
    fs.writeFileSync("repl-started", String(process.pid));
    return;
  }
  if (message.method === "initialize") {
    send({
      jsonrpc: "2.0",
      id: message.id,
      result: {
        protocolVersion: message.params.protocolVersion,
        capabilities: { tools: {} },
        serverInfo: { name: "fake-repl", version: "0" },
      },
    });
  } else if (message.method === "tools/list") {
    send({
      jsonrpc: "2.0",
      id: message.id,
      result: { tools: tools.map((name) => ({ name, inputSchema: { type: "object" } })) },
    });
  } else if (message.method === "tools/call") {
    const result = runTool(message.params.name, message.params.arguments || {});
    if (result) send({ jsonrpc: "2.0", id: message.id, result });
  } else {
    send({ jsonrpc: "2.0", id: message.id, error: { code: -32601, message: "unknown method" } });
  }
});
input.on("close", () => process.exit(0));
