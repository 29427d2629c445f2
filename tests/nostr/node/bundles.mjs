// The reference peer of the knowledge bundles' cross-check. It reads one JSON request
// from the file named by the first argument and writes one JSON answer to the file
// named by the second. With nostr-tools it verifies a guidance snapshot's release
// event and a private bundle's declaration, and opens the declaration and the
// bundle's ciphertext as the recipient: the envelope body and the entry's exact
// bytes. Any failure ends it with a message and exit code 1.
import { readFileSync, writeFileSync } from 'node:fs'
import { verifyEvent } from 'nostr-tools/pure'
import * as nip44 from 'nostr-tools/nip44'
import { hexToBytes } from 'nostr-tools/utils'

const request = JSON.parse(readFileSync(process.argv[2], 'utf8'))
const key = nip44.getConversationKey(hexToBytes(request.recipient_secret), request.declaration.pubkey)
const answer = {
  release_verifies: verifyEvent({ ...request.release }),
  declaration_verifies: verifyEvent({ ...request.declaration }),
  body: nip44.decrypt(request.declaration.content, key),
  document: nip44.decrypt(request.ciphertext, key),
}
writeFileSync(process.argv[3], JSON.stringify(answer))
