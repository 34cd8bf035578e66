// Must not compile: a device function defined with another signature than
// the agent calls it through (the libdev_signature_check test).
#include "libdev.h"

extern "C" int dev_oui(int, char *value, void *)
{
    return value ? 0 : -1;
}
