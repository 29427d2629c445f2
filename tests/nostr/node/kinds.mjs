// The reference peer of the standard-kind cross-check. It reads one JSON request
// from the file named by the first argument and writes one JSON answer to the file
// named by the second: events that nostr-tools' kind helpers build and sign (file
// metadata, badges, seals and gift wraps, HTTP authorization), and nostr-tools'
// reading of the comments it is given. Any failure ends it with a message and exit
// code 1.
import { readFileSync, writeFileSync } from 'node:fs'
import { finalizeEvent, getPublicKey } from 'nostr-tools/pure'
import * as nip17 from 'nostr-tools/nip17'
import * as nip22 from 'nostr-tools/nip22'
import * as nip58 from 'nostr-tools/nip58'
import * as nip59 from 'nostr-tools/nip59'
import * as nip94 from 'nostr-tools/nip94'
import * as nip98 from 'nostr-tools/nip98'
import { hexToBytes } from 'nostr-tools/utils'

const request = JSON.parse(readFileSync(process.argv[2], 'utf8'))
const secret = hexToBytes(request.secret)
const author = getPublicKey(secret)
const recipient = getPublicKey(hexToBytes(request.recipient_secret))
const sign = (template) => finalizeEvent(template, secret)
const plain = ({ id, pubkey, created_at, kind, tags, content, sig }) => ({ id, pubkey, created_at, kind, tags, content, sig })
const sha = 'b1674191a88ec5cdd733e4240a81803105dc412d6c6708d53ab94fc248f4f553'

const built = []
const add = (label, event) => built.push({ label, event: plain(event) })

add(
  'file metadata',
  sign(
    nip94.generateEventTemplate({
      content: 'a picture',
      url: 'https://files.example/a.png',
      m: 'image/png',
      x: sha,
      ox: sha,
      size: '123456',
      dim: '800x600',
      i: '0123456789abcdef0123456789abcdef01234567',
      blurhash: 'LKO2?U%2Tw=w]~RBVZRi};RPxuwH',
      thumb: 'https://files.example/thumb.png',
      image: 'https://files.example/preview.png',
      summary: 'a summary',
      alt: 'a red square',
      fallback: ['https://mirror.example/a.png'],
    }),
  ),
)

const definition = sign(
  nip58.generateBadgeDefinitionEventTemplate({
    d: 'bravery',
    name: 'Medal of Bravery',
    description: 'Awarded to users demonstrating bravery',
    image: ['https://nostr.academy/awards/bravery.png', '1024x1024'],
    thumbs: [['https://nostr.academy/awards/bravery_256x256.png', '256x256']],
  }),
)
add('badge definition', definition)
const badge = `30009:${author}:bravery`
const award = sign(nip58.generateBadgeAwardEventTemplate({ a: badge, p: [[recipient, 'wss://relay.example'], [author]] }))
add('badge award', award)
const profile = nip58.generateProfileBadgesEventTemplate({ badges: [{ a: badge, e: [award.id, 'wss://relay.example'] }] })
add('profile badges', sign(profile))
add('profile badges 10008', sign({ ...profile, kind: 10008, tags: profile.tags.filter((t) => t[0] !== 'd') }))

const rumor = nip59.createRumor({ kind: 14, content: 'hello', tags: [['p', recipient]] }, secret)
const seal = nip59.createSeal(rumor, secret, recipient)
add('seal', seal)
add('gift wrap', nip59.createWrap(seal, recipient))
add('private message wrap', nip17.wrapEvent(secret, { publicKey: recipient }, 'hi there'))

const tokenEvent = async (...args) => {
  const token = await nip98.getToken(...args)
  return JSON.parse(Buffer.from(token, 'base64').toString('utf8'))
}
add('http auth', await tokenEvent('https://api.example/upload', 'post', sign, false, { a: 1 }))
add('http auth without payload', await tokenEvent('http://localhost:3000/x?y=1', 'GET', sign))

const pointer = (p) =>
  p === undefined ? null : 'id' in p ? { id: p.id } : 'kind' in p ? { kind: p.kind, pubkey: p.pubkey, identifier: p.identifier } : { value: p.value }
const comments = request.comments.map((event) => {
  const parsed = nip22.parse(event)
  return {
    root: pointer(parsed.root),
    root_kind: parsed.rootKind === undefined ? null : String(parsed.rootKind),
    reply: pointer(parsed.reply),
    reply_kind: parsed.replyKind === undefined ? null : String(parsed.replyKind),
    quotes: parsed.quotes.map(pointer),
  }
})

writeFileSync(process.argv[3], JSON.stringify({ author, recipient, events: built, comments }))
