// The audio exchange stage of the block pipeline: while audioExchange is set, each block is
// sent to the control application as a processed-audio frame, and buffered replacement audio
// takes the place of the output once a whole block of it is there.
#pragma once

#include <BlockState.h>

class MinimalAPO;

// audio thread. Allocates nothing and never waits for the link thread: a busy write pipe costs
// the block its frame, a busy replacement store skips the replacement. The open of a closed
// write pipe and the write itself are the only blocking calls, as the stage always had them.
void exchangeAudio(MinimalAPO& engine, BlockState& block);
