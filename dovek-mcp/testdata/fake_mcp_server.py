#!/usr/bin/python3
"""A small MCP server over stdio for the client's tests.

The first argument picks the behaviour:
  normal   answers initialize, lists five tools over three pages, runs the tools below
  silent   reads its input and never answers
  exit     writes a line to standard error and exits at once
  init_error   answers initialize with a JSON-RPC error
  init_text    answers initialize with a result that is a string
  init_wrong_id  answers initialize under the id "other"
  init_result  answers initialize with the JSON text of the second argument as its result, then
               behaves as normal
  init_ping    sends a ping before its initialize result, then behaves as normal; writes to the
               file named by the second argument whether the ping was answered before the
               client's initialized notification
  stderr   writes the number of bytes given as the second argument to standard error, then
           behaves as normal
  garbage  after initialize writes an empty line, then a valid notification
  flood    after initialize sends pings with long ids, reading nothing, until 20000 are out or
           its output has not been read for 2 s; writes their number to the file named by the
           second argument, then behaves as normal
  list_utf8  answers its first tools/list with a line holding a byte that is not UTF-8
  list_deep  answers its first tools/list with a tool whose input schema nests 200 levels
Tools: echo (returns its arguments), env (the working folder and environment), slow (never answers;
writes the parameters of any cancellation it is sent to the file named by the second argument),
crash (exits mid-call), roots (asks the client for roots/list and returns the client's answer),
huge (answers with a message of more bytes than its "bytes" argument gives, its id last, as
some servers write it), answer (answers with its "result" argument as the result), bad_utf8 (answers with a text holding a byte that is not UTF-8).
"""
import json
import os
import select
import sys

mode = sys.argv[1] if len(sys.argv) > 1 else "normal"
marker = sys.argv[2] if len(sys.argv) > 2 else None

if mode == "stderr":
    sys.stderr.write("x" * int(marker))
    sys.stderr.flush()
    marker = None

if mode == "exit":
    sys.stderr.write("fatal: cannot start\n")
    sys.stderr.flush()
    sys.exit(3)

TOOLS = [
    {"name": "echo", "description": "Echoes", "inputSchema": {"type": "object"}},
    {"name": "env", "inputSchema": {"type": "object"}},
    {"name": "slow", "inputSchema": {"type": "object"}},
    {"name": "crash", "inputSchema": {"type": "object"}},
    {"name": "roots", "inputSchema": {"type": "object"}},
]
PAGES = {None: (TOOLS[0:2], "p2"), "p2": (TOOLS[2:4], "p3"), "p3": (TOOLS[4:], None)}


def send(msg):
    sys.stdout.write(json.dumps(msg) + "\n")
    sys.stdout.flush()


def send_bytes(raw):
    sys.stdout.flush()
    sys.stdout.buffer.write(raw + b"\n")
    sys.stdout.buffer.flush()


def text(s):
    return {"content": [{"type": "text", "text": s}]}


waiting_roots = None
for line in sys.stdin:
    if mode == "silent":
        continue
    msg = json.loads(line)
    method = msg.get("method")
    mid = msg.get("id")
    if method == "initialize" and mode == "init_error":
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32600, "message": "no session"}})
    elif method == "initialize" and mode == "init_text":
        send({"jsonrpc": "2.0", "id": mid, "result": "ready"})
    elif method == "initialize" and mode == "init_result":
        send_bytes(('{"jsonrpc": "2.0", "id": %s, "result": %s}' % (json.dumps(mid), marker)).encode())
    elif method == "initialize" and mode == "init_wrong_id":
        send({"jsonrpc": "2.0", "id": "other", "result": {"protocolVersion": "2025-11-25", "capabilities": {}}})
    elif method == "initialize":
        if mode == "init_ping":
            send({"jsonrpc": "2.0", "id": "early", "method": "ping"})
            send({"jsonrpc": "2.0", "id": mid, "result": {
                "protocolVersion": msg["params"]["protocolVersion"], "capabilities": {"tools": {}},
                "serverInfo": {"name": "fake", "version": "1"}}})
            answered = False
            for later in sys.stdin:
                seen = json.loads(later)
                if seen.get("id") == "early":
                    answered = True
                if seen.get("method") == "notifications/initialized":
                    break
            with open(marker, "w") as f:
                f.write("answered" if answered else "unanswered")
            continue
        send({"jsonrpc": "2.0", "id": mid, "result": {
            "protocolVersion": msg["params"]["protocolVersion"], "capabilities": {"tools": {}},
            "serverInfo": {"name": "fake", "version": "1"}}})
        if mode == "garbage":
            sys.stdout.write("\n")
            send({"jsonrpc": "2.0", "method": "notifications/message", "params": {}})
            continue
        if mode == "flood":
            sent = 0
            while sent < 20000:
                if not select.select([], [sys.stdout], [], 2)[1]:
                    break
                sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": "p" * 4000 + str(sent), "method": "ping"}) + "\n")
                sys.stdout.flush()
                sent += 1
            with open(marker, "w") as f:
                f.write(str(sent))
            continue
        # A ping from the server, answered by the client, must not disturb anything.
        send({"jsonrpc": "2.0", "id": "ping-1", "method": "ping"})
    elif method == "tools/list":
        cursor = (msg.get("params") or {}).get("cursor")
        if mode == "list_utf8" and cursor is None:
            send_bytes(b'{"jsonrpc": "2.0", "id": %d, "result": {"tools": [{"name": "e\xffcho"}]}}' % mid)
            continue
        if mode == "list_deep" and cursor is None:
            schema = "[" * 200 + "]" * 200
            send_bytes(b'{"jsonrpc": "2.0", "id": %d, "result": {"tools": [{"name": "deep", "inputSchema": %s}]}}'
                       % (mid, schema.encode()))
            continue
        tools, nxt = PAGES[cursor]
        result = {"tools": tools}
        if nxt:
            result["nextCursor"] = nxt
        send({"jsonrpc": "2.0", "id": mid, "result": result})
    elif method == "tools/call":
        name = msg["params"]["name"]
        args = msg["params"].get("arguments")
        if name == "echo":
            send({"jsonrpc": "2.0", "id": mid, "result": text(json.dumps(args, sort_keys=True))})
        elif name == "env":
            send({"jsonrpc": "2.0", "id": mid, "result": text(json.dumps(
                {"cwd": os.getcwd(), "env": dict(os.environ), "argv0": sys.argv[0]}))})
        elif name == "slow":
            pass
        elif name == "answer":
            send({"jsonrpc": "2.0", "id": mid, "result": args["result"]})
        elif name == "huge":
            body = json.dumps(text("x" * int(args["bytes"])))
            sys.stdout.write('{"jsonrpc": "2.0", "result": ' + body + ', "id": ' + json.dumps(mid) + "}\n")
            sys.stdout.flush()
        elif name == "bad_utf8":
            send_bytes(b'{"jsonrpc": "2.0", "id": %d, "result": {"content": [{"type": "text", "text": "\xfe"}]}}' % mid)
        elif name == "crash":
            sys.stderr.write("crashing\n")
            sys.exit(1)
        elif name == "roots":
            waiting_roots = mid
            send({"jsonrpc": "2.0", "id": 900, "method": "roots/list"})
        else:
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32602, "message": "Unknown tool: " + name}})
    elif method == "notifications/cancelled":
        if marker:
            with open(marker, "w") as f:
                f.write(json.dumps(msg["params"]))
    elif mid == 900 and method is None:
        send({"jsonrpc": "2.0", "id": waiting_roots, "result": text(json.dumps(msg, sort_keys=True))})
