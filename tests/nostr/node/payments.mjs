// The reference peer of the payment-kind cross-check. It reads one JSON request
// from the file named by the first argument and writes one JSON answer to the file
// named by the second:
// - invoices that the bolt11 package makes and signs (amount, payment hash and
//   description hash as asked), with light-bolt11-decoder's reading of each;
// - the block heights and file digest that the opentimestamps package reads from
//   each proof it is given;
// - events that nostr-tools' helpers build and sign: zap requests and a zap
//   receipt (around a bolt11-signed invoice), a zap goal, a classified listing and
//   a wallet connect request.
// Any failure ends it with a message and exit code 1.
import { readFileSync, writeFileSync } from 'node:fs'
import { createHash } from 'node:crypto'
import bolt11 from 'bolt11'
import { decode as lightDecode } from 'light-bolt11-decoder'
import OpenTimestamps from 'opentimestamps'
import { finalizeEvent, getPublicKey } from 'nostr-tools/pure'
import { nip47 } from 'nostr-tools'
import * as nip57 from 'nostr-tools/nip57'
import * as nip75 from 'nostr-tools/nip75'
import * as nip99 from 'nostr-tools/nip99'
import { hexToBytes } from 'nostr-tools/utils'

const request = JSON.parse(readFileSync(process.argv[2], 'utf8'))
const sender = hexToBytes(request.secret)
const service = hexToBytes(request.service_secret)
const recipient = getPublicKey(hexToBytes(request.recipient_secret))
const plain = ({ id, pubkey, created_at, kind, tags, content, sig }) => ({ id, pubkey, created_at, kind, tags, content, sig })
const sha256 = (text) => createHash('sha256').update(text).digest('hex')

const networks = {
  bc: { bech32: 'bc', pubKeyHash: 0x00, scriptHash: 0x05, validWitnessVersions: [0, 1] },
  tb: { bech32: 'tb', pubKeyHash: 0x6f, scriptHash: 0xc4, validWitnessVersions: [0, 1] },
  bcrt: { bech32: 'bcrt', pubKeyHash: 0x6f, scriptHash: 0xc4, validWitnessVersions: [0, 1] },
}

// An invoice signed by the request's node key.
const makeInvoice = ({ network, millisatoshis, payment_hash, description }) => {
  const tags = [{ tagName: 'payment_hash', data: payment_hash }]
  if (description !== null) tags.push({ tagName: 'purpose_commit_hash', data: sha256(description) })
  const fields = { network: networks[network], timestamp: 1700000000, tags }
  if (millisatoshis !== null) fields.millisatoshis = millisatoshis
  return bolt11.sign(bolt11.encode(fields), request.node_secret).paymentRequest
}

const lightReading = (text) => {
  const sections = Object.fromEntries(lightDecode(text).sections.map((s) => [s.name, s.value]))
  return {
    amount: sections.amount === undefined ? null : String(sections.amount),
    payment_hash: sections.payment_hash ?? null,
    description_hash: sections.description_hash ?? null,
  }
}

const invoices = request.invoices.map((spec) => {
  const text = makeInvoice(spec)
  return { text, decoded: lightReading(text) }
})

// The Bitcoin heights anywhere in a proof's tree.
const proofs = request.proofs.map((hex) => {
  const file = OpenTimestamps.DetachedTimestampFile.deserialize(Buffer.from(hex, 'hex'))
  const heights = []
  for (const attestation of file.timestamp.getAttestations()) {
    if (attestation instanceof OpenTimestamps.Notary.BitcoinBlockHeaderAttestation) heights.push(attestation.height)
  }
  return { digest: Buffer.from(file.fileDigest()).toString('hex'), heights }
})

const built = []
const add = (label, event) => built.push({ label, event: plain(event) })
const sign = (secret, template) => finalizeEvent({ ...template, created_at: 1700000000 }, secret)

const note = sign(hexToBytes(request.recipient_secret), { kind: 1, tags: [], content: 'a note' })
const article = sign(hexToBytes(request.recipient_secret), { kind: 30023, tags: [['d', 'post']], content: 'text' })
add('zap request', sign(sender, nip57.makeZapRequest({ pubkey: recipient, amount: 21000, comment: 'hi', relays: ['wss://relay.example'] })))
add('zap request for a note', sign(sender, nip57.makeZapRequest({ event: note, amount: 1000, relays: ['wss://relay.example', 'ws://r2.example'] })))
add('zap request for an article', sign(sender, nip57.makeZapRequest({ event: article, amount: 5000, relays: ['wss://relay.example'] })))

const zapRequest = JSON.stringify(built[1].event)
const receiptInvoice = makeInvoice({ network: 'bc', millisatoshis: '1000', payment_hash: sha256(Buffer.from(request.preimage, 'hex')), description: zapRequest })
add('zap receipt', sign(service, nip57.makeZapReceipt({ zapRequest, preimage: request.preimage, bolt11: receiptInvoice, paidAt: new Date(1700000000000) })))

add(
  'zap goal',
  sign(
    sender,
    nip75.generateGoalEventTemplate({
      amount: '210000',
      content: 'A new roof',
      relays: ['wss://relay.example', 'wss://r2.example'],
      closedAt: 1800000000,
      image: 'https://img.example/roof.png',
      summary: 'roof',
      r: 'https://example.com/roof',
      a: `30023:${recipient}:post`,
      zapTags: [['zap', recipient, 'wss://relay.example', '2'], ['zap', getPublicKey(sender), 'wss://relay.example', '1']],
    }),
  ),
)

add(
  'classified listing',
  sign(
    sender,
    nip99.generateEventTemplate({
      isDraft: false,
      title: 'Old bike',
      summary: 'A bike',
      content: 'A *good* bike',
      publishedAt: '1700000000',
      location: 'NYC',
      price: { amount: '100', currency: 'USD', frequency: 'month' },
      images: [{ url: 'https://img.example/bike.png', dimensions: '800x600' }, { url: 'https://img.example/2.png' }],
      hashtags: ['bikes', 'sale'],
      additionalTags: { g: 'dr5regw7' },
    }),
  ),
)

add('wallet connect request', await nip47.makeNwcRequestEvent(getPublicKey(service), sender, receiptInvoice))

writeFileSync(process.argv[3], JSON.stringify({ invoices, proofs, events: built }))
