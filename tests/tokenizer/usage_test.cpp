#include "tokenizer/usage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/fiber.hpp"

namespace tavrin::tokenizer {
namespace {

TEST(ChatTemplatePrompt, FramesEveryTurnAndOpensTheAnswer) {
  std::vector<PromptTurn> turns = {{"user", "Hi"}, {"assistant", "Hello"}, {"user", "ping"}};
  EXPECT_EQ(ChatTemplatePrompt("test", turns, true),
            "<|im_start|>system\ntest<|im_end|>\n"
            "<|im_start|>user\nHi<|im_end|>\n"
            "<|im_start|>assistant\nHello<|im_end|>\n"
            "<|im_start|>user\nping<|im_end|>\n"
            "<|im_start|>assistant\n");
  // No system turn without a system prompt; thinking off opens with the empty block.
  EXPECT_EQ(ChatTemplatePrompt("", {{"user", "x"}}, false),
            "<|im_start|>user\nx<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
}

TEST(ModelCompletion, PutsReasoningInItsThinkingBlock) {
  EXPECT_EQ(ModelCompletion("", "Hi"), "Hi");
  EXPECT_EQ(ModelCompletion("hmm", "Hi"), "<think>\nhmm\n</think>\n\nHi");
  EXPECT_EQ(ModelCompletion("", ""), "");
}

TEST(UsageCounter, CountsWithTheTokenizerOrNothing) {
  UsageCounter counter(TAVRIN_TOKENIZER_JSON);
  // The reference tokenizer gives <|im_start|> user \n Hi <|im_end|> \n and
  // <|im_start|> assistant \n; "Hello there" is Hello + " there".
  api::Usage u =
      counter.Count("<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n", "Hello there");
  EXPECT_EQ(u.PromptTokens, 9);
  EXPECT_EQ(u.CompletionTokens, 2);
  EXPECT_EQ(u.TotalTokens, 11);
  EXPECT_EQ(u.ReasoningTokens, 0);
  // The thinking block's tokens are the reasoning's share of the completion:
  // "<think>\nhmm\n</think>\n\n" is 7 tokens of this tokenizer.
  std::string thinking = ModelCompletion("hmm", "");
  u = counter.Count("p", ModelCompletion("hmm", "Hello there"), thinking);
  EXPECT_EQ(u.ReasoningTokens, 7);
  EXPECT_LT(u.ReasoningTokens, u.CompletionTokens);

  UsageCounter missing("/nonexistent/tokenizer.json");
  u = missing.Count("some prompt", "an answer");
  EXPECT_EQ(u.PromptTokens, 0);
  EXPECT_EQ(u.TotalTokens, 0);
  UsageCounter none(std::shared_ptr<const Tokenizer>{});
  EXPECT_EQ(none.Count("a", "b").TotalTokens, 0);
}

// Two first counts on one loop: the first reads the tokenizer (a long JSON
// parse, which would give turns) inside a once that the second waits in;
// the loading one must not give its turn there, or the loop would block
// for ever on the second's wait. Then a long count that does give turns
// lets a short one of the same loop go meanwhile.
TEST(UsageCounter, CountsOnOneLoopNeverWaitForEachOther) {
  UsageCounter counter(TAVRIN_TOKENIZER_JSON);
  std::atomic<int> done = 0;
  std::atomic<int64_t> shortTokens = 0, longTokens = 0;
  {
    runtime::FiberLoops loops(1, 256 * 1024);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(loops.Spawn([&] {
        counter.Count("hi", "there");
        ++done;
      }));
    }
    for (int i = 0; i < 200 && done < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(done, 2) << "the two first counts are stuck";
    const std::string letters(4 << 20, 'a');
    ASSERT_TRUE(loops.Spawn([&] {
      longTokens = counter.Count(letters, "").PromptTokens;
      ++done;
    }));
    ASSERT_TRUE(loops.Spawn([&] {
      shortTokens = counter.Count("Hi", "").PromptTokens;
      ++done;
    }));
    for (int i = 0; i < 600 && done < 4; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(done, 4);
  EXPECT_EQ(shortTokens, 1);
  EXPECT_GT(longTokens, 0);
}

}  // namespace
}  // namespace tavrin::tokenizer
