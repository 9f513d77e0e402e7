// The audio exchange stage of the block pipeline: while audioExchange is set, each block is
// sent to the control application as a processed-audio frame, and buffered replacement audio
// takes the place of the output once a whole block of it is there.
#pragma once

#include <BlockState.h>

class MinimalAPO;

// audio thread. Allocates nothing and never waits: a write pipe the link thread holds or that
// has no room costs the block its frame (counted in exchangeFramesDropped), a busy replacement
// store skips the replacement, and a busy pipe is not waited for when it is opened.
void exchangeAudio(MinimalAPO& engine, BlockState& block);
