/*
 * base64: RFC 4648 Base64 (standard alphabet, "=" fill) for HTTP Basic
 * authorization, file uploads and XMPP's SASL exchange. No state; safe on any thread.
 */
#ifndef ORVANE_BASE64_H
#define ORVANE_BASE64_H

#include <cstddef>

/* Room Base64Enc needs for len input bytes, terminating zero included. */
#define BASE64_ENC_SIZE(len) ((((len) + 2) / 3) * 4 + 1)

/* Writes the encoding of len bytes and a terminating zero into out, which
 * must hold BASE64_ENC_SIZE(len) bytes; returns the characters written. */
int Base64Enc(char *out, const void *data, size_t len);

/* A newly allocated (malloc) encoding of the zero-terminated text, which the
 * caller frees; nullptr when memory runs out. */
char *base64en(const char *text);

/* Decodes len characters of Base64 (length a multiple of four, "=" fill,
 * no white space) into out, which holds size bytes; the bytes written, or
 * -1 when the text is no Base64 or does not fit. */
int Base64Dec(unsigned char *out, size_t size, const char *text, size_t len);

#endif
