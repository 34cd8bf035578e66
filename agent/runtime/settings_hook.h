/*
 * settings_hook: how a SetParameterValues tells the STUN client that its
 * settings in stun.conf (or the ACS URL its server defaults to) changed.
 * The client's unit sits beside the RPC layer, so start-up installs the
 * client's function here; until then the change cannot be taken up (-1)
 * and waits for a restart.
 */
#ifndef ORVANE_SETTINGS_HOOK_H
#define ORVANE_SETTINGS_HOOK_H

/* 0 when the running client will read its settings again at once. */
using stun_settings_fn = int (*)();

void set_stun_settings_hook(stun_settings_fn fn);
/* The installed function's answer, or -1 without one. */
int take_up_stun_settings();

#endif
