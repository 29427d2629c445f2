'use strict';
// A scripted stand-in for the `claude` program in stream-json mode. It runs the
// steps of the JSON file named by FAKE_CLAUDE_STEPS in order, then waits for its
// standard input to end and exits 0. Into FAKE_CLAUDE_RECORD (JSON lines) it writes
// how it was started ({"start": {argv, env, cwd, pid}}) and every line it reads
// ({"stdin": value}), so a test reads back what the client sent once the child is
// gone. Standard output is written with blocking writes to descriptor 1, never
// through process.stdout, so that a step can close it.
//
// Steps (one key each, plus options):
//   {"print": value}            a JSON value as one line; a string is written as it is
//   {"print_hex": "..."}        raw bytes (no line end added)
//   {"print_repeat": {"line": value, "count": n}}
//   {"print_padded": {"bytes": n}}   one JSON line of n bytes
//   {"expect": {"type": t, "subtype": s}, "as": name}   waits for a matching stdin line
//   {"answer": {"to": name | "to_id": id, "response": value | "error": text,
//               "pending_permission_requests": [...], ...}}
//   {"request": {"id": id, "body": {...}}}   a control request to the client
//   {"await": id, "as": name}   waits for the client's answer to a request
//   {"cancel": id}              withdraws a request
//   {"requests": {"count": n, "body": {...}}}   n requests in turn, each awaited
//   {"mcp": {"module": path, "server": name, ...}}   runs an MCP client step module
//   {"stderr": text}            text on standard error, as it is
//   {"exit": code}, {"close_stdout": true}, {"ignore_term": true},
//   {"child": true} (a /bin/sleep left in the group), {"wait_stdin_end": true}
const fs = require('fs');

const recordFile = process.env.FAKE_CLAUDE_RECORD;
const steps = process.env.FAKE_CLAUDE_STEPS ? JSON.parse(fs.readFileSync(process.env.FAKE_CLAUDE_STEPS, 'utf8')) : [];

function record(entry) {
  if (recordFile) fs.appendFileSync(recordFile, JSON.stringify(entry) + '\n');
}

function writeAll(fd, data) {
  const bytes = Buffer.isBuffer(data) ? data : Buffer.from(data, 'utf8');
  let at = 0;
  while (at < bytes.length) {
    try {
      at += fs.writeSync(fd, bytes, at, bytes.length - at);
    } catch (error) {
      if (error.code !== 'EAGAIN') throw error;
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1);
    }
  }
}

function line(value) {
  writeAll(1, (typeof value === 'string' ? value : JSON.stringify(value)) + '\n');
}

record({ start: { argv: process.argv.slice(2), env: process.env, cwd: process.cwd(), pid: process.pid } });

// Standard input: every line is recorded and queued for the steps that wait.
const inbox = [];
let stdinEnded = false;
let wake = null;
let pendingText = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  pendingText += chunk;
  let at;
  while ((at = pendingText.indexOf('\n')) >= 0) {
    const text = pendingText.slice(0, at);
    pendingText = pendingText.slice(at + 1);
    let value;
    try {
      value = JSON.parse(text);
    } catch (error) {
      value = { unparsed: text };
    }
    record({ stdin: value });
    inbox.push(value);
  }
  if (wake) wake();
});
process.stdin.on('end', () => {
  stdinEnded = true;
  if (wake) wake();
});

async function nextMatching(matches) {
  for (;;) {
    const at = inbox.findIndex(matches);
    if (at >= 0) return inbox.splice(at, 1)[0];
    if (stdinEnded) return null;
    await new Promise((resolve) => {
      wake = resolve;
    });
    wake = null;
  }
}

function subtypeOf(value) {
  if (value.request && typeof value.request === 'object') return value.request.subtype;
  if (value.response && typeof value.response === 'object') return value.response.subtype;
  return value.subtype;
}

