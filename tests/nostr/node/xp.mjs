// The reference peer of the experience-event cross-check. It reads one JSON request
// from the file named by the first argument and writes one JSON answer to the file
// named by the second. With nostr-tools it signs the unsigned events it is given
// (finalizeEvent, under the secret named with each), checks the signed events it is
// given (verifyEvent), and parses every content it sees with JSON.parse. Any failure
// ends it with a message and exit code 1.
import { readFileSync, writeFileSync } from 'node:fs'
import { finalizeEvent, verifyEvent } from 'nostr-tools/pure'
import { hexToBytes } from 'nostr-tools/utils'

const request = JSON.parse(readFileSync(process.argv[2], 'utf8'))
const plain = ({ id, pubkey, created_at, kind, tags, content, sig }) => ({ id, pubkey, created_at, kind, tags, content, sig })

const signed = {}
for (const [name, item] of Object.entries(request.unsigned)) {
  const { kind, tags, content } = item.event
  signed[name] = plain(finalizeEvent({ kind, tags, content, created_at: item.created_at }, hexToBytes(item.secret)))
}
const verified = {}
const parsed = {}
for (const [name, event] of Object.entries(request.signed)) {
  verified[name] = verifyEvent({ ...event })
  parsed[name] = event.content === '' ? null : JSON.parse(event.content)
}
writeFileSync(process.argv[3], JSON.stringify({ signed, verified, parsed }))
