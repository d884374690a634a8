#include "gateway/access_keys.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace tavrin::gateway {
namespace {

// A key file in a directory of its own, removed at the end.
class KeyFile {
 public:
  KeyFile() {
    char dir[] = "/tmp/tavrin-keys-XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/keys";
  }
  ~KeyFile() {
    std::remove(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  void Write(const std::string& text) {
    // A new file each time (rename over the old), as rotation tools do.
    std::string tmp = path_ + ".new";
    std::ofstream(tmp) << text;
    std::rename(tmp.c_str(), path_.c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  std::string dir_, path_;
};

TEST(AccessKeys, AdmitsExactlyTheKeysGiven) {
  auto keys = AccessKeys::Load(AccessKeys::SplitList(" key-one , ,key-two,"), "");
  ASSERT_TRUE(keys.ok());
  struct Case {
    const char* presented;
    bool admitted;
  } cases[] = {
      {"key-one", true},   {"key-two", true},  {"", false},         {"key-", false},
      {"key-one ", false}, {"KEY-ONE", false}, {"key-onex", false}, {"key-one,key-two", false},
  };
  for (const auto& c : cases) EXPECT_EQ((*keys)->Admits(c.presented), c.admitted) << c.presented;
}

TEST(AccessKeys, AFileOfKeysIsReadAgainWhenItChanges) {
  KeyFile file;
  file.Write("# rotated monthly\nold-key\n\n  spaced-key  \n");
  auto keys = AccessKeys::Load({"fixed"}, file.Path());
  ASSERT_TRUE(keys.ok());
  EXPECT_TRUE((*keys)->Admits("old-key"));
  EXPECT_TRUE((*keys)->Admits("spaced-key"));
  EXPECT_TRUE((*keys)->Admits("fixed"));
  EXPECT_FALSE((*keys)->Admits("# rotated monthly"));

  file.Write("new-key\n");
  // The file is looked at again at most once a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE((*keys)->Admits("new-key"));
  EXPECT_FALSE((*keys)->Admits("old-key"));
  EXPECT_TRUE((*keys)->Admits("fixed"));

  // A file that is gone keeps the keys it gave last.
  std::remove(file.Path().c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE((*keys)->Admits("new-key"));
}

TEST(AccessKeys, AnUnreadableFileFailsTheLoad) {
  auto keys = AccessKeys::Load({}, "/nonexistent/keys");
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().Message(), "cannot read access keys file /nonexistent/keys");
}

}  // namespace
}  // namespace tavrin::gateway
