/*
 * trf_settings: transfer settings with their defaults and overrides.
 */
#include "transfer/trf_settings.h"

#include "model/TRF_param.h"

#include <cerrno>
#include <cstdlib>
#include <strings.h>

/* The environment's value when set, else the device list's text. */
static const char *pick(const char *env, const char *setting)
{
    // An empty variable counts as unset, so it cannot blank out the device setting. The result may
    // still be null or empty, which positive turns into the fallback.
    const char *e = getenv(env);
    return e && *e ? e : setting;
}

// Accepts only text that is a decimal number to its last character: "90" gives 90, while "90s",
// "-5" or a number too large for long gives the fallback. Zero passes only with zero_ok.
static long positive(const char *text, long fallback, bool zero_ok = false)
{
    if (!text || !*text)
        return fallback;
    // strtol signals overflow through errno but does not clear it on success, so an old error
    // would reject a good number.
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (errno || *end || v < 0 || (v == 0 && !zero_ok))
        return fallback;
    return v;
}

trf_settings trf_current_settings()
{
    trf_settings s;
    s.deadline_s =
        positive(pick("ORVANE_TRANSFER_DEADLINE", transfer_deadline_setting), TRF_DEFAULT_DEADLINE);
    s.min_rate = positive(pick("ORVANE_TRANSFER_MIN_RATE", transfer_min_rate_setting),
                          TRF_DEFAULT_MIN_RATE, true);
    s.rate_window_s = positive(getenv("ORVANE_TRANSFER_RATE_WINDOW"), TRF_DEFAULT_RATE_WINDOW);
    s.upload_limit =
        positive(pick("ORVANE_UPLOAD_LIMIT", upload_limit_setting), TRF_DEFAULT_UPLOAD_LIMIT);
    const char *method = pick("ORVANE_UPLOAD_METHOD", upload_method_setting);
    s.upload_post = method && !strcasecmp(method, "POST");
    return s;
}

trf_clock trf_clock_start()
{
    trf_settings set = trf_current_settings();
    time_t now = time(nullptr);
    return {now + set.deadline_s, set.min_rate, set.rate_window_s, now, 0};
}

int trf_clock_wait(const trf_clock *c, int cap)
{
    time_t left = c->deadline - time(nullptr);
    if (left <= 0)
        return 0;
    return left < cap ? static_cast<int>(left) : cap;
}

bool trf_clock_count(trf_clock *c, size_t n)
{
    c->window_bytes += n;
    time_t now = time(nullptr);
    // Until the window has run its full length nothing is judged. At 100 bytes per second over 60
    // s, it must then hold 6000 bytes.
    if (c->min_rate <= 0 || now - c->window_start < c->window)
        return true;
    bool ok = c->window_bytes >= static_cast<size_t>(c->min_rate) * static_cast<size_t>(c->window);
    c->window_start = now;
    c->window_bytes = 0;
    return ok;
}
