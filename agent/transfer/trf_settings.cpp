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
    const char *e = getenv(env);
    return e && *e ? e : setting;
}

static long positive(const char *text, long fallback, bool zero_ok = false)
{
    if (!text || !*text)
        return fallback;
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
