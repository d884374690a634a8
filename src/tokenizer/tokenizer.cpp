#include "tokenizer/tokenizer.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/json.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "api/json.hpp"
#include "base/text.hpp"
#include "runtime/fiber.hpp"

namespace tavrin::tokenizer {

namespace json = boost::json;

namespace {

// The byte-level alphabet (GPT-2's bytes_to_unicode): every byte is written as
// one code point, printable Latin-1 bytes as themselves and the others as
// U+0100 onwards in byte order. Vocabulary entries and merges are spelled in it.
struct ByteAlphabet {
  std::array<char32_t, 256> charOf{};
  std::array<int16_t, 512> byteOf{};  // -1 where no byte maps to the code point

  ByteAlphabet() {
    byteOf.fill(-1);
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
      charOf[b] = printable ? static_cast<char32_t>(b) : next++;
      byteOf[charOf[b]] = static_cast<int16_t>(b);
    }
  }
};

const ByteAlphabet& byteAlphabet() {
  static const ByteAlphabet a;
  return a;
}

// The raw bytes a byte-level spelling stands for; false when it holds a code
// point outside the alphabet.
bool decodeByteLevel(std::string_view spelled, std::string& out) {
  const ByteAlphabet& a = byteAlphabet();
  out.clear();
  for (size_t i = 0; i < spelled.size();) {
    size_t len = 0;
    char32_t c = base::DecodeUtf8(spelled, i, len);
    if (c >= a.byteOf.size() || a.byteOf[c] < 0) return false;
    out.push_back(static_cast<char>(a.byteOf[c]));
    i += len;
  }
  return true;
}

// The file's pattern comes from the Hugging Face tokenizers library, whose
// regex engine (Oniguruma) takes \s as the Unicode white space of its own
// definition: U+0009..U+000D, U+0085 and the separators (Zs, Zl, Zp). PCRE2's
// \s differs at U+180E, so \s and \S are spelled out to keep the pieces the
// model's own tokenizer makes. A \S inside a class cannot be spelled out that
// way; the Qwen pattern has none, and any other pattern with one is refused.
constexpr std::string_view kSpaceSet = "\\t-\\r\\x{85}\\p{Z}";

Result<std::string> spellOutWhiteSpace(std::string_view pattern) {
  std::string out;
  bool inClass = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char e = pattern[++i];
      if (e == 's') {
        out += inClass ? std::string(kSpaceSet) : "[" + std::string(kSpaceSet) + "]";
      } else if (e == 'S') {
        if (inClass) return Error("\\S inside a character class is not supported");
        out += "[^" + std::string(kSpaceSet) + "]";
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    out += c;
    if (!inClass && c == '[') {
      inClass = true;
      // A "]" right after "[" or "[^" is a literal, not the end of the class.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
    } else if (inClass && c == ']') {
      inClass = false;
    }
  }
  return out;
}

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// A candidate merge: the rank of the pair that starts at node left, packed
// with left so that the smallest key is the lowest rank and, among equal
// ranks, the leftmost pair, as the reference implementations order them.
// Keys stay small (8 bytes) so that a long piece's heap stays in cache.
uint64_t candidateKey(uint32_t rank, int32_t left) {
  return (static_cast<uint64_t>(rank) << 32) | static_cast<uint32_t>(left);
}

constexpr uint32_t kDead = UINT32_MAX;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Accessors that give nullptr for a missing member or a value of another kind.
const json::object* objectAt(const json::value* v) { return v ? v->if_object() : nullptr; }
const json::array* arrayAt(const json::value* v) { return v ? v->if_array() : nullptr; }
const json::string* stringAt(const json::value* v) { return v ? v->if_string() : nullptr; }
const json::value* member(const json::object* o, std::string_view key) {
  return o ? o->if_contains(key) : nullptr;
}
bool boolMember(const json::object* o, std::string_view key) {
  const json::value* v = member(o, key);
  return v && v->is_bool() && v->get_bool();
}
bool isType(const json::object* o, std::string_view type) {
  const json::string* t = stringAt(member(o, "type"));
  return t && *t == type;
}
// Ids index a table of every token's bytes; real vocabularies stay far below
// this (Qwen3 has 151,669), so a larger id marks a broken file.
constexpr int64_t kMaxTokenID = int64_t{1} << 24;

// A non-negative integer below kMaxTokenID.
bool idOf(const json::value* v, uint32_t& id) {
  if (v && v->is_int64() && v->get_int64() >= 0 && v->get_int64() < kMaxTokenID) {
    id = static_cast<uint32_t>(v->get_int64());
    return true;
  }
  if (v && v->is_uint64() && v->get_uint64() < static_cast<uint64_t>(kMaxTokenID)) {
    id = static_cast<uint32_t>(v->get_uint64());
    return true;
  }
  return false;
}

}  // namespace