function answerTo(requestId) {
  return (value) => value.type === 'control_response' && value.response && value.response.request_id === requestId;
}

const named = {};
let counter = 0;

const io = {
  send(value) {
    line(value);
  },
  nextId() {
    counter += 1;
    return `fake-${counter}`;
  },
  async awaitAnswer(id) {
    return nextMatching(answerTo(id));
  },
  record,
};

async function run(step) {
  if ('print' in step) return line(step.print);
  if ('print_hex' in step) return writeAll(1, Buffer.from(step.print_hex, 'hex'));
  if ('print_repeat' in step) {
    const text = JSON.stringify(step.print_repeat.line) + '\n';
    const batch = text.repeat(Math.max(1, Math.floor(65536 / text.length)));
    const per = batch.length / text.length;
    let left = step.print_repeat.count;
    while (left >= per) {
      writeAll(1, batch);
      left -= per;
    }
    if (left > 0) writeAll(1, text.repeat(left));
    return undefined;
  }
  if ('print_padded' in step) {
    const head = '{"type":"padded_test","pad":"';
    const tail = '"}';
    return line(head + 'x'.repeat(step.print_padded.bytes - head.length - tail.length) + tail);
  }
  if ('expect' in step) {
    const want = step.expect;
    const got = await nextMatching(
      (value) => (!want.type || value.type === want.type) && (!want.subtype || subtypeOf(value) === want.subtype));
    if (!got) process.exit(3);
    if (step.as) named[step.as] = got;
    return undefined;
  }
  if ('answer' in step) {
    const a = step.answer;
    const id = a.to_id !== undefined ? a.to_id : named[a.to].request_id;
    const response = 'error' in a ? { subtype: 'error', request_id: id, error: a.error } : { subtype: 'success', request_id: id };
    if ('response' in a) response.response = a.response;
    if (a.pending_permission_requests) response.pending_permission_requests = a.pending_permission_requests;
    if (a.pending_user_dialog_requests) response.pending_user_dialog_requests = a.pending_user_dialog_requests;
    return line({ type: 'control_response', response });
  }
  if ('request' in step) return line({ type: 'control_request', request_id: step.request.id, request: step.request.body });
  if ('await' in step) {
    const got = await nextMatching(answerTo(step.await));
    if (!got) process.exit(3);
    if (step.as) named[step.as] = got;
    return undefined;
  }
  if ('cancel' in step) return line({ type: 'control_cancel_request', request_id: step.cancel });
  if ('requests' in step) {
    for (let i = 0; i < step.requests.count; i += 1) {
      const id = `req-${i}`;
      line({ type: 'control_request', request_id: id, request: step.requests.body });
      if (!(await nextMatching(answerTo(id)))) process.exit(3);
    }
    return undefined;
  }
  if ('mcp' in step) {
    // eslint-disable-next-line global-require, import/no-dynamic-require
    const result = await require(step.mcp.module).run(step.mcp, io);
    record({ mcp: result });
    return undefined;
  }
  if ('exit' in step) process.exit(step.exit);
  if ('close_stdout' in step) return fs.closeSync(1);
  if ('stderr' in step) return writeAll(2, step.stderr);
  if ('ignore_term' in step) return process.on('SIGTERM', () => record({ term: true }));
  if ('child' in step) {
    // eslint-disable-next-line global-require
    const child = require('child_process').spawn('/bin/sleep', ['600'], { stdio: 'ignore' });
    return record({ child: child.pid });
  }
  if ('wait_stdin_end' in step) {
    while (!stdinEnded) await nextMatching(() => false);
    return undefined;
  }
  throw new Error(`unknown step ${JSON.stringify(step)}`);
}

(async () => {
  for (const step of steps) await run(step);
  while (!stdinEnded) await nextMatching(() => false);
  process.exit(0);
})().catch((error) => {
  writeAll(2, `fake claude: ${error.stack}\n`);
  process.exit(4);
});
