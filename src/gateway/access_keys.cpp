#include "gateway/access_keys.hpp"

#include <sys/stat.h>

#include <fstream>

#include "base/log.hpp"
#include "base/text.hpp"

namespace tavrin::gateway {
namespace {

// Rotation is noticed within this long; in between no request touches the disk.
constexpr std::chrono::seconds kFileLookInterval{1};

// a == b in time that depends only on the lengths.
bool equalInConstantTime(std::string_view a, std::string_view b) {
  // A length difference is recorded up front because the padding below could hide it: "ab" and
  // "ab" plus a zero byte XOR to 0 throughout.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  size_t n = a.size() > b.size() ? a.size() : b.size();
  // Runs over the longer length without an early exit, reading 0 past the shorter text's end.
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// The file's size and modification time in one number, or -1.
long long stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // Mixing in the size also catches a change of length that leaves the modification time as it
  // was.
  return static_cast<long long>(st.st_size) * 1000003LL ^
         (static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
}

Result<std::vector<std::string>> readKeyFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error("cannot read access keys file " + path);
  std::vector<std::string> keys;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view key = base::TrimSpace(line);
    if (key.empty() || key.front() == '#') continue;
    keys.emplace_back(key);
  }
  return keys;
}

}  // namespace

std::vector<std::string> AccessKeys::SplitList(std::string_view list) {
  std::vector<std::string> out;
  for (std::string_view rest = list, part; base::NextPart(rest, ',', part);) {
    std::string_view key = base::TrimSpace(part);
    if (!key.empty()) out.emplace_back(key);
  }
  return out;
}

Result<std::shared_ptr<AccessKeys>> AccessKeys::Load(std::vector<std::string> keys,
                                                     std::string file) {
  std::shared_ptr<AccessKeys> k(new AccessKeys(std::move(keys), std::move(file)));
  if (!k->file_.empty()) {
    // Taken before reading: if the file changes in between, the stored stamp is the older one and
    // a later refresh reads again.
    long long stamp = stampOf(k->file_);
    auto fromFile = readKeyFile(k->file_);
    if (!fromFile) return fromFile.error();
    k->fromFile_ = std::move(fromFile).value();
    k->fileStamp_ = stamp;
    k->lastLook_ = std::chrono::steady_clock::now();
  }
  return k;
}

void AccessKeys::refresh() const {
  if (file_.empty()) return;
  auto now = std::chrono::steady_clock::now();
  if (now - lastLook_ < kFileLookInterval) return;
  lastLook_ = now;
  long long stamp = stampOf(file_);
  if (stamp == fileStamp_) return;
  auto keys = readKeyFile(file_);
  if (!keys) {
    base::Log("Access keys: " + keys.error().Message() + "; keeping the keys read before");
    fileStamp_ = stamp;  // said once per change
    return;
  }
  fromFile_ = std::move(keys).value();
  fileStamp_ = stamp;
  base::Log("Access keys: read " + std::to_string(fromFile_.size()) + " from " + file_);
}

bool AccessKeys::Admits(std::string_view presented) const {
  // An empty key is refused before taking the lock. With both lists empty nothing is admitted.
  if (presented.empty()) return false;
  std::lock_guard lock(mu_);
  refresh();
  bool admitted = false;  // every key is compared, so the time does not tell which matched
  for (const std::string& k : fixed_) admitted |= equalInConstantTime(k, presented);
  for (const std::string& k : fromFile_) admitted |= equalInConstantTime(k, presented);
  return admitted;
}

}  // namespace tavrin::gateway
