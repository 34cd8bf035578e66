/*
 * base64: RFC 4648 encoder and decoder. Output size is always computed from the input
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

static int sextet(char c)
{
    const char *p = c ? strchr(alphabet, c) : nullptr;
    return p ? static_cast<int>(p - alphabet) : -1;
}

int Base64Dec(unsigned char *out, size_t size, const char *text, size_t len)
{
    if (len % 4)
        return -1;
    size_t n = 0;
    for (size_t i = 0; i < len; i += 4) {
        bool last = i + 4 == len;
        int v[4];
        int fill = 0;
        for (int k = 0; k < 4; k++) {
            char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                fill++;
                continue;
            }
            if (fill) /* nothing but fill after the first "=" */
                return -1;
            v[k] = sextet(c);
            if (v[k] < 0)
                return -1;
        }
        unsigned char b[3] = {static_cast<unsigned char>(v[0] << 2 | v[1] >> 4),
                              static_cast<unsigned char>((v[1] & 0x0f) << 4 | v[2] >> 2),
                              static_cast<unsigned char>((v[2] & 0x03) << 6 | v[3])};
        int count = 3 - fill;
        if (n + static_cast<size_t>(count) > size)
            return -1;
        memcpy(out + n, b, static_cast<size_t>(count));
        n += static_cast<size_t>(count);
    }
    return static_cast<int>(n);
}
