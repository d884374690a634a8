// The TLS sessions the upstream client resumes, as nginx's
// proxy_ssl_session_reuse does: the latest session each origin's server
// gave, offered when the next connection to that origin starts. A resumed
// handshake skips the certificate chain (its parse and its check) and shares
// the session's peer certificate by reference, where a full one makes each
// connection a copy of its own.
//
// A session is only ever offered to the origin it came from: the key names
// the scheme, host (and so the SNI and the name the certificate was checked
// against), port and dial path, and the verify settings are the client's
// context, which the cache belongs to. A session comes only from a
// connection whose peer was verified. A failed handshake (not one its caller
// cancelled or that ran out of time) takes its origin's session away. TLS 1.3 servers send their
// tickets after the handshake: each replaces the origin's session as it
// arrives.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

struct ssl_st;
struct ssl_ctx_st;
struct ssl_session_st;

namespace tavrin::http_client {

class TlsSessionCache {
 public:
  TlsSessionCache() = default;
  ~TlsSessionCache();
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;

  // Sets a client context up so that its connections' new sessions go to
  // the cache each connection is attached to (and nowhere else: OpenSSL's
  // own cache stays off).
  static void Enable(ssl_ctx_st* ctx);

  // Offers key's session, if there is one, on ssl (before its handshake),
  // and files the sessions ssl's peer gives later under key. The cache must
  // outlive ssl. Origins past kMaxOrigins are not cached.
  void Attach(ssl_st* ssl, const std::string& key);
  // ssl's handshake failed: its origin's session is offered no more.
  static void HandshakeFailed(ssl_st* ssl);

  // Origins holding a session (for tests and diagnostics).
  size_t Size() const;

  // A client talks to the Space and the few origins it redirects to; a
  // bound keeps a redirecting peer from growing the cache without end.
  static constexpr size_t kMaxOrigins = 64;

 private:
  struct Slot {
    TlsSessionCache* owner;
    ssl_session_st* latest = nullptr;  // one reference held
  };
  static int onNewSession(ssl_st* ssl, ssl_session_st* session);
  void replace(Slot& slot, ssl_session_st* session);

  mutable std::mutex mu_;
  // Slots are never erased, so that a connection's pointer to its own stays
  // good for the connection's life.
  std::unordered_map<std::string, std::unique_ptr<Slot>> slots_;
};

}  // namespace tavrin::http_client
