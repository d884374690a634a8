// Response and item ids: unguessable, and an item's id names its response.
#include "api/response_ids.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tavrin::api {
namespace {

TEST(Ids, ResponseIdsAreLongRandomAndTheirItemsNameThem) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewResponseID();
    ASSERT_EQ(id.size(), 5u + 48u);
    ASSERT_TRUE(id.starts_with("resp_"));
    ASSERT_TRUE(seen.insert(id).second);
  }
  std::string id = NewResponseID();
  std::string item = ItemID("msg_", id, 0x2a);
  EXPECT_EQ(item, "msg_" + id.substr(5) + "002a");
  EXPECT_EQ(ResponseOfItem(item), id);
  EXPECT_EQ(ResponseOfItem(ItemID("fc_", id, 65535)), id);
}

TEST(Ids, OtherItemIdsNameNoResponse) {
  std::string hex48(48, 'a');
  for (std::string_view bad :
       {std::string_view(""), std::string_view("msg_"), std::string_view("msg_abc"),
        std::string_view("nounderscore"), std::string_view("call_1234")}) {
    EXPECT_FALSE(ResponseOfItem(bad)) << bad;
  }
  EXPECT_FALSE(ResponseOfItem("msg_" + hex48 + "00A1"));  // upper case: not ours
  EXPECT_FALSE(ResponseOfItem("msg_" + hex48 + "001"));   // one digit short
  EXPECT_TRUE(ResponseOfItem("msg_" + hex48 + "0001"));
}

TEST(Ids, AnItemIdIsToldWithoutMakingIt) {
  std::string id = NewResponseID();
  std::string hex = id.substr(5);
  struct Case {
    std::string item;
    std::string_view prefix;
    unsigned n;
    bool is;
  } cases[] = {
      {ItemID("msg_", id, 0x8000), "msg_", 0x8000, true},
      {ItemID("fc_", id, 3), "fc_", 3, true},
      {ItemID("msg_", id, 3), "fc_", 3, false},  // another kind's prefix
      {ItemID("msg_", id, 3), "msg_", 4, false},
      {ItemID("msg_", id, 0x1000), "msg_", 0x0001, false},
      {"msg_" + hex + "000", "msg_", 0, false},
      {"msg_" + hex + "00000", "msg_", 0, false},
      {"msg_" + std::string(48, 'a') + "0000", "msg_", 0, false},  // another response's
      {"", "msg_", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsItemID(c.item, c.prefix, id, c.n), c.is) << c.item << " " << c.n;
    EXPECT_EQ(IsItemID(c.item, c.prefix, hex, c.n), c.is) << "without resp_: " << c.item;
  }
}

}  // namespace
}  // namespace tavrin::api
