#include "tokenizer/tokenizer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/json.hpp"
#include "tokenizer/mini_tokenizer.hpp"

namespace tavrin::tokenizer {
namespace {

std::vector<uint32_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(TokenizerTest, MergesLowestRankFirstAndLeftmostAmongEquals) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> merges;
    std::string text;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {{{"a", "b"}, {"b", "c"}}, "abc", {256, 'c'}},
      // The later pair has the lower rank, so it wins although it is right.
      {{{"b", "c"}, {"a", "b"}}, "abc", {'a', 256}},
      // Equal ranks: the leftmost pair first, so "aaa" is "aa" "a".
      {{{"a", "a"}}, "aaa", {256, 'a'}},
      // A merged token merges again.
      {{{"a", "a"}, {"aa", "aa"}}, "aaaaa", {257, 'a'}},
      // "aa" "a" "a": the second pair of a (rank 0) before "aa" "a" (rank 1).
      {{{"a", "a"}, {"aa", "a"}}, "aaaa", {256, 256}},
      // Merges act within one piece only: the blank belongs to the next word.
      {{{"a", "Ġ"}}, "a a", {'a', ' ', 'a'}},
      {{{"Ġ", "a"}}, "a a", {'a', 256}},
  };
  for (const auto& c : cases) {
    MiniFile f;
    f.merges = c.merges;
    auto t = load(f);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Encode(c.text), c.want) << c.text;
  }
}

// Pieces over 256 bytes are merged a rank at a time, which is the same only
// when no merge ranks before one that makes its parts; a table where one does
// is merged the slower way, and both give the order of the short pieces.
TEST(TokenizerTest, LongPiecesMergeAsShortOnes) {
  auto repeat = [](std::vector<uint32_t> ids, size_t times) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < times; ++i) out.insert(out.end(), ids.begin(), ids.end());
    return out;
  };
  MiniFile learnt;
  learnt.merges = {{"a", "a"}, {"aa", "aa"}};
  auto t = load(learnt);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Encode(std::string(300, 'a')), repeat({257}, 75));
  auto odd301 = repeat({257}, 75);
  odd301.push_back('a');
  EXPECT_EQ(t->Encode(std::string(301, 'a')), odd301);

  // "ab" + "a" ranks before "a" + "b": "abab" is "aba" "b", short or long.
  MiniFile unordered;
  unordered.merges = {{"ab", "a"}, {"a", "b"}};
  t = load(unordered);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Encode("abab"), (std::vector<uint32_t>{256, 'b'}));
  std::string longText;
  for (int i = 0; i < 200; ++i) longText += "ab";
  EXPECT_EQ(t->Encode(longText), repeat({256, 'b'}, 100));
}

TEST(TokenizerTest, AddedTokensAreMatchedAnywhereAndSplitTheText) {
  MiniFile f;
  f.merges = {{"h", "i"}};
  auto t = load(f);
  ASSERT_TRUE(t);
  std::vector<uint32_t> want = {1000, 256, 1001, 256, 1000};
  EXPECT_EQ(t->Encode("<|im_start|>hi<think>hi<|im_start|>"), want);
  // A near miss is plain text; "hi" around it is still merged.
  want = {256};
  for (uint32_t b : bytes("<|im_start")) want.push_back(b);
  EXPECT_EQ(t->Encode("hi<|im_start"), want);
  EXPECT_EQ(t->TokenID("<think>"), 1001);
  EXPECT_EQ(t->TokenID("hi"), 256);
  EXPECT_EQ(t->TokenID("nope"), -1);
  EXPECT_EQ(t->Size(), 1002u);
  // Ids the files skip (257-999) and ids past the last stand for nothing.
  EXPECT_EQ(t->Decode({1000, 256, 'x', 300, 1001, 5000, 999}), "<|im_start|>hix<think>");
  // An id of both kinds stands for the added token's text.
  f.added = R"([{"id":256,"content":"<x>","special":true}])";
  t = load(f);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Decode({256, 'h'}), "<x>h");
  EXPECT_EQ(t->TokenID("hi"), 256);
}