struct Tokenizer::Impl {
  // Tells tokenizers apart for as long as the process runs (an address may
  // be reused by the next one loaded).
  const uint64_t serial = nextSerial();
  static uint64_t nextSerial() {
    static std::atomic<uint64_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  struct MergeRule {
    uint32_t rank;
    uint32_t id;
  };
  struct AddedToken {
    std::string content;
    uint32_t id;
  };

  // The vocabulary's bytes, entry after entry in id order: entry id is
  // tokenBytes[tokenStart[id], tokenStart[id + 1]), empty for an id the
  // vocabulary skips. Two flat arrays, where a string per entry and a map
  // keyed by strings took 15 MiB for Qwen3's 151,643 entries.
  std::string tokenBytes;
  std::vector<uint32_t> tokenStart;
  std::string_view vocabBytes(uint32_t id) const {
    return std::string_view(tokenBytes).substr(tokenStart[id], tokenStart[id + 1] - tokenStart[id]);
  }
  // The vocabulary's ids, found by their bytes (a lookup by a string_view
  // hashes and compares the bytes each id stands for).
  struct BytesHash {
    using is_transparent = void;
    const Impl* im;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    size_t operator()(uint32_t id) const { return (*this)(im->vocabBytes(id)); }
  };
  struct BytesEqual {
    using is_transparent = void;
    const Impl* im;
    std::string_view bytes(std::string_view s) const { return s; }
    std::string_view bytes(uint32_t id) const { return im->vocabBytes(id); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return bytes(a) == bytes(b);
    }
  };
  boost::unordered_flat_set<uint32_t, BytesHash, BytesEqual> vocab{0, BytesHash{this},
                                                                   BytesEqual{this}};
  // The id of the vocabulary entry of bytes, or -1.
  int64_t vocabID(std::string_view bytes) const {
    auto it = vocab.find(bytes);
    return it == vocab.end() ? -1 : static_cast<int64_t>(*it);
  }
  std::array<uint32_t, 256> byteIDs{};
  // Open addressing keeps the merge lookup, the inner loop of BPE, to about
  // one cache miss.
  boost::unordered_flat_map<uint64_t, MergeRule> merges;  // (left id << 32 | right id)
  std::vector<AddedToken> added;                          // longest first
  // Where each added token's id is in added: an id of both an added token
  // and the vocabulary stands for the added token's text.
  boost::unordered_flat_map<uint32_t, size_t> addedAt;
  std::string addedFirstBytes;  // the bytes an added token can start with
  bool nfc = false;
  bool ignoreMerges = false;
  bool partsRankFirst = false;  // every merge ranks after those that made its parts
  CodePtr split;
  bool jit = false;        // split was compiled to machine code
  bool qwenSplit = false;  // the pattern is kQwenSplit: splitAsciiPiece may stand in

  static uint64_t pairKey(uint32_t left, uint32_t right) {
    return (static_cast<uint64_t>(left) << 32) | right;
  }
};

// Working memory of one Encode call, reused from piece to piece.
struct Tokenizer::Scratch {
  struct Node {
    uint32_t id;
    int32_t prev;
    int32_t next;
  };
  std::vector<Node> nodes;
  std::vector<uint64_t> heap;  // candidateKey values, a min-heap
  // Long pieces: the places of the pairs of each rank, and the ranks that
  // have places (a min-heap).
  boost::unordered_flat_map<uint32_t, std::vector<int32_t>> places;
  std::vector<uint32_t> ranks;
  MatchDataPtr match;
  // The ids of the pieces met so far, in this call and the thread's earlier
  // ones (words repeat); a piece's ids are ids[first, first + count).
  struct Span {
    uint32_t first;
    uint32_t count;
  };
  boost::unordered_flat_map<std::string, Span, StringHash, std::equal_to<>> cache;
  std::vector<uint32_t> ids;
  // The thread's slot that owns this scratch while its count runs.
  std::unique_ptr<Scratch>* slot = nullptr;
  // A count keeps no ids: they are counted here in batches and dropped.
  bool counting = false;
  size_t counted = 0;
  uint32_t steps = 0;  // pieces since the last look at the clock, by weight

  // After each piece: a count drops its ids, and every so many pieces the
  // loop gets its turn. Meanwhile this scratch is held here, out of the
  // thread's slot, so that another count of the loop's makes its own.
  // A step of weight 64 (a long piece's part) looks at the clock at once.
  void settle(std::vector<uint32_t>& out, uint32_t weight = 1) {
    if (counting && out.size() >= 4096) {
      counted += out.size();
      out.clear();
    }
    steps += weight;
    if (steps < 64 || slot == nullptr) return;
    steps = 0;
    std::unique_ptr<Scratch> mine = std::move(*slot);
    runtime::GiveTurn();
    *slot = std::move(mine);  // what another count left there meanwhile goes
  }

