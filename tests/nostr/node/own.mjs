// The reference peer of the own-contracts cross-check. It reads one JSON request from
// the file named by the first argument and writes one JSON answer to the file named
// by the second. With nostr-tools it builds and signs knowledge entry, head,
// withdrawal and evidence events of its own; opens an artifact envelope it is given
// and seals one of its own; and plays the decision service: it opens a sealed
// request, digests it, and seals a result and a status to the requester. Any
// failure ends it with a message and exit code 1.
import { readFileSync, writeFileSync } from 'node:fs'
import { sha256 } from '@noble/hashes/sha2.js'
import { bytesToHex, utf8ToBytes } from '@noble/hashes/utils.js'
import { finalizeEvent, getPublicKey, verifyEvent } from 'nostr-tools/pure'
import * as nip44 from 'nostr-tools/nip44'
import { hexToBytes } from 'nostr-tools/utils'

const request = JSON.parse(readFileSync(process.argv[2], 'utf8'))
const plain = ({ id, pubkey, created_at, kind, tags, content, sig }) => ({ id, pubkey, created_at, kind, tags, content, sig })
const sign = (secret, kind, tags, content) =>
  plain(finalizeEvent({ kind, tags, content, created_at: 1700000000 }, hexToBytes(secret)))
const hexDigest = (text) => bytesToHex(sha256(utf8ToBytes(text)))
const byteLength = (text) => utf8ToBytes(text).length

// Compact JSON with object members sorted at every level.
const canonical = (value) => {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).sort()
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`
  }
  return JSON.stringify(value)
}
const digestCanonical = (value) => `sha256:${hexDigest(canonical(value))}`

// ---- knowledge events ----
const k = request.knowledge
const author = getPublicKey(hexToBytes(k.author_secret))
const entry = sign(
  k.author_secret,
  3190,
  [
    ['d', k.id],
    ['x', hexDigest(k.document)],
    ['t', 'vq:kb:entry:v1'],
    ['t', `vq:kb:kind:${k.kind}`],
    ...k.topics.map((t) => ['t', t]),
  ],
  JSON.stringify({ v: 1, requires: [], type: 'entry', id: k.id, version: k.version, kind: k.kind, document: k.document }),
)
const pointer = { id: entry.id, pubkey: entry.pubkey, kind: 3190 }
const pointerContent = (type) => ({ v: 1, requires: [], type, id: k.id, version: k.version, entry: pointer })
const head = sign(
  k.author_secret,
  30190,
  [['d', k.id], ['e', entry.id], ['t', 'vq:kb:head:v1']],
  JSON.stringify(pointerContent('head')),
)
const withdrawal = sign(
  k.author_secret,
  3191,
  [['d', k.id], ['e', entry.id], ['t', 'vq:kb:withdrawal:v1']],
  JSON.stringify({ ...pointerContent('withdrawal'), reason: k.reason }),
)
const definition = {
  id: `${author}:kb/${k.id.replaceAll('.', '_')}`,
  artifact: { digest: `sha256:${hexDigest(k.document)}`, size: byteLength(k.document), media_type: 'text/markdown', schema: 'velquarine.kb-entry.v1' },
  event: { kind: 3190, id: entry.id, pubkey: entry.pubkey },
}
const report = JSON.stringify({ evaluator: getPublicKey(hexToBytes(k.evaluator_secret)), subject: { definition }, passed: 7 })
const evidence = sign(
  k.evaluator_secret,
  3189,
  [['t', 'vq:eval:v1'], ['x', hexDigest(report)], ['e', entry.id]],
  JSON.stringify({
    v: 'velquarine.eval-publication.v1',
    requires: [],
    report: { digest: `sha256:${hexDigest(report)}`, size: byteLength(report), media_type: 'application/json', schema: 'velquarine.eval-report.v1' },
    subject: definition,
    supersedes: [],
    meta: { kb_report: report },
  }),
)

// ---- artifact envelopes ----
const e = request.envelope
if (!verifyEvent({ ...e.sealed })) throw new Error('the sealed envelope does not verify')
const opened = nip44.decrypt(e.sealed.content, nip44.getConversationKey(hexToBytes(e.recipient_secret), e.sealed.pubkey))
const peerSealed = sign(
  e.author_secret,
  3188,
  [['p', e.recipient], ['h', e.mailbox], ['t', 'vq:artifact:v1']],
  nip44.encrypt(e.body_text, nip44.getConversationKey(hexToBytes(e.author_secret), e.recipient)),
)

// ---- the decision service ----
const d = request.decision
const asked = d.request_event
if (!verifyEvent({ ...asked })) throw new Error('the request event does not verify')
const toCustomer = nip44.getConversationKey(hexToBytes(d.service_secret), asked.pubkey)
const requestText = nip44.decrypt(asked.content, toCustomer)
const payload = JSON.parse(requestText)
const requestDigest = digestCanonical({
  attempt: payload.attempt,
  deadline: payload.deadline ?? null,
  model: payload.model,
  questions: payload.questions,
  request: payload.request,
  state: payload.state,
})
const receipt = {
  v: 'velquarine.receipt.execution.v1',
  transport: 'relay',
  request_digest: requestDigest,
  attempt_id: asked.id,
  request: payload.request,
  attempt: payload.attempt,
  outcome: 'answered',
  worker: 'peer',
}
receipt.digest = digestCanonical(receipt)
const reply = (kind, body) =>
  sign(d.service_secret, kind, [['e', asked.id], ['p', asked.pubkey]], nip44.encrypt(JSON.stringify(body), toCustomer))
const result = reply(26910, {
  v: 'velquarine.kelthorne.v1',
  type: 'result',
  request: payload.request,
  attempt: payload.attempt,
  outcome: 'answered',
  receipt,
  response: { answers: { done: true } },
})
const status = reply(27010, {
  v: 'velquarine.kelthorne.v1',
  type: 'status',
  request: payload.request,
  attempt: payload.attempt,
  status: 'error',
  code: 'rate_limited',
  message: 'later',
  retry_after_ms: 250,
})

writeFileSync(
  process.argv[3],
  JSON.stringify({
    knowledge: { entry, head, withdrawal, evidence, report },
    envelope: { opened, sealed: peerSealed },
    decision: { request_text: requestText, request_digest: requestDigest, result, status },
  }),
)
