// What a request body costs the server's body budget (-max-body-memory), and
// the budget's default when the flag is not given.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrin::gateway {

// The memory a chat or Responses body holds while it is served, counted by
// the piece as it arrives: its bytes, the records and texts made from it,
// the Space's input list and the usage count's prompt. Each term is the
// peak growth of resident memory that bench/isolation_bench measures per
// byte of each body shape, rounded up: 3 bytes per byte of text (the text
// itself, the prompt and the Space's input list, one after the other: the
// body is freed once read); 500 for each object, the cost of a Responses
// input item kept as generic values on its way (a chat message's record
// and its turn in the input list cost about 100);
// 24 for each separator, a list element kept as a generic value (a tool's
// schema). Since messages are kept compact and the prompt is not built, a
// text costs 2 bytes per byte and a tiny message about 107 bytes in all, so
// these err on the safe side for chat and Messages API bodies; a Responses
// body of many tiny input items holds up to about 580 bytes per 30-byte item
// (its items as generic values), which the 638 it is counted covers.
uint64_t RequestBodyCost(std::string_view piece);

// Half the memory of the machine, or of the control group tavrin runs in
// when that is less: the most the request bodies of all connections may
// hold at once (as RequestBodyCost counts them) when -max-body-memory is
// not given, so that the budget can never exceed the machine.
uint64_t DefaultBodyMemory();

// The same, from the machine's memory and the control group's limit (0: no
// limit), for tests.
uint64_t DefaultBodyMemoryFor(uint64_t physical, uint64_t groupLimit);

}  // namespace tavrin::gateway
