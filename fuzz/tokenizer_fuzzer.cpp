// The Qwen3 tokenizer over any bytes (clients' messages, the model's text):
// the ids must stand for the text after normalisation, byte for byte, and
// counting must agree with encoding. Reads the fetched tokenizer.json.
#include <string>

#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "tokenizer/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<const tavrin::tokenizer::Tokenizer> tok = [] {
    auto t = tavrin::tokenizer::Tokenizer::Load(TAVRIN_TOKENIZER_JSON);
    tavrin::fuzz::Require(t.ok(), "tokenizer.json loads (run scripts/install-deps.sh)");
    return *t;
  }();
  std::string_view text = tavrin::fuzz::AsText(data, size);
  std::vector<uint32_t> ids = tok->Encode(text);
  tavrin::fuzz::Require(tok->Count(text) == ids.size(), "Count differs from Encode");
  for (uint32_t id : ids) tavrin::fuzz::Require(id < tok->Size(), "an id beyond the vocabulary");
  // NFC runs between added tokens only; where the text holds none, the ids
  // spell the normalised text.
  if (text.find('<') == std::string_view::npos) {
    std::string nfc;
    std::string want = tavrin::base::ToNFC(text, nfc) ? nfc : std::string(text);
    tavrin::fuzz::Require(tok->Decode(ids) == want, "ids do not spell the normalised text");
  }
  return 0;
}
