// A real Nostr relay for the kb sharing and xp tests: @nostr-relay/core over ws on
// 127.0.0.1, port 0, with NIP-42 authentication on and an in-memory store.
//
// It prints the port it listens on as the first line of standard output and runs
// until standard input ends (the test that started it went away) or it is signalled.
// Nothing else is written to standard output; the library's log goes to standard
// error at the error level.
//
// The store answers a filter newest first (created_at descending, then id), cut to
// the filter's "limit"; a replaceable or addressable event replaces the older one of
// its address. An event matches a filter by the library's EventUtils.isMatchingFilter
// (ids, authors, kinds, since, until) and by the filter's "#x" tag lists, which that
// function leaves out.
import { createRequire } from 'node:module';
import { WebSocketServer } from 'ws';

const require = createRequire(import.meta.url);
const { NostrRelay } = require('@nostr-relay/core');
const { EventRepository, EventUtils, EventType, LogLevel } = require('@nostr-relay/common');

function matchesTags(event, filter) {
  for (const [key, values] of Object.entries(filter)) {
    if (!key.startsWith('#') || key.length !== 2 || !Array.isArray(values)) continue;
    const name = key.slice(1);
    if (!event.tags.some(tag => tag[0] === name && values.includes(tag[1]))) return false;
  }
  return true;
}

function newerFirst(a, b) {
  if (a.created_at !== b.created_at) return b.created_at - a.created_at;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

class MemoryRepository extends EventRepository {
  constructor() {
    super();
    this.events = new Map();  // id -> event
  }

  isSearchSupported() {
    return false;
  }

  upsert(event) {
    if (this.events.has(event.id)) return { isDuplicate: true };
    const type = EventUtils.getType(event.kind);
    if (type === EventType.REPLACEABLE || type === EventType.PARAMETERIZED_REPLACEABLE) {
      const d = EventUtils.extractDTagValue(event);
      for (const [id, held] of this.events) {
        if (held.kind !== event.kind || held.pubkey !== event.pubkey) continue;
        if (EventUtils.extractDTagValue(held) !== d) continue;
        // The newer one stands; of one second, the lower id.
        if (newerFirst(held, event) < 0) return { isDuplicate: true };
        this.events.delete(id);
      }
    }
    this.events.set(event.id, event);
    return { isDuplicate: false };
  }

  find(filter) {
    const found = [];
    for (const event of this.events.values()) {
      if (EventUtils.isMatchingFilter(event, filter) && matchesTags(event, filter)) found.push(event);
    }
    found.sort(newerFirst);
    return typeof filter.limit === 'number' ? found.slice(0, Math.max(0, filter.limit)) : found;
  }

  async destroy() {}
}

const relay = new NostrRelay(new MemoryRepository(), {
  hostname: '127.0.0.1',
  filterResultCacheTtl: 0,
  eventHandlingResultCacheTtl: 0,
  logLevel: LogLevel.ERROR,
  logger: {
    setLogLevel() {},
    debug() {},
    info() {},
    warn() {},
    error(message) {
      process.stderr.write(`relay: ${message}\n`);
    },
  },
});

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 16 * 1024 * 1024 });
server.on('connection', (socket, request) => {
  relay.handleConnection(socket, request.socket.remoteAddress);
  socket.on('message', async (data, isBinary) => {
    if (isBinary) return;
    let message;
    try {
      message = JSON.parse(data.toString('utf8'));
    } catch {
      socket.send(JSON.stringify(['NOTICE', 'invalid: message is not JSON']));
      return;
    }
    if (!Array.isArray(message)) {
      socket.send(JSON.stringify(['NOTICE', 'invalid: message is not an array']));
      return;
    }
    try {
      await relay.handleMessage(socket, message);
    } catch (error) {
      socket.send(JSON.stringify(['NOTICE', `error: ${error.message}`]));
    }
  });
  socket.on('close', () => relay.handleDisconnect(socket));
  socket.on('error', () => relay.handleDisconnect(socket));
});
server.on('listening', () => {
  process.stdout.write(`${server.address().port}\n`);
});
server.on('error', error => {
  process.stderr.write(`relay: ${error.message}\n`);
  process.exit(1);
});

const stop = () => process.exit(0);
process.stdin.on('end', stop);
process.stdin.on('error', stop);
process.stdin.resume();
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
