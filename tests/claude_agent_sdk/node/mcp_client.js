'use strict';
// An MCP step of the fake `claude`: the reference MCP client talks to an in-process
// tool server of the client under test, each JSON-RPC message wrapped in an
// "mcp_message" control request and each reply taken from the answer's
// "mcp_response", as Claude Code does. Initialize, tools/list and tools/call go
// through the client's own schema checks; what it saw is returned for the record.
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');

class ControlRequestTransport {
  constructor(io, server) {
    this.io = io;
    this.server = server;
  }

  async start() {}

  async close() {
    if (this.onclose) this.onclose();
  }

  async send(message) {
    const id = this.io.nextId();
    this.io.send({
      type: 'control_request',
      request_id: id,
      request: { subtype: 'mcp_message', server_name: this.server, message },
    });
    const answer = await this.io.awaitAnswer(id);
    if (!answer || answer.response.subtype !== 'success') {
      throw new Error(`mcp_message ${id} failed: ${JSON.stringify(answer)}`);
    }
    // Notifications get a placeholder reply that the client must not see.
    if (message.id !== undefined) this.onmessage(answer.response.response.mcp_response);
  }
}

async function run(step, io) {
  const client = new Client({ name: 'fake-claude', version: '1.0.0' });
  await client.connect(new ControlRequestTransport(io, step.server));
  const listed = await client.listTools();
  const called = await client.callTool(step.call);
  let missing = null;
  try {
    await client.callTool({ name: 'no_such_tool', arguments: {} });
  } catch (error) {
    missing = { code: error.code, message: error.message };
  }
  return {
    server: client.getServerVersion(),
    capabilities: client.getServerCapabilities(),
    tools: listed.tools,
    called,
    missing,
  };
}

module.exports = { run };
