// Who a stored response belongs to.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::store {

// The owner text of an access key: the hex SHA-256 of the key, so that a
// store (and whoever reads Redis) never holds the key itself. Access keys
// are long random texts, so a plain hash cannot be reversed by guessing;
// instances sharing a Redis compute the same owner for the same key.
std::string OwnerOf(std::string_view accessKey);

}  // namespace tavrin::store