// Whether a text joined by a token counts as its pieces: only when no other
// added token begins with it or holds its first byte past their own start.
TEST(TokenizerTest, SeparatesOnlyWhereNoMatchCanReachAcross) {
  auto added = [](std::vector<std::string> contents) {
    std::string out = "[";
    int id = 1000;
    for (const auto& c : contents) {
      if (out.size() > 1) out += ',';
      out += R"({"id":)" + std::to_string(id++) + R"(,"content":)" + jsonText(c) + "}";
    }
    return out + "]";
  };
  struct Case {
    std::vector<std::string> added;
    std::string token;
    bool want;
  };
  const Case cases[] = {
      {{"<|im_start|>", "<|im_end|>", "<think>", "</think>"}, "<|im_start|>", true},
      {{"<|im_start|>", "<|im_end|>", "<think>", "</think>"}, "<|im_end|>", true},
      {{"<|im_start|>"}, "<|im_end|>", false},                // not an added token
      {{"<|im_end|>", "<|im_end|>\n"}, "<|im_end|>", false},  // a longer one begins with it
      {{"<|im_end|>", "x<|im_end|>"}, "<|im_end|>", false},   // reaches across from the left
      {{"<|im_end|>", "<a<"}, "<|im_end|>", false},
      {{"<|im_end|>", "[a]"}, "<|im_end|>", true},
      {{"<|a<b|>"}, "<|a<b|>", false},  // its own first byte again inside it
      {{"<|im_end|>"}, "", false},
  };
  for (const Case& c : cases) {
    MiniFile f;
    f.added = added(c.added);
    auto t = load(f);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Separates(c.token), c.want) << c.token << " among " << f.added;
  }
}

TEST(TokenizerTest, NormalisesToNFCBetweenAddedTokens) {
  MiniFile f;
  auto t = load(f);
  ASSERT_TRUE(t);
  // e + combining acute becomes the one character é (C3 A9).
  EXPECT_EQ(t->Encode("e\xcc\x81"), (std::vector<uint32_t>{0xC3, 0xA9}));
  f.normalizer = "null";
  t = load(f);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Encode("e\xcc\x81"), (std::vector<uint32_t>{'e', 0xCC, 0x81}));
}

TEST(TokenizerTest, RefusesFilesItCannotFollow) {
  struct Case {
    const char* name;
    MiniFile file;
  };
  std::vector<Case> cases;
  auto with = [&](const char* name, auto change) {
    MiniFile f;
    change(f);
    cases.push_back({name, f});
  };
  with("WordPiece model", [](MiniFile& f) { f.model = R"("type":"WordPiece")"; });
  with("byte fallback", [](MiniFile& f) { f.model = R"("type":"BPE","byte_fallback":true)"; });
  with("stripping added token",
       [](MiniFile& f) { f.added = R"([{"id":1000,"content":"<x>","lstrip":true}])"; });
  with("NFKC", [](MiniFile& f) { f.normalizer = R"({"type":"NFKC"})"; });
  with("no pre-tokenizer", [](MiniFile& f) { f.pre = "null"; });
  with("bad pattern", [](MiniFile& f) {
    f.pre =
        R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":"(a"},"behavior":"Isolated"},{"type":"ByteLevel"}]})";
  });
  // Text() adds the joined "abc" but not "ab".
  with("merge of unknown tokens", [](MiniFile& f) { f.merges = {{"ab", "c"}}; });
  with("an id twice in the vocab", [](MiniFile& f) { f.extraVocab = R"("zz":97)"; });
  for (const auto& c : cases) {
    auto t = Tokenizer::FromJSON(c.file.Text());
    EXPECT_FALSE(t.ok()) << c.name;
  }
  EXPECT_FALSE(Tokenizer::FromJSON("{").ok());
  EXPECT_FALSE(Tokenizer::FromJSON("[]").ok());
  auto missing = Tokenizer::Load("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "open /nonexistent/tokenizer.json: No such file or directory");
}

// The real Qwen3 file, as scripts/install-deps.sh fetches it. The reference
// ids come from tokenizer/reference.test.mjs; these tests hold what that one
// cannot: bytes that are not UTF-8, and very long pieces.
class QwenTokenizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto t = Tokenizer::Load(TAVRIN_TOKENIZER_JSON);
    ASSERT_TRUE(t.ok()) << t.error().Message() << " (run scripts/install-deps.sh)";
    tok = *t;
  }
  static std::shared_ptr<const Tokenizer> tok;
};
std::shared_ptr<const Tokenizer> QwenTokenizerTest::tok;

TEST_F(QwenTokenizerTest, KnowsTheChatTokens) {
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->TokenID("<|endoftext|>"), 151643);
  EXPECT_EQ(tok->TokenID("<|im_start|>"), 151644);
  EXPECT_EQ(tok->TokenID("<|im_end|>"), 151645);
  EXPECT_EQ(tok->TokenID("<think>"), 151667);
  EXPECT_EQ(tok->Size(), 151669u);
  EXPECT_EQ(tok->Encode("<|im_start|>user\n"), (std::vector<uint32_t>{151644, 872, 198}));
}

