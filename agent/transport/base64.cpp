/*
 * base64: RFC 4648 encoder. Output size is always computed from the input
 * length, so the encoder never writes past BASE64_ENC_SIZE(len).
 */
#include "base64.h"

#include "runtime/logger.h"

#include <cstdlib>
#include <cstring>

// Turns bytes into Base64 text, with Base64Enc doing the encoding into a buffer its caller sized.
// base64en wraps it for zero-terminated text and allocates that buffer itself.
static const char LOG_UNIT[] = "base64";

static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Enc(char *out, const void *data, size_t len)
{
    const unsigned char *in = static_cast<const unsigned char *>(data);
    char *o = out;
    // Three bytes are split into four 6-bit indexes: "Man" becomes "TWFu".
    for (; len >= 3; in += 3, len -= 3) {
        *o++ = alphabet[in[0] >> 2];
        *o++ = alphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
        *o++ = alphabet[((in[1] & 0x0f) << 2) | (in[2] >> 6)];
        *o++ = alphabet[in[2] & 0x3f];
    }
    // One or two bytes left over are padded to a full group: "M" gives "TQ==", "Ma" gives "TWE=".
    if (len) {
        *o++ = alphabet[in[0] >> 2];
        if (len == 1) {
            *o++ = alphabet[(in[0] & 0x03) << 4];
            *o++ = '=';
        } else {
            *o++ = alphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
            *o++ = alphabet[(in[1] & 0x0f) << 2];
        }
        *o++ = '=';
    }
    *o = '\0';
    return static_cast<int>(o - out);
}

char *base64en(const char *text)
{
    // The length stops at the first zero byte, so binary data has to go to Base64Enc with its own
    // length.
    size_t len = strlen(text);
    char *out = static_cast<char *>(malloc(BASE64_ENC_SIZE(len)));
    if (!out) {
        LOG(MOD_TRF, 1, "Unable allocate memory for base64!\n");
        return nullptr;
    }
    Base64Enc(out, text, len);
    return out;
}
