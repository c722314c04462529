#pragma once

// Runs Body.template operator()<Rounds, Cbc>() with the round count and the chaining mode as constants,
// so that the hardware loops can keep blocks and round keys in registers. The key schedule makes 10, 12
// or 14 rounds. Internal to the kit.
template <typename Body> inline void WithFixedRounds(int Rounds, bool Cbc, Body &&body)
{
    auto withMode = [&]<int R>() {
        if (Cbc)
            body.template operator()<R, true>();
        else
            body.template operator()<R, false>();
    };
    if (Rounds == 10)
        withMode.template operator()<10>();
    else if (Rounds == 12)
        withMode.template operator()<12>();
    else
        withMode.template operator()<14>();
}
