// The reference peer of the standard-kind cross-check. It reads one JSON request
// from the file named by the first argument and writes one JSON answer to the file
// named by the second: events that nostr-tools' kind helpers build and sign (file
// metadata, badges, seals and gift wraps, HTTP authorization; reposts, reactions and
// public chat channels), nostr-tools' reading of the comments and notes it is given,
// its wiki identifier normalization of the texts it is given, and NIP-19 texts for
// article references. Any failure ends it with a message and exit code 1.
import { readFileSync, writeFileSync } from 'node:fs'
import { finalizeEvent, getPublicKey } from 'nostr-tools/pure'
import * as nip10 from 'nostr-tools/nip10'
import * as nip17 from 'nostr-tools/nip17'
import * as nip18 from 'nostr-tools/nip18'
import * as nip19 from 'nostr-tools/nip19'
import * as nip22 from 'nostr-tools/nip22'
import * as nip25 from 'nostr-tools/nip25'
import * as nip28 from 'nostr-tools/nip28'
import * as nip54 from 'nostr-tools/nip54'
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

// Reposts, reactions and channels, built by the kind helpers.
const social = []
const addSocial = (label, event) => social.push({ label, event: plain(event) })
const at = 1700000000
const note = sign({ kind: 1, created_at: at, tags: [['e', sha, '', 'root'], ['p', recipient]], content: 'a note' })
const article = sign({ kind: 30023, created_at: at, tags: [['d', 'slug']], content: 'An article.' })
const reposts = [
  nip18.finishRepostEvent({ created_at: at }, note, 'wss://relay.example', secret),
  nip18.finishRepostEvent({ created_at: at, content: '' }, note, 'wss://relay.example', secret),
  nip18.finishRepostEvent({ created_at: at }, article, 'wss://relay.example', secret),
]
reposts.forEach((r, i) => addSocial(`repost ${i}`, r))
const reposted = reposts.map((r) => nip18.getRepostedEvent(r)?.id ?? null)
const reactions = [
  nip25.finishReactionEvent({ created_at: at }, note, secret),
  nip25.finishReactionEvent({ created_at: at, content: '-' }, article, secret),
]
reactions.forEach((r, i) => addSocial(`reaction ${i}`, r))
const reacted = reactions.map((r) => nip25.getReactedEventPointer(r)?.id ?? null)
const metadata = { name: 'pellets', about: 'a channel', picture: 'https://files.example/c.png' }
const channel = nip28.channelCreateEvent({ content: metadata, created_at: at }, secret)
addSocial('channel', channel)
// NIP-28 names the channel in a root-marked e tag; the helper's own e tag has no marker.
const rootTag = ['e', channel.id, 'wss://relay.example', 'root']
addSocial('channel metadata', nip28.channelMetadataEvent({ channel_create_event_id: channel.id, content: metadata, created_at: at, tags: [rootTag] }, secret))
addSocial('channel metadata without root', nip28.channelMetadataEvent({ channel_create_event_id: channel.id, content: metadata, created_at: at }, secret))
const message = nip28.channelMessageEvent({ channel_create_event_id: channel.id, relay_url: 'wss://relay.example', content: 'hi', created_at: at }, secret)
addSocial('channel message', message)
addSocial('channel reply', nip28.channelMessageEvent({ channel_create_event_id: channel.id, reply_to_channel_message_event_id: message.id, relay_url: 'wss://relay.example', content: 're', created_at: at }, secret))
addSocial('hide message', nip28.channelHideMessageEvent({ channel_message_event_id: message.id, content: { reason: 'spam' }, created_at: at }, secret))
addSocial('mute user', nip28.channelMuteUserEvent({ pubkey_to_mute: recipient, content: { reason: 'noise' }, created_at: at }, secret))

const id = (p) => (p === undefined ? null : p.id)
const threads = (request.notes ?? []).map((event) => {
  const parsed = nip10.parse(event)
  return { root: id(parsed.root), reply: id(parsed.reply), mentions: parsed.mentions.map((m) => m.id) }
})
const normalized = (request.wiki ?? []).map((text) => nip54.normalizeIdentifier(text))
const naddr = nip19.naddrEncode({ kind: 30023, pubkey: author, identifier: 'slug' })
const naddrWithRelay = nip19.naddrEncode({ kind: 30023, pubkey: author, identifier: 'slug', relays: ['wss://relay.example'] })
const npub = nip19.npubEncode(author)

writeFileSync(
  process.argv[3],
  JSON.stringify({ author, recipient, events: built, comments, social, reposted, reacted, threads, normalized, naddr, naddrWithRelay, npub }),
)
