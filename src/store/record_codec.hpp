// A stored response as one byte string (Redis keeps each record as one
// value, the embedded store writes it into its ring): a version tag, then
// each field as its decimal length, ':' and its bytes, in the order of
// StoredResponse (Fading is not kept). Lengths, not JSON, frame the fields,
// so a record is read back without parsing its JSON texts. The tag says
// whether Response is compact (tavrin-response/3) or JSON
// (tavrin-response/2); records of the layout before Previous
// (tavrin-response/1) read as JSON records without it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/response_store.hpp"

namespace tavrin::store {

std::string EncodeRecord(const StoredResponse& r);

// The size of EncodeRecord(r), without writing it.
size_t EncodedSize(const StoredResponse& r);
// Writes EncodeRecord(r) into out, which has room for EncodedSize(r) bytes.
void EncodeRecordInto(const StoredResponse& r, char* out);

// The tags of the layouts whose fifth field is Previous.
std::span<const std::string_view> LinkedRecordTags();

// The record's id inside bytes that EncodeRecord wrote (its first field).
std::string_view EncodedID(std::string_view bytes);
// The same, unchecked, for bytes EncodeRecordInto wrote in this process: a
// store's index reads its records' ids this way on every put.
std::string_view WrittenID(const char* bytes);

// Fails (kind kProtocol) on anything EncodeRecord (of this or the earlier
// layout) did not write.
Result<StoredResponse> DecodeRecord(std::string_view bytes);

}  // namespace tavrin::store