  // The nodes both merge orders work on: one per byte of piece, linked in order.
  void startNodes(std::string_view piece, const Impl& im) {
    nodes.clear();
    auto n = static_cast<int32_t>(piece.size());
    for (int32_t i = 0; i < n; ++i) {
      nodes.push_back(
          {im.byteIDs[static_cast<unsigned char>(piece[i])], i - 1, i + 1 < n ? i + 1 : -1});
    }
  }
  // The merge of the pair that starts at node left, or null.
  const Impl::MergeRule* ruleAt(const Impl& im, int32_t left) const {
    int32_t right = nodes[left].next;
    if (right < 0) return nullptr;
    auto it = im.merges.find(Impl::pairKey(nodes[left].id, nodes[right].id));
    return it == im.merges.end() ? nullptr : &it->second;
  }
  // Merges the pair that starts at node left into one node of id.
  void mergeAt(int32_t left, uint32_t id) {
    Node& l = nodes[left];
    Node& r = nodes[l.next];
    l.id = id;
    l.next = r.next;
    if (r.next >= 0) nodes[r.next].prev = left;
    r.id = kDead;
  }
  // The ids left in the list, in order.
  void emit(std::vector<uint32_t>& out) const {
    for (int32_t i = 0; i >= 0; i = nodes[i].next) out.push_back(nodes[i].id);
  }
};

namespace {

// The split pattern of the Qwen2 and Qwen3 files, as tokenizer.json spells it.
// Text of ASCII bytes only is split by splitAsciiPiece instead, to the same
// pieces without the regex engine's cost per piece.
constexpr std::string_view kQwenSplit =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

bool isAsciiLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// The pattern's white space (kSpaceSet) within ASCII: U+0009..U+000D and space.
bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
bool isCrLf(unsigned char c) { return c == '\r' || c == '\n'; }
bool isAsciiOther(unsigned char c) {
  return !isAsciiSpace(c) && !isAsciiLetter(c) && !isAsciiDigit(c);
}

bool isAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Where the piece of kQwenSplit that starts at i ends, for ASCII text: the
// alternatives tried in the pattern's order, each as the regex engine
// matches it (greedy, with its backtracking worked out).
size_t splitAsciiPiece(std::string_view s, size_t i) {
  const size_t n = s.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto lettersFrom = [&](size_t k) {
    while (k < n && isAsciiLetter(byte(k))) ++k;
    return k;
  };
  const unsigned char c = byte(i);
  // (?i:'s|'t|'re|'ve|'m|'ll|'d)
  if (c == '\'' && i + 1 < n) {
    const int a = byte(i + 1) | 0x20;
    if (a == 's' || a == 't' || a == 'm' || a == 'd') return i + 2;
    if (i + 2 < n) {
      const int b = byte(i + 2) | 0x20;
      if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return i + 3;
    }
  }
  // [^\r\n\p{L}\p{N}]?\p{L}+
  if (isAsciiLetter(c)) return lettersFrom(i + 1);
  if (!isCrLf(c) && !isAsciiDigit(c) && i + 1 < n && isAsciiLetter(byte(i + 1))) {
    return lettersFrom(i + 2);
  }
  // \p{N}
  if (isAsciiDigit(c)) return i + 1;
  //  ?[^\s\p{L}\p{N}]+[\r\n]*
  size_t j = c == ' ' && i + 1 < n && isAsciiOther(byte(i + 1)) ? i + 1 : i;
  if (isAsciiOther(byte(j))) {
    while (j < n && isAsciiOther(byte(j))) ++j;
    while (j < n && isCrLf(byte(j))) ++j;
    return j;
  }
  // What is left starts a run of white space.
  size_t end = i;
  while (end < n && isAsciiSpace(byte(end))) ++end;
  // \s*[\r\n]+: up to the run's last line break.
  for (size_t k = end; k > i; --k) {
    if (isCrLf(byte(k - 1))) return k;
  }
  // \s+(?!\S): the run, less its last blank unless the text ends with it.
  if (end == n) return end;
  if (end - i >= 2) return end - 1;
  // \s+
  return end;
}

}  // namespace

// Pieces longer than this are merged a rank at a time (mergeLongPiece):
// below it the one heap of candidates is faster, above it the heap no longer
// fits the cache.
constexpr size_t kLongPiece = 256;

// Pieces longer than this are merged without the cache: long ones rarely
// repeat, and the cache stays small.
constexpr size_t kMaxCachedPiece = 64;

// Pieces longer than this are merged in parts of this size (encodePiece):
// the merging of one part holds about 20 bytes per byte for about a
// millisecond, so a long run of letters costs neither a multiple of its size
// in memory nor its loop's other connections a long wait.
constexpr size_t kMaxMergedPiece = 16 * 1024;

Tokenizer::Tokenizer() : impl_(std::make_unique<Impl>()) {}
Tokenizer::~Tokenizer() = default;

Result<std::shared_ptr<const Tokenizer>> Tokenizer::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error("read " + path + ": " + std::strerror(errno));
  auto t = FromJSON(text.str());
  if (!t) return Error::Wrap(path, std::move(t).error());
  return t;
}

