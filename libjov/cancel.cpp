#include "libjov/cancel.hpp"

namespace jov::detail {

void ask_cancel_hook() {
    CancelState& state = cancel_state;
    const auto now = std::chrono::steady_clock::now();
    if (now < state.next_ask)
        return;
    state.next_ask = now + kPollInterval;
    if (state.hook())
        throw Cancelled();
}

}  // namespace jov::detail
