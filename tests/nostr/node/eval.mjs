// The reference peer of the extension-evaluation cross-checks. It reads one JSON
// request from the file named by the first argument and writes one JSON answer to
// the file named by the second. With nostr-tools it signs the unsigned events it is
// given (finalizeEvent, under the secret named with each) and checks the signed
// ones (verifyEvent). Each document it is given it parses with JSON.parse and writes
// again in canonical form (members sorted, JSON.stringify), with the SHA-256 of
// that text and the documents path named by it. Any failure ends it with a message
// and exit code 1.
import { createHash } from 'node:crypto'
import { readFileSync, writeFileSync } from 'node:fs'
import { finalizeEvent, verifyEvent } from 'nostr-tools/pure'
import { hexToBytes } from 'nostr-tools/utils'

const request = JSON.parse(readFileSync(process.argv[2], 'utf8'))
const plain = ({ id, pubkey, created_at, kind, tags, content, sig }) => ({ id, pubkey, created_at, kind, tags, content, sig })
const sorted = (value) => {
  if (Array.isArray(value)) return value.map(sorted)
  if (value !== null && typeof value === 'object') {
    return Object.fromEntries(Object.keys(value).sort().map((key) => [key, sorted(value[key])]))
  }
  return value
}

const signed = {}
for (const [name, item] of Object.entries(request.unsigned ?? {})) {
  const { kind, tags, content } = item.event
  signed[name] = plain(finalizeEvent({ kind, tags, content, created_at: item.created_at }, hexToBytes(item.secret)))
}
const verified = {}
for (const [name, event] of Object.entries(request.signed ?? {})) verified[name] = verifyEvent({ ...event })
const documents = {}
for (const [name, text] of Object.entries(request.documents ?? {})) {
  const canonical = JSON.stringify(sorted(JSON.parse(text)))
  const hex = createHash('sha256').update(canonical, 'utf8').digest('hex')
  documents[name] = { canonical, digest: 'sha256:' + hex, path: 'packages/quorb-defaults/documents/' + hex + '.json' }
}
writeFileSync(process.argv[3], JSON.stringify({ signed, verified, documents }))
