/*
 * Host device library: the firmware image check (dev_fw_check.h) with mbed
 * TLS, and the two texts the agent reads of it: why the last image was
 * refused (dev_image_refusal) and how firmware is checked (dev_firmware_policy,
 * logged at start).
 */
#include "dev_fw_check.h"

#include "dev_image.h"
#include "libdev.h"

#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/version.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

/* Why the last image this thread checked was refused; "" when it passed. */
thread_local char last_refusal[128];

// The final 0 in both calls selects SHA-256 rather than SHA-224; only the function name differs
// between the library versions.
bool sha256(const unsigned char *data, size_t len, unsigned char out[32])
{
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return mbedtls_sha256(data, len, out, 0) == 0;
#else
    return mbedtls_sha256_ret(data, len, out, 0) == 0;
#endif
}

/* The installed key, when it is a P-256 public key; false otherwise. */
bool load_key(mbedtls_pk_context *pk)
{
    if (mbedtls_pk_parse_public_keyfile(pk, dev_fw_key_path()) != 0)
        return false;
    // The type test comes first because the group can only be read from an EC key. A key on
    // another curve, such as P-384, counts as no key at all.
    return mbedtls_pk_can_do(pk, MBEDTLS_PK_ECKEY) &&
           mbedtls_pk_ec(*pk)->grp.id == MBEDTLS_ECP_DP_SECP256R1;
}

// Damage is judged first, so turning the signature check off never lets a damaged image through.
// After that the verdict depends on three things: whether the image has a signature, whether a
// usable key loads, and whether unsigned images are allowed.
dev_fw_verdict verdict_of(const char *image, long length)
{
    dev_fw_parts parts;
    if (!dev_firmware_image_parts(image, length, &parts))
        return DEV_FW_DAMAGED;
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    bool have_key = load_key(&pk);
    dev_fw_verdict v;
    if (!parts.signature) {
        // The key cannot change whether an unsigned image passes, only the reason given when it is
        // refused.
        v = dev_fw_unsigned_allowed() ? DEV_FW_OK : have_key ? DEV_FW_UNSIGNED : DEV_FW_NO_KEY;
    } else if (!have_key) {
        v = dev_fw_unsigned_allowed() ? DEV_FW_OK : DEV_FW_NO_KEY;
    } else {
        unsigned char hash[32];
        // Only the first signed_len bytes are hashed. A hashing failure skips the verification and
        // also ends as DEV_FW_BAD_SIGNATURE.
        bool ok = sha256(reinterpret_cast<const unsigned char *>(image), parts.signed_len, hash) &&
                  mbedtls_pk_verify(&pk, MBEDTLS_MD_SHA256, hash, sizeof(hash), parts.signature,
                                    parts.signature_len) == 0;
        v = ok ? DEV_FW_OK : DEV_FW_BAD_SIGNATURE;
    }
    // Needed even when load_key failed; the only earlier return comes before the context is
    // initialised.
    mbedtls_pk_free(&pk);
    return v;
}

} // namespace

const char *dev_fw_key_path()
{
    const char *env = getenv("ORVANE_FIRMWARE_KEY");
    // A variable set to an empty string counts as unset.
    return env && *env ? env : DEV_FW_KEY_DEFAULT;
}

bool dev_fw_unsigned_allowed()
{
    const char *env = getenv("ORVANE_FIRMWARE_UNSIGNED");
    // Only the exact text "1" counts; "true" or "yes" leaves the check on.
    return env && strcmp(env, "1") == 0;
}

const char *dev_fw_verdict_text(dev_fw_verdict v)
{
    switch (v) {
    case DEV_FW_OK:
        return "";
    case DEV_FW_DAMAGED:
        return "image damaged (length or CRC-32)";
    case DEV_FW_UNSIGNED:
        return "image not signed";
    case DEV_FW_BAD_SIGNATURE:
        return "image signature not valid for the installed key";
    case DEV_FW_NO_KEY:
        return "no firmware signature key installed";
    }
    return "image refused";
}

dev_fw_verdict dev_check_firmware(const char *image, long length)
{
    dev_fw_verdict v = verdict_of(image, length);
    // DEV_FW_OK gives "", so a pass clears the reason left by an earlier refusal.
    snprintf(last_refusal, sizeof(last_refusal), "%s", dev_fw_verdict_text(v));
    return v;
}

extern "C" const char *dev_image_refusal(void)
{
    // The buffer belongs to the calling thread, so ask on the thread that ran the check, before
    // its next one.
    return last_refusal;
}

extern "C" const char *dev_firmware_policy(void)
{
    // The next call on the same thread overwrites the returned text.
    thread_local char text[300];
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    bool have_key = load_key(&pk);
    mbedtls_pk_free(&pk);
    if (dev_fw_unsigned_allowed())
        snprintf(text, sizeof(text),
                 "Firmware signature check is OFF (ORVANE_FIRMWARE_UNSIGNED=1): unsigned images "
                 "are installed%s",
                 have_key ? "; signed ones are checked" : "");
    else if (have_key)
        snprintf(text, sizeof(text), "Firmware images must be signed with the key of %s",
                 dev_fw_key_path());
    else
        snprintf(text, sizeof(text),
                 "No firmware signature key at %s: every firmware image is refused",
                 dev_fw_key_path());
    return text;
}
