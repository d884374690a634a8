// The identities of responses and of their items.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::api {

// A new response id: "resp_" and 48 lower-case hex digits, 192 bits from the
// system's secure random source, so that no id can be guessed.
std::string NewResponseID();

// The id of the n-th item (n below 65536) of the response responseID, as
// prefix ("msg_", "rs_", "fc_") followed by the response's hex digits and n
// as four hex digits. An item reference names only the item; its id tells
// which response holds it (ResponseOfItem), so no index of items is kept.
std::string ItemID(std::string_view prefix, std::string_view responseID, unsigned n);

// Whether itemID is ItemID(prefix, responseID, n), without making it.
bool IsItemID(std::string_view itemID, std::string_view prefix, std::string_view responseID,
              unsigned n);

// The response id an item id made by ItemID belongs to; none for any other text.
std::optional<std::string> ResponseOfItem(std::string_view itemID);

}  // namespace tavrin::api
