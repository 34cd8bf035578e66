/*
 * settings_hook: the STUN client's settings as the RPC layer reaches them.
 */
#include "runtime/settings_hook.h"

#include <atomic>

static std::atomic<stun_settings_fn> stun_hook{nullptr};

void set_stun_settings_hook(stun_settings_fn fn)
{
    stun_hook = fn;
}

int take_up_stun_settings()
{
    stun_settings_fn fn = stun_hook;
    return fn ? fn() : -1;
}
