// The reference peer of the study records' cross-check: it plays the operator's or
// evaluator's own signing tool. It reads one JSON request ({secret, records}) from the
// file named by the first argument and writes one JSON answer to the file named by
// the second: the signer's x-only key and, for each record, its canonical text
// (members sorted, then JSON.stringify), the BIP-340 signature over SHA-256 of the
// signing tag, a zero byte and that text, and the digest of the signed wrapper's
// canonical text. Any failure ends it with a message and exit code 1.
import { readFileSync, writeFileSync } from 'node:fs'
import { schnorr } from '@noble/curves/secp256k1.js'
import { sha256 } from '@noble/hashes/sha2.js'
import { bytesToHex, concatBytes, utf8ToBytes } from '@noble/hashes/utils.js'
import { getPublicKey } from 'nostr-tools/pure'
import { hexToBytes } from 'nostr-tools/utils'

const tag = 'velquarine.knowledge-reviewed-pairs.v1'
const canonical = (value) => {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).sort()
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`
  }
  return JSON.stringify(value)
}

const request = JSON.parse(readFileSync(process.argv[2], 'utf8'))
const secret = hexToBytes(request.secret)
const signer = getPublicKey(secret)
const signed = request.records.map((record) => {
  const text = canonical(record)
  const message = sha256(concatBytes(utf8ToBytes(tag), new Uint8Array([0]), utf8ToBytes(text)))
  const signature = bytesToHex(schnorr.sign(message, secret))
  const wrapper = canonical({ record, signer, signature })
  return { canonical: text, signature, digest: `sha256:${bytesToHex(sha256(utf8ToBytes(wrapper)))}` }
})
writeFileSync(process.argv[3], JSON.stringify({ signer, signed }))
