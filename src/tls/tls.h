// The process-wide TLS crypto provider.
#ifndef TOLVO_SRC_TLS_TLS_H_
#define TOLVO_SRC_TLS_TLS_H_

namespace tolvo::tls {

// Initialises the TLS library's process-wide state (algorithms, error strings,
// default configuration) exactly once. Idempotent and safe to call from any
// thread at any time; later and concurrent calls do nothing more. Never fails.
void ensure_crypto_provider();

// Instantiates the crypto library's random generator (its first draw fetches
// and seeds the generator: about a millisecond), so that the first session
// ids and hash keys drawn later find it ready. Safe from any thread; false
// when the generator could not be seeded (a later draw then tries again).
bool prepare_random();

}  // namespace tolvo::tls

#endif  // TOLVO_SRC_TLS_TLS_H_
