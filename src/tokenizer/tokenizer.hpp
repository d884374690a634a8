// The byte-level BPE tokenizer of the Space's model family (Qwen3), read from
// the family's tokenizer.json: its vocabulary and merges, the pre-tokenizer's
// split pattern, NFC normalisation and the added special tokens. tavrin uses it
// to count the tokens of what the model receives and of what it writes.
//
// The file is the Hugging Face "tokenizers" format. Only what the Qwen2/Qwen3
// files use is accepted: a BPE model without byte fallback, an NFC normaliser
// (or none), a pre-tokenizer that is a regex Split with the "Isolated"
// behaviour followed by ByteLevel without its own regex, and added tokens
// without stripping rules. Anything else fails the load, so a different
// tokenizer never gives silently wrong counts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavrin::tokenizer {

class Tokenizer {
 public:
  // Reads and checks a tokenizer.json. The result is immutable and safe for
  // any number of threads at once.
  static Result<std::shared_ptr<const Tokenizer>> Load(const std::string& path);
  // The same from the file's text.
  static Result<std::shared_ptr<const Tokenizer>> FromJSON(std::string_view json);

  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The token ids of text, as the model's own tokenizer gives them: added
  // tokens ("<|im_start|>", "<think>", ...) anywhere in the text are matched
  // as themselves, the text between them is NFC-normalised, split by the
  // pre-tokenizer's pattern and merged by BPE. No special tokens are added.
  // Bytes that are not valid UTF-8 are tokenized as the bytes they are.
  std::vector<uint32_t> Encode(std::string_view text) const;
  // Encode(text).size(), without keeping the ids.
  size_t Count(std::string_view text) const;
  // Count(head + "\n" + text), without joining them where the split pattern
  // makes that exact: a long text is then not copied.
  size_t CountLine(std::string_view head, std::string_view text) const;

  // The bytes the ids stand for (an unknown id stands for nothing), so that
  // Decode(Encode(text)) is text after normalisation.
  std::string Decode(const std::vector<uint32_t>& ids) const;

  // Whether token, an added token, always splits a text where it stands, so
  // that a text joined from pieces by it counts as its pieces and it: no
  // added token but itself begins with it, and none holds its first byte
  // but at their own start (no match can then reach across it).
  bool Separates(std::string_view token) const;

  // The id of an added token or vocabulary entry given as its text, or -1.
  int64_t TokenID(std::string_view token) const;
  // The number of ids (vocabulary and added tokens).
  size_t Size() const { return size_; }

 private:
  Tokenizer();
  struct Impl;
  struct Scratch;
  struct Loader;  // reads tokenizer.json part by part
  void encodeSection(std::string_view section, Scratch& s, std::vector<uint32_t>& out) const;
  void encodePiece(std::string_view piece, Scratch& s, std::vector<uint32_t>& out) const;
  void encodeShortPiece(std::string_view piece, Scratch& s, std::vector<uint32_t>& out) const;
  void mergePiece(std::string_view piece, Scratch& s, std::vector<uint32_t>& out) const;
  void mergeLongPiece(std::string_view piece, Scratch& s, std::vector<uint32_t>& out) const;
  // Gives the number of ids; with counting, out keeps only the last few.
  size_t encodeInto(std::string_view text, std::vector<uint32_t>& out, bool counting) const;

  std::unique_ptr<Impl> impl_;
  size_t size_ = 0;
};

}  // namespace tavrin::tokenizer
