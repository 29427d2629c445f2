#pragma once
// The program's one libsecp256k1 context, for the sources of the Nostr core only
// (this header brings in libsecp256k1's; public headers never include it).
//
// The context is created on first use, randomized once with fresh bytes from the
// operating system's generator before anyone else can see it, and never changed
// or destroyed afterwards. libsecp256k1 takes it as a const pointer in signing,
// verification, key parsing and ECDH, so any thread may use it at the same time.
#include <secp256k1.h>

namespace nostr::detail::secp {

const secp256k1_context* context();

}  // namespace nostr::detail::secp
