#include "http_client/tls_sessions.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tavrin::http_client {
namespace {

// Where a connection keeps its slot: an index of OpenSSL's per-connection
// data, taken once.
int slotIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

TlsSessionCache::~TlsSessionCache() {
  for (auto& [key, slot] : slots_) SSL_SESSION_free(slot->latest);
}

void TlsSessionCache::Enable(SSL_CTX* ctx) {
  // A client cache without OpenSSL's internal store: the callback is the
  // one way sessions leave a connection.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, onNewSession);
}

void TlsSessionCache::Attach(SSL* ssl, const std::string& key) {
  if (slotIndex() < 0) return;
  std::lock_guard lock(mu_);
  auto it = slots_.find(key);
  if (it == slots_.end()) {
    if (slots_.size() >= kMaxOrigins) return;
    it = slots_.emplace(key, std::make_unique<Slot>(Slot{this})).first;
  }
  Slot& slot = *it->second;
  if (SSL_set_ex_data(ssl, slotIndex(), &slot) != 1 || slot.latest == nullptr) return;
  // Each connection resumes a copy of its own (sharing the peer's
  // certificate): OpenSSL writes to the session a connection uses, and
  // marks it not resumable when the connection fails, which must not
  // reach the cache's or another connection's.
  SSL_SESSION* copy = SSL_SESSION_dup(slot.latest);
  if (copy == nullptr) return;
  SSL_set_session(ssl, copy);  // takes a reference of its own
  SSL_SESSION_free(copy);
}

void TlsSessionCache::HandshakeFailed(SSL* ssl) {
  auto* slot = slotIndex() < 0 ? nullptr : static_cast<Slot*>(SSL_get_ex_data(ssl, slotIndex()));
  if (slot == nullptr) return;
  std::lock_guard lock(slot->owner->mu_);
  slot->owner->replace(*slot, nullptr);
}

size_t TlsSessionCache::Size() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [key, slot] : slots_) n += slot->latest != nullptr ? 1 : 0;
  return n;
}

// OpenSSL's new-session callback. The session stays the connection's; the
// cache keeps a copy (0: OpenSSL keeps its reference).
int TlsSessionCache::onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* slot = slotIndex() < 0 ? nullptr : static_cast<Slot*>(SSL_get_ex_data(ssl, slotIndex()));
  // Verification failures end the handshake before any session is made;
  // the check stands in case a future caller lets one through.
  if (slot == nullptr || SSL_get_verify_result(ssl) != X509_V_OK ||
      SSL_SESSION_is_resumable(session) != 1) {
    return 0;
  }
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (copy == nullptr) return 0;
  std::lock_guard lock(slot->owner->mu_);
  slot->owner->replace(*slot, copy);
  return 0;
}

void TlsSessionCache::replace(Slot& slot, SSL_SESSION* session) {
  SSL_SESSION_free(slot.latest);
  slot.latest = session;
}

}  // namespace tavrin::http_client