// tokenizer.json, read one part at a time: each step checks its part and
// fills the tokenizer's tables; maxID grows to the largest id seen.
struct Tokenizer::Loader {
  static Status model(const json::object* model, Impl& im, uint32_t& maxID);
  static Status merges(const json::object* model, Impl& im);
  static Status addedTokens(const json::object* root, Impl& im, uint32_t& maxID);
  static Status normalizer(const json::object* root, Impl& im);
  static Status preTokenizer(const json::object* root, Impl& im);
};

// The model: a byte-level BPE.
Status Tokenizer::Loader::model(const json::object* model, Impl& im, uint32_t& maxID) {
  if (!isType(model, "BPE")) return Error("tokenizer.json: model is not BPE");
  if (boolMember(model, "byte_fallback"))
    return Error("tokenizer.json: byte_fallback is not supported");
  for (std::string_view affix : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    const json::string* s = stringAt(member(model, affix));
    if (s && !s->empty())
      return Error("tokenizer.json: " + std::string(affix) + " is not supported");
  }
  im.ignoreMerges = boolMember(model, "ignore_merges");

  const json::object* vocab = objectAt(member(model, "vocab"));
  if (!vocab) return Error("tokenizer.json: model has no vocab");
  // Two passes, so that nothing but the tables stays: the entries' lengths
  // by id first (an id may come once only), their bytes in place then.
  std::vector<uint32_t>& start = im.tokenStart;
  start.reserve(vocab->size() + 1);
  std::vector<bool> seen;
  std::string bytes;
  for (const auto& [spelled, idValue] : *vocab) {
    uint32_t id = 0;
    if (!idOf(&idValue, id)) return Error("tokenizer.json: vocab entry without an id");
    if (!decodeByteLevel(spelled, bytes)) {
      return Error("tokenizer.json: vocab entry outside the byte-level alphabet");
    }
    if (id >= seen.size()) {
      seen.resize(id + 1);
      start.resize(id + 1);
    }
    if (seen[id]) return Error("tokenizer.json: vocab id " + std::to_string(id) + " comes twice");
    seen[id] = true;
    start[id] = static_cast<uint32_t>(bytes.size());
    maxID = std::max(maxID, id);
  }
  uint64_t total = 0;
  for (uint32_t& s : start) {
    uint64_t length = s;
    s = static_cast<uint32_t>(total);
    total += length;
  }
  if (total > UINT32_MAX) return Error("tokenizer.json: vocab too large");
  start.push_back(static_cast<uint32_t>(total));
  im.tokenBytes.resize(total);
  for (const auto& [spelled, idValue] : *vocab) {
    uint32_t id = 0;
    idOf(&idValue, id);
    decodeByteLevel(spelled, bytes);
    bytes.copy(im.tokenBytes.data() + start[id], bytes.size());
  }
  im.vocab.reserve(vocab->size());
  for (uint32_t id = 0; id < seen.size(); ++id) {
    if (seen[id]) im.vocab.insert(id);
  }
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    int64_t id = im.vocabID(std::string_view(&byte, 1));
    if (id < 0) return Error("tokenizer.json: vocab lacks byte " + std::to_string(b));
    im.byteIDs[b] = static_cast<uint32_t>(id);
  }
  return Status::Ok();
}

// Merges: ["a", "b"] pairs, or "a b" texts in files written before
// tokenizers 0.20; the rank is the position in the list.
Status Tokenizer::Loader::merges(const json::object* model, Impl& im) {
  const json::array* merges = arrayAt(member(model, "merges"));
  if (!merges) return Error("tokenizer.json: model has no merges");
  // Each merge's parts and result, and the last rank that makes each
  // token, to check the order of ranks afterwards. Both are made before
  // the table: the allocator gives back the room they leave below it, but
  // keeps a loading thread's heap top (some 6 MiB).
  std::vector<std::array<uint32_t, 3>> made;
  made.reserve(merges->size());
  constexpr uint32_t kNotMade = UINT32_MAX;
  std::vector<uint32_t> lastMadeAt(im.tokenStart.size(), kNotMade);  // by id
  im.merges.reserve(merges->size());
  std::string left, right;
  for (size_t rank = 0; rank < merges->size(); ++rank) {
    const json::value& m = (*merges)[rank];
    std::string_view a, b;
    if (const json::array* pair = m.if_array();
        pair && pair->size() == 2 && (*pair)[0].is_string() && (*pair)[1].is_string()) {
      a = (*pair)[0].get_string();
      b = (*pair)[1].get_string();
    } else if (const json::string* s = m.if_string(); s && s->find(' ') != json::string::npos) {
      std::string_view sv = *s;
      a = sv.substr(0, sv.find(' '));
      b = sv.substr(sv.find(' ') + 1);
    } else {
      return Error("tokenizer.json: merge " + std::to_string(rank) + " is malformed");
    }
    if (!decodeByteLevel(a, left) || !decodeByteLevel(b, right)) {
      return Error("tokenizer.json: merge " + std::to_string(rank) + " is outside the alphabet");
    }
    int64_t l = im.vocabID(left);
    int64_t r = im.vocabID(right);
    int64_t joined = im.vocabID(left + right);
    if (l < 0 || r < 0 || joined < 0) {
      return Error("tokenizer.json: merge " + std::to_string(rank) + " names unknown tokens");
    }
    const auto lid = static_cast<uint32_t>(l), rid = static_cast<uint32_t>(r),
               jid = static_cast<uint32_t>(joined);
    im.merges.emplace(Impl::pairKey(lid, rid), Impl::MergeRule{static_cast<uint32_t>(rank), jid});
    made.push_back({lid, rid, jid});
  }
  // Whether every merge ranks after each merge that can make one of its
  // parts (see mergeLongPiece).
  for (uint32_t rank = 0; rank < made.size(); ++rank) lastMadeAt[made[rank][2]] = rank;
  im.partsRankFirst = true;
  for (uint32_t rank = 0; rank < made.size() && im.partsRankFirst; ++rank) {
    for (uint32_t part : {made[rank][0], made[rank][1]}) {
      if (lastMadeAt[part] != kNotMade && lastMadeAt[part] >= rank) im.partsRankFirst = false;
    }
  }
  return Status::Ok();
}

