#include "tokenizer/usage.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavrin::tokenizer
