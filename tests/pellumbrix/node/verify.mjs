// Checks signed Nostr events with nostr-tools: reads a JSON array of events from the
// file named first and prints a JSON array with verifyEvent's answer for each.
import { readFileSync } from 'node:fs';
import { verifyEvent } from 'nostr-tools/pure';

const events = JSON.parse(readFileSync(process.argv[2], 'utf8'));
process.stdout.write(JSON.stringify(events.map(event => verifyEvent(event))) + '\n');