// Added tokens: matched in the raw text before anything else.
Status Tokenizer::Loader::addedTokens(const json::object* root, Impl& im, uint32_t& maxID) {
  if (const json::array* added = arrayAt(member(root, "added_tokens"))) {
    for (const json::value& v : *added) {
      const json::object* a = v.if_object();
      const json::string* content = stringAt(member(a, "content"));
      uint32_t id = 0;
      if (!content || content->empty() || !idOf(member(a, "id"), id)) {
        return Error("tokenizer.json: malformed added token");
      }
      for (std::string_view rule : {"lstrip", "rstrip", "single_word"}) {
        if (boolMember(a, rule)) {
          return Error("tokenizer.json: added token rule " + std::string(rule) +
                       " is not supported");
        }
      }
      im.added.push_back({std::string(*content), id});
      if (im.addedFirstBytes.find(content->front()) == std::string::npos) {
        im.addedFirstBytes += content->front();
      }
      maxID = std::max(maxID, id);
    }
  }
  std::stable_sort(im.added.begin(), im.added.end(), [](const auto& x, const auto& y) {
    return x.content.size() > y.content.size();
  });
  for (size_t i = 0; i < im.added.size(); ++i) im.addedAt[im.added[i].id] = i;
  return Status::Ok();
}

// The normaliser: NFC or none.
Status Tokenizer::Loader::normalizer(const json::object* root, Impl& im) {
  const json::value* normalizer = member(root, "normalizer");
  if (normalizer && !normalizer->is_null()) {
    if (!isType(normalizer->if_object(), "NFC")) {
      return Error("tokenizer.json: only the NFC normalizer is supported");
    }
    im.nfc = true;
  }
  return Status::Ok();
}

// The pre-tokenizer: a regex Split that keeps every piece, then ByteLevel
// with its own regex off (the split already made the pieces).
Status Tokenizer::Loader::preTokenizer(const json::object* root, Impl& im) {
  const json::object* pre = objectAt(member(root, "pre_tokenizer"));
  const json::array* steps =
      isType(pre, "Sequence") ? arrayAt(member(pre, "pretokenizers")) : nullptr;
  const json::object* splitStep = steps && steps->size() == 2 ? (*steps)[0].if_object() : nullptr;
  const json::object* byteStep = steps && steps->size() == 2 ? (*steps)[1].if_object() : nullptr;
  const json::string* behavior = stringAt(member(splitStep, "behavior"));
  const json::string* regex = stringAt(member(objectAt(member(splitStep, "pattern")), "Regex"));
  if (!isType(splitStep, "Split") || !regex || !behavior || *behavior != "Isolated" ||
      boolMember(splitStep, "invert") || !isType(byteStep, "ByteLevel") ||
      boolMember(byteStep, "use_regex") || boolMember(byteStep, "add_prefix_space")) {
    return Error("tokenizer.json: unsupported pre_tokenizer");
  }
  im.qwenSplit = std::string_view(*regex) == kQwenSplit;
  auto pattern = spellOutWhiteSpace(*regex);
  if (!pattern) return Error::Wrap("tokenizer.json: split pattern", std::move(pattern).error());
  int code = 0;
  PCRE2_SIZE offset = 0;
  im.split.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern->data()), pattern->size(),
                               PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &code, &offset,
                               nullptr));
  if (!im.split) {
    std::array<PCRE2_UCHAR, 256> message{};
    pcre2_get_error_message(code, message.data(), message.size());
    return Error("tokenizer.json: split pattern: " +
                 std::string(reinterpret_cast<const char*>(message.data())));
  }
  // Without JIT (a build of PCRE2 without it) matching is slower, not wrong.
  im.jit = pcre2_jit_compile(im.split.get(), PCRE2_JIT_COMPLETE) == 0;
  return Status::Ok();
}

