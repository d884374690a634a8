// A small tokenizer.json for the tokenizer's tests, made to measure.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/json.hpp"
#include "tokenizer/tokenizer.hpp"

namespace tavrin::tokenizer {

// The Qwen2/Qwen3 split pattern, as tokenizer.json spells it.
inline constexpr std::string_view kQwenPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// s as a JSON string literal.
inline std::string jsonText(std::string_view s) {
  std::string out;
  api::AppendQuoted(out, s);
  return out;
}

// A small tokenizer.json: the 256 bytes (ids 0-255, in byte-level spelling),
// the given merges (each adds the joined token with the next id), and two
// added tokens. Parts can be replaced to make a file the loader must refuse.
struct MiniFile {
  std::vector<std::pair<std::string, std::string>> merges;
  std::string model = R"("type":"BPE","byte_fallback":false)";
  std::string normalizer = R"({"type":"NFC"})";
  std::string pre;         // empty: the Qwen pre-tokenizer
  std::string extraVocab;  // more "spelling":id entries
  std::string added =
      R"([{"id":1000,"content":"<|im_start|>","special":true},{"id":1001,"content":"<think>","special":false}])";

  std::string Text() const {
    std::string vocab;
    auto entry = [&](const std::string& spelled, int id) {
      if (!vocab.empty()) vocab += ',';
      vocab += jsonText(spelled) + ":" + std::to_string(id);
    };
    // GPT-2's byte-to-character table.
    int next = 256;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
      char32_t c = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(next++);
      std::string spelled;
      if (c < 0x80) {
        spelled += static_cast<char>(c);
      } else {
        spelled += static_cast<char>(0xC0 | (c >> 6));
        spelled += static_cast<char>(0x80 | (c & 0x3F));
      }
      entry(spelled, b);
    }
    std::string mergeList;
    int id = 256;
    for (const auto& [a, b] : merges) {
      entry(a + b, id++);
      if (!mergeList.empty()) mergeList += ',';
      mergeList += "[" + jsonText(a) + "," + jsonText(b) + "]";
    }
    if (!extraVocab.empty()) vocab += "," + extraVocab;
    std::string preTokenizer =
        pre.empty()
            ? R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":)" +
                  jsonText(kQwenPattern) +
                  R"(},"behavior":"Isolated","invert":false},{"type":"ByteLevel","add_prefix_space":false,"use_regex":false}]})"
            : pre;
    return R"({"added_tokens":)" + added + R"(,"normalizer":)" + normalizer +
           R"(,"pre_tokenizer":)" + preTokenizer + R"(,"model":{)" + model + R"(,"vocab":{)" +
           vocab + R"(},"merges":[)" + mergeList + "]}}";
  }
};

inline std::shared_ptr<const Tokenizer> load(const MiniFile& f) {
  auto t = Tokenizer::FromJSON(f.Text());
  EXPECT_TRUE(t.ok()) << t.error().Message();
  return t.ok() ? *t : nullptr;
}

}  // namespace tavrin::tokenizer
