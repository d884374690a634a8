// Access keys for a gateway on a public port: when the operator gives any,
// every request to the model and chat routes must present one. Off (no
// keys) by default.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavrin::gateway {

class AccessKeys {
 public:
  // The keys given directly (the -access-key flag and TAVRIN_ACCESS_KEYS,
  // each comma-separated) and a file of keys (one a line; blank lines and
  // lines starting with # are skipped; "" for none). Fails when the file
  // cannot be read.
  static Result<std::shared_ptr<AccessKeys>> Load(std::vector<std::string> keys, std::string file);

  // True when presented is one of the keys. Each key is compared in time
  // that depends only on the lengths, never on where the texts differ. The
  // file is looked at again at most once a second and read again when its
  // size or modification time changed (key rotation needs no restart); a file
  // that cannot be read then keeps the keys it gave last.
  bool Admits(std::string_view presented) const;

  // The keys of a comma-separated list: trimmed, empty ones dropped.
  static std::vector<std::string> SplitList(std::string_view list);

 private:
  AccessKeys(std::vector<std::string> keys, std::string file)
      : fixed_(std::move(keys)), file_(std::move(file)) {}
  // Re-reads the file when it changed; mu_ held.
  void refresh() const;

  const std::vector<std::string> fixed_;
  const std::string file_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> fromFile_;
  mutable std::chrono::steady_clock::time_point lastLook_{};
  mutable long long fileStamp_ = -1;  // size and modification time, folded; -1 unread
};

}  // namespace tavrin::gateway