Result<std::shared_ptr<const Tokenizer>> Tokenizer::FromJSON(std::string_view text) {
  auto doc = api::ReadWhole(text);
  if (!doc) return Error::Wrap("tokenizer.json", std::move(doc).error());
  const json::object* root = doc->if_object();
  if (!root) return Error("tokenizer.json: not an object");

  std::shared_ptr<Tokenizer> t(new Tokenizer());
  Impl& im = *t->impl_;
  uint32_t maxID = 0;
  const json::object* model = objectAt(member(root, "model"));
  if (Status st = Loader::model(model, im, maxID); !st) return st.error();
  if (Status st = Loader::merges(model, im); !st) return st.error();
  if (Status st = Loader::addedTokens(root, im, maxID); !st) return st.error();
  if (Status st = Loader::normalizer(root, im); !st) return st.error();
  if (Status st = Loader::preTokenizer(root, im); !st) return st.error();
  t->size_ = static_cast<size_t>(maxID) + 1;
  return std::shared_ptr<const Tokenizer>(std::move(t));
}

std::vector<uint32_t> Tokenizer::Encode(std::string_view text) const {
  std::vector<uint32_t> out;
  encodeInto(text, out, false);
  return out;
}

size_t Tokenizer::Count(std::string_view text) const {
  std::vector<uint32_t> out;
  return encodeInto(text, out, true);
}

size_t Tokenizer::CountLine(std::string_view head, std::string_view text) const {
  const Impl& im = *impl_;
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto isBlank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  // With the Qwen pattern a head of ASCII letters is one piece that ends at
  // the line feed, and the line feed is a piece of its own when the text
  // begins with an ASCII byte that is no blank (a blank would join it); no
  // added token can begin in either when none begins with a letter or a
  // line feed; and the ASCII bytes before the text change nothing of its NFC
  // form. The three then count as they would joined.
  const bool apart = im.qwenSplit && !text.empty() &&
                     static_cast<unsigned char>(text.front()) < 0x80 && !isBlank(text.front()) &&
                     std::all_of(head.begin(), head.end(), isLetter) &&
                     std::none_of(im.addedFirstBytes.begin(), im.addedFirstBytes.end(),
                                  [&](char c) { return isLetter(c) || c == '\n'; });
  if (apart) return Count(head) + Count("\n") + Count(text);
  std::string line;
  line.reserve(head.size() + 1 + text.size());
  line.append(head);
  line += '\n';
  line.append(text);
  return Count(line);
}

std::string Tokenizer::Decode(const std::vector<uint32_t>& ids) const {
  const Impl& im = *impl_;
  std::string out;
  for (uint32_t id : ids) {
    if (auto it = im.addedAt.find(id); it != im.addedAt.end()) {
      out += im.added[it->second].content;
    } else if (id + size_t{1} < im.tokenStart.size()) {
      out += im.vocabBytes(id);
    }
  }
  return out;
}

bool Tokenizer::Separates(std::string_view token) const {
  if (token.empty()) return false;
  bool added = false;
  for (const auto& a : impl_->added) {
    std::string_view c = a.content;
    if (c == token) {
      added = true;
    } else if (c.starts_with(token)) {
      return false;
    }
    if (c.find(token.front(), 1) != std::string_view::npos) return false;
  }
  return added;
}

int64_t Tokenizer::TokenID(std::string_view token) const {
  for (const auto& a : impl_->added) {
    if (a.content == token) return a.id;
  }
  return impl_->vocabID(token);
}

