// One call's work in blocks, shared between the calling thread and helper
// threads started for the call.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace jov {

// A part of a call's work: blocks 0 .. blocks-1, each done once by
// whichever thread takes it (work(block, thread): thread 0 is the caller's,
// helpers are 1 .. helpers, so that each thread may keep scratch of its
// own), and then `then()` (if given) on the calling thread, once all of
// them are done and before the next part begins.
struct SharedPart {
    std::size_t blocks = 0;
    std::function<void(std::size_t, std::size_t)> work;
    std::function<void()> then;
};

// Runs the parts in order on the calling thread and on up to `helpers`
// threads started for the call, each thread taking the next block that
// none has taken. A helper's polls (poll_cancel) stop it once the caller's
// thread is cancelled or any thread has failed; the caller's thread polls
// its own hook while it waits for the helpers. Once every helper is done
// with the call, the caller's failure, or else the first helper's, leaves
// this function. A helper that cannot be started leaves its blocks to the
// others.
void share_blocks(std::size_t helpers, const std::vector<SharedPart>& parts);

}  // namespace jov
