#include "libjov/cancel.hpp"

#include <algorithm>

namespace jov::detail {

namespace {

// In microseconds: a quarter of 2 ms in whole milliseconds would be none.
constexpr auto kQuarterInterval = std::chrono::microseconds(kPollInterval) / 4;
static_assert(kQuarterInterval.count() > 0);

}  // namespace

void ask_cancel_hook() {
    CancelState& state = cancel_state;
    const auto now = std::chrono::steady_clock::now();
    const auto since_last_read = now - state.last_read;
    state.last_read = now;
    if (since_last_read > kPollInterval) {
        // Steps are long: read at most one interval's worth of them apart.
        const double fraction = std::chrono::duration<double>(kPollInterval) / since_last_read;
        state.stride = std::max(1, int(state.stride * fraction));
    } else if (since_last_read < kQuarterInterval) {
        state.stride = std::min(kPollStride, 2 * state.stride);
    }
    state.countdown = state.stride;
    if (now < state.next_ask)
        return;
    state.next_ask = now + kPollInterval;
    if (state.hook())
        throw Cancelled();
}

void countdown_ended() {
    if (cancel_state.hook == nullptr)
        cancel_state.countdown = kPollStride;
    else
        ask_cancel_hook();
}

}  // namespace jov::detail
