// The reference peer of the Nostr interoperability test. It reads one JSON request
// from the file named by the first argument and writes one JSON answer to the file
// named by the second: it verifies and re-hashes the events it is given, signs the
// templates it is given, decrypts and encrypts NIP-44 payloads, and decodes and
// encodes npub and nsec texts. Any failure ends it with a message and exit code 1.
import { readFileSync, writeFileSync } from 'node:fs'
import { finalizeEvent, getEventHash, getPublicKey, verifyEvent } from 'nostr-tools/pure'
import * as nip19 from 'nostr-tools/nip19'
import * as nip44 from 'nostr-tools/nip44'
import { bytesToHex, hexToBytes } from 'nostr-tools/utils'

const request = JSON.parse(readFileSync(process.argv[2], 'utf8'))

const attempt = (f) => {
  try {
    return { ok: true, value: f() }
  } catch (e) {
    return { ok: false, error: String(e) }
  }
}

const conversation = nip44.getConversationKey(hexToBytes(request.nip44.secret), request.nip44.peer_pubkey)

const decodeAs = (type, text) =>
  attempt(() => {
    const decoded = nip19.decode(text)
    if (decoded.type !== type) throw new Error(`decoded a ${decoded.type}`)
    return typeof decoded.data === 'string' ? decoded.data : bytesToHex(decoded.data)
  })

const answer = {
  verified: request.events.map((e) => ({ valid: verifyEvent({ ...e }), hash: getEventHash(e) })),
  signer_pubkey: getPublicKey(hexToBytes(request.secret)),
  signed: request.templates.map((t) => {
    const { id, pubkey, created_at, kind, tags, content, sig } = finalizeEvent({ ...t }, hexToBytes(request.secret))
    return { id, pubkey, created_at, kind, tags, content, sig }
  }),
  conversation_key: bytesToHex(conversation),
  decrypted: request.nip44.payloads.map((p) => attempt(() => nip44.decrypt(p, conversation))),
  encrypted: request.nip44.plaintexts.map((t) => nip44.encrypt(t, conversation)),
  npubs_decoded: request.npubs.map((t) => decodeAs('npub', t)),
  nsecs_decoded: request.nsecs.map((t) => decodeAs('nsec', t)),
  npubs: request.keys.map((k) => nip19.npubEncode(k)),
  nsecs: request.secrets.map((k) => nip19.nsecEncode(hexToBytes(k))),
}

writeFileSync(process.argv[3], JSON.stringify(answer))