size_t Tokenizer::encodeInto(std::string_view text, std::vector<uint32_t>& out,
                             bool counting) const {
  const Impl& im = *impl_;
  // The calling thread's scratch, kept from call to call, so that counting a
  // short answer does not pay for making every container (and the regex's
  // match data) again. A call gives its loop a turn now and then (settle),
  // holding its scratch outside the slot meanwhile, so no two calls on one
  // thread (connection fibers share their loop's) ever meet in it.
  thread_local std::unique_ptr<Scratch> kept;
  thread_local uint64_t keptFor = 0;
  if (!kept || keptFor != im.serial) {
    kept = std::make_unique<Scratch>();
    kept->match.reset(pcre2_match_data_create_from_pattern(im.split.get(), nullptr));
    keptFor = im.serial;
  }
  Scratch& s = *kept;
  s.slot = &kept;
  s.counting = counting;
  s.counted = 0;
  // The pieces met and their ids stay from call to call (answers share their
  // words) up to these bounds; what a long text made bigger is given back,
  // not kept per thread.
  struct Trim {
    std::unique_ptr<Scratch>& kept;
    ~Trim() {
      constexpr size_t kKeptPieces = 2048, kKeptIds = 8192, kKeep = 4096;
      if (kept->cache.size() > kKeptPieces || kept->ids.capacity() > kKeptIds ||
          kept->nodes.capacity() > kKeep || kept->heap.capacity() > kKeep ||
          kept->places.size() > kKeep) {
        kept.reset();
      }
    }
  } trim{kept};
  struct Release {  // the scratch outlives the call; its slot pointer does not matter then
    Scratch& s;
    ~Release() { s.slot = nullptr; }
  } release{s};
  size_t sectionStart = 0;
  size_t pos = 0;
  while (!im.addedFirstBytes.empty() && pos < text.size()) {
    // Qwen's added tokens all start with '<': one memchr finds the next.
    pos = im.addedFirstBytes.size() == 1 ? text.find(im.addedFirstBytes[0], pos)
                                         : text.find_first_of(im.addedFirstBytes, pos);
    if (pos == std::string_view::npos) break;
    const Impl::AddedToken* hit = nullptr;
    for (const auto& a : im.added) {
      if (text.compare(pos, a.content.size(), a.content) == 0) {
        hit = &a;
        break;
      }
    }
    if (!hit) {
      ++pos;
      s.settle(out);  // a text of many '<' is many misses
      continue;
    }
    encodeSection(text.substr(sectionStart, pos - sectionStart), s, out);
    out.push_back(hit->id);
    pos += hit->content.size();
    sectionStart = pos;
  }
  encodeSection(text.substr(sectionStart), s, out);
  return s.counted + out.size();
}

void Tokenizer::encodeSection(std::string_view section, Scratch& s,
                              std::vector<uint32_t>& out) const {
  if (section.empty()) return;
  const Impl& im = *impl_;
  if (im.qwenSplit && isAscii(section)) {  // ASCII is its own NFC form
    for (size_t i = 0; i < section.size();) {
      size_t end = splitAsciiPiece(section, i);
      if (end == i + 1) {  // a digit, a blank, a sign: one byte, one id
        out.push_back(im.byteIDs[static_cast<unsigned char>(section[i])]);
        s.settle(out);
      } else {
        encodePiece(section.substr(i, end - i), s, out);
      }
      i = end;
    }
    return;
  }
  std::string normalized;
  if (im.nfc && base::ToNFC(section, normalized)) section = normalized;

  const auto* subject = reinterpret_cast<PCRE2_SPTR>(section.data());
  size_t emitted = 0;  // end of the last piece given to BPE
  size_t from = 0;     // where the next search starts
  while (from < section.size()) {
    // The JIT's own entry skips pcre2_match's checks of the options, which
    // hold for every call; PCRE2_MATCH_INVALID_UTF keeps bad UTF-8 safe.
    int rc = im.jit ? pcre2_jit_match(im.split.get(), subject, section.size(), from, 0,
                                      s.match.get(), nullptr)
                    : pcre2_match(im.split.get(), subject, section.size(), from, 0, s.match.get(),
                                  nullptr);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      // The JIT's stack is small; the interpreter keeps its backtracking on the heap.
      rc = pcre2_match(im.split.get(), subject, section.size(), from, PCRE2_NO_JIT, s.match.get(),
                       nullptr);
    }
    // No further match, or a match limit hit: the rest is one piece.
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.match.get());
    size_t start = ov[0], end = ov[1];
    if (end == start) {
      // An empty match ends no piece; search again one character on.
      size_t len = 0;
      base::DecodeUtf8(section, start, len);
      from = start + len;
      continue;
    }
    if (start > emitted) encodePiece(section.substr(emitted, start - emitted), s, out);
    encodePiece(section.substr(start, end - start), s, out);
    emitted = from = end;
  }
  if (emitted < section.size()) encodePiece(section.substr(emitted), s, out);
}

void Tokenizer::encodePiece(std::string_view piece, Scratch& s, std::vector<uint32_t>& out) const {
  if (piece.size() > kMaxMergedPiece) {
    // Merged in parts of at most kMaxMergedPiece bytes, cut between
    // characters: the merges of a part need memory and time in proportion
    // to it, and no word of real text is that long (a run of one letter, a
    // blob of data is). A merge that would have joined two parts is not
    // made: a token or so more per part than the model's tokenizer counts.
    while (!piece.empty()) {
      size_t cut = std::min(piece.size(), kMaxMergedPiece);
      while (cut < piece.size() && cut > 1 &&
             (static_cast<unsigned char>(piece[cut]) & 0xC0) == 0x80) {
        --cut;
      }
      mergePiece(piece.substr(0, cut), s, out);
      s.settle(out, 64);
      piece.remove_prefix(cut);
    }
    return;
  }
  encodeShortPiece(piece, s, out);
  s.settle(out);
}