// ASCII text takes a split of its own in place of the file's pattern; it must
// make the same pieces. The reference is the same file with its pattern made
// unknown to that split but no different in meaning (a last alternative that
// never matches), so it splits with the regex.
TEST_F(QwenTokenizerTest, TheAsciiSplitMakesThePatternsPieces) {
  ASSERT_TRUE(tok);
  std::ifstream in(TAVRIN_TOKENIZER_JSON, std::ios::binary);
  std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string tail = R"x(|\\s+")x";
  size_t at = json.find(tail);
  ASSERT_NE(at, std::string::npos);
  json.replace(at, tail.size(), R"x(|\\s+|(?!)")x");
  auto viaRegex = Tokenizer::FromJSON(json);
  ASSERT_TRUE(viaRegex.ok()) << viaRegex.error().Message();
  const Tokenizer& ref = **viaRegex;

  auto same = [&](const std::string& text) {
    EXPECT_EQ(tok->Encode(text), ref.Encode(text)) << testing::PrintToString(text);
  };
  // Every string of up to three characters from one of each kind the
  // pattern tells apart: the contractions' letters in both cases, letters,
  // digits, each white space, punctuation and control bytes.
  const std::string alphabet = "'sStTrReEvVmMlLdDx7 \t\n\r\v\f.!\x01\x7f";
  for (char a : alphabet) {
    same(std::string(1, a));
    for (char b : alphabet) {
      same(std::string{a, b});
      for (char c : alphabet) same(std::string{a, b, c});
    }
  }
  // Longer random ASCII and some real-looking text.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string text(rng() % 64, ' ');
    for (char& ch : text) ch = static_cast<char>(rng() % 128);
    same(text);
  }
  same("int main() {\n  return 0;\n}\n\n\n  // it's   done\r\n\tI'LL see   you'RE there  ");
  same("Hello! How can I help you today?   \n\n  ");
}

// A thread keeps the pieces it has met from call to call: what a text gives
// must not depend on what the thread read before, nor on which tokenizer.
TEST_F(QwenTokenizerTest, AnswersDoNotDependOnWhatTheThreadReadBefore) {
  ASSERT_TRUE(tok);
  std::string manyWords;  // more different pieces than a thread keeps
  for (int i = 0; i < 5000; ++i) manyWords += " w" + std::to_string(i * 7919) + "x";
  const std::vector<std::string> texts = {
      "Hello there, hello again: Hello!", "hello Hello HELLO there there",    manyWords,
      "Hello there, hello again: Hello!", "numbers 123 4567 and words words",
  };
  std::vector<std::vector<uint32_t>> fresh;
  for (const auto& text : texts) {
    std::thread([&] { fresh.push_back(tok->Encode(text)); }).join();
  }
  MiniFile other;
  other.merges = {{"H", "e"}, {"l", "l"}};
  auto small = load(other);
  ASSERT_TRUE(small);
  const auto smallHello = small->Encode("Hello");
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(tok->Encode(texts[i]), fresh[i]) << "text " << i << " round " << round;
      EXPECT_EQ(small->Encode("Hello"), smallHello);
    }
  }
  EXPECT_EQ(smallHello, (std::vector<uint32_t>{256, 257, 'o'}));
}

TEST_F(QwenTokenizerTest, EveryTextRoundTrips) {
  ASSERT_TRUE(tok);
  const std::string texts[] = {
      "",
      "plain words, and numbers 12345",
      // Not UTF-8: a lone continuation byte, a truncated sequence, a surrogate.
      "ok \x80 then \xe4\xbd and \xed\xa0\x80 end",
      std::string("nul\0byte", 8),
      std::string(1 << 18, ' '),
      std::string(1 << 18, 'a'),
      std::string(1 << 16, '\n') + "x",
      "<|im_start|>" + std::string(1000, '<') + "<|im_end|>",
  };
  for (const auto& text : texts) {
    auto ids = tok->Encode(text);
    EXPECT_EQ(tok->Decode(ids), text) << text.substr(0, 40);
    EXPECT_EQ(tok->Count(text), ids.size());
    EXPECT_LE(ids.size(), text.size());
  }
  EXPECT_TRUE(tok->Encode("").empty());
}

}  // namespace
}  // namespace tavrin::tokenizer
