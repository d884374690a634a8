#include "http_client/gzip_reader.hpp"

#include <string>

#include "runtime/fiber.hpp"

namespace tavrin::http_client {
namespace {

// Room for one round of unpacked output; a small snapshot fits in one.
constexpr size_t kOutSize = 16 * 1024;

}  // namespace

GzipReader::GzipReader() {
  // 16 + MAX_WBITS: a gzip header and trailer around the deflate data.
  ready_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
}

GzipReader::~GzipReader() {
  if (ready_) inflateEnd(&zs_);
}

Status GzipReader::Feed(std::string_view in, const std::function<bool(std::string_view)>& out) {
  if (!ready_) return Error("gzip: cannot start the decoder", ErrorKind::kOther);
  if (done_ || in.empty()) return Status::Ok();
  if (!out_) out_.reset(new char[kOutSize]);
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs_.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    zs_.next_out = reinterpret_cast<Bytef*>(out_.get());
    zs_.avail_out = kOutSize;
    int rc = inflate(&zs_, Z_NO_FLUSH);
    size_t produced = kOutSize - zs_.avail_out;
    if (produced > 0 && !out(std::string_view(out_.get(), produced))) break;
    if (rc == Z_STREAM_END) {
      done_ = true;
      break;
    }
    if (rc == Z_BUF_ERROR) break;  // no progress possible until more input comes
    if (rc != Z_OK) {
      std::string why = zs_.msg != nullptr ? zs_.msg : "code " + std::to_string(rc);
      return Error("gzip: damaged body: " + why, ErrorKind::kProtocol);
    }
    // All input taken and the output not full: nothing more is pending.
    if (zs_.avail_in == 0 && zs_.avail_out != 0) break;
    runtime::GiveTurn();
  }
  return Status::Ok();
}

}  // namespace tavrin::http_client