void Tokenizer::encodeShortPiece(std::string_view piece, Scratch& s,
                                 std::vector<uint32_t>& out) const {
  const Impl& im = *impl_;
  if (piece.size() == 1) {
    out.push_back(im.byteIDs[static_cast<unsigned char>(piece[0])]);
    return;
  }
  if (im.ignoreMerges) {
    if (int64_t id = im.vocabID(piece); id >= 0) {
      out.push_back(static_cast<uint32_t>(id));
      return;
    }
  }
  if (piece.size() <= kMaxCachedPiece) {
    if (auto it = s.cache.find(piece); it != s.cache.end()) {
      auto first = s.ids.begin() + it->second.first;
      out.insert(out.end(), first, first + it->second.count);
      return;
    }
    size_t before = out.size();
    mergePiece(piece, s, out);
    Scratch::Span span{static_cast<uint32_t>(s.ids.size()),
                       static_cast<uint32_t>(out.size() - before)};
    s.ids.insert(s.ids.end(), out.begin() + static_cast<ptrdiff_t>(before), out.end());
    s.cache.emplace(piece, span);
    return;
  }
  mergePiece(piece, s, out);
}

void Tokenizer::mergePiece(std::string_view piece, Scratch& s, std::vector<uint32_t>& out) const {
  const Impl& im = *impl_;
  if (piece.size() > kLongPiece && im.partsRankFirst) {
    mergeLongPiece(piece, s, out);
    return;
  }

  // BPE over a linked list of nodes, one per byte at the start, with a heap of
  // candidate merges: the lowest-ranked pair is merged, then the pairs it
  // forms with its neighbours are offered. A candidate is stale when the pair
  // now at its place has another rank (a rank names one pair); stale ones are
  // skipped when they come up. O(n log n) in the piece's length.
  auto& heap = s.heap;
  heap.clear();
  s.startNodes(piece, im);
  const auto n = static_cast<int32_t>(piece.size());
  auto rule = [&](int32_t left) { return s.ruleAt(im, left); };
  std::greater<uint64_t> later;
  auto offer = [&](int32_t left) {
    if (left < 0) return;
    if (const Impl::MergeRule* m = rule(left)) {
      heap.push_back(candidateKey(m->rank, left));
      std::push_heap(heap.begin(), heap.end(), later);
    }
  };
  for (int32_t i = 0; i + 1 < n; ++i) {
    if (const Impl::MergeRule* m = rule(i)) heap.push_back(candidateKey(m->rank, i));
  }
  std::make_heap(heap.begin(), heap.end(), later);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    uint64_t key = heap.back();
    heap.pop_back();
    auto left = static_cast<int32_t>(key & 0xFFFFFFFFu);
    if (s.nodes[left].id == kDead) continue;
    const Impl::MergeRule* m = rule(left);
    if (m == nullptr || m->rank != key >> 32) continue;
    s.mergeAt(left, m->id);
    offer(s.nodes[left].prev);
    offer(left);
  }
  s.emit(out);
}

// The same merges for a long piece, a rank at a time: every place of the
// lowest rank present is merged, left to right, before the next rank. In a
// merge table learnt by BPE every pair that contains a merged token ranks
// after the merge that made it (the load checks it: partsRankFirst; Qwen3's
// table holds it), so this is the order of mergePiece; it sorts
// small vectors of places instead of keeping a heap as large as the piece
// (a run of one letter, a DNA sequence, a long word).
void Tokenizer::mergeLongPiece(std::string_view piece, Scratch& s,
                               std::vector<uint32_t>& out) const {
  const Impl& im = *impl_;
  s.places.clear();
  s.ranks.clear();
  s.startNodes(piece, im);
  const auto n = static_cast<int32_t>(piece.size());
  auto rule = [&](int32_t left) { return s.ruleAt(im, left); };
  std::greater<uint32_t> later;
  auto offer = [&](int32_t left) {
    if (left < 0) return;
    if (const Impl::MergeRule* m = rule(left)) {
      auto& places = s.places[m->rank];
      if (places.empty()) {
        s.ranks.push_back(m->rank);
        std::push_heap(s.ranks.begin(), s.ranks.end(), later);
      }
      places.push_back(left);
    }
  };
  for (int32_t i = 0; i + 1 < n; ++i) offer(i);
  std::vector<int32_t> todo;
  while (!s.ranks.empty()) {
    std::pop_heap(s.ranks.begin(), s.ranks.end(), later);
    uint32_t rank = s.ranks.back();
    s.ranks.pop_back();
    todo.clear();
    todo.swap(s.places[rank]);
    if (!std::is_sorted(todo.begin(), todo.end())) std::sort(todo.begin(), todo.end());
    for (int32_t left : todo) {
      if (s.nodes[left].id == kDead) continue;
      const Impl::MergeRule* m = rule(left);
      if (m == nullptr || m->rank != rank) continue;
      s.mergeAt(left, m->id);
      offer(s.nodes[left].prev);
      offer(left);
    }
  }
  s.emit(out);
}

}  // namespace tavrin::tokenizer
