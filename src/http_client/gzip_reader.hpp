// Unpacks a gzip-coded body (RFC 1952) piece by piece as it arrives.
#pragma once

#include <zlib.h>

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.hpp"

namespace tavrin::http_client {

class GzipReader {
 public:
  GzipReader();
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Unpacks in and hands what it gives to out, in pieces of at most 16 KiB;
  // out gives false to stop unpacking (a cap reached, nothing more wanted),
  // and the rest of in is then left alone. Between pieces the fiber gives
  // its turn (GiveTurn): a small input can unpack to a thousand times its
  // size. Bytes after the end of the gzip member are ignored. Errors: a body
  // that is not gzip or is damaged (kProtocol).
  Status Feed(std::string_view in, const std::function<bool(std::string_view)>& out);
  // Whether the end of the gzip member has been read.
  bool Done() const { return done_; }

 private:
  z_stream zs_{};
  bool ready_ = false;
  bool done_ = false;
  std::unique_ptr<char[]> out_;
};

}  // namespace tavrin::http_client
