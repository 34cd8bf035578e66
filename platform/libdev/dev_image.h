/*
 * The host firmware image format, shared by the device library's check and
 * the programs that build images (tests, benchmarks, orvane-fwimage):
 *
 *   bytes 0-3   "QDFW"
 *   bytes 4-7   payload length n, big-endian
 *   bytes 8-11  CRC-32 (IEEE 802.3, as zlib computes it) of the payload, big-endian
 *   bytes 12-   payload; its first line (up to a line feed) is the version
 *
 * A signed image goes on after the payload with its signature block:
 *
 *   "QDSG", the signature's length (2 bytes, big-endian), the signature:
 *   ECDSA over P-256 with SHA-256 of every byte before "QDSG", in the DER
 *   form of RFC 5480 (SEQUENCE of r and s) that OpenSSL and mbed TLS write.
 *
 * An image whose length or checksum does not match is refused, as a real
 * device refuses a truncated or corrupted image; whether its signature is
 * good is the device library's check (dev_fw_check.h).
 */
#ifndef ORVANE_DEV_IMAGE_H
#define ORVANE_DEV_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#define DEV_FW_HEADER_LEN 12
#define DEV_FW_SIG_MAGIC "QDSG"
#define DEV_FW_SIG_HEAD_LEN 6
/* The longest DER ECDSA P-256 signature. */
#define DEV_FW_SIG_MAX 72

inline uint32_t dev_crc32(const unsigned char *p, size_t n)
{
    struct table {
        uint32_t t[256];
        table()
        {
            for (uint32_t i = 0; i < 256; i++) {
                uint32_t c = i;
                for (int k = 0; k < 8; k++)
                    c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
                t[i] = c;
            }
        }
    };
    static const table tab;
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; i++)
        c = tab.t[(c ^ p[i]) & 0xffu] ^ (c >> 8);
    return ~c;
}

inline void dev_put_be32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline uint32_t dev_get_be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

/* A whole image around the payload. */
inline std::string dev_make_firmware_image(const std::string &payload)
{
    unsigned char head[DEV_FW_HEADER_LEN];
    memcpy(head, "QDFW", 4);
    dev_put_be32(head + 4, static_cast<uint32_t>(payload.size()));
    dev_put_be32(head + 8, dev_crc32(reinterpret_cast<const unsigned char *>(payload.data()),
                                     payload.size()));
    return std::string(reinterpret_cast<char *>(head), sizeof(head)) + payload;
}

/* Where a whole, intact firmware image's parts lie: the bytes the
 * signature covers (header and payload) and the signature (none: an
 * unsigned image). False when the image is cut, too long or damaged. */
struct dev_fw_parts {
    size_t signed_len;
    const unsigned char *signature;
    size_t signature_len;
};

inline bool dev_firmware_image_parts(const char *image, long length, dev_fw_parts *parts)
{
    if (!image || length < DEV_FW_HEADER_LEN || memcmp(image, "QDFW", 4) != 0)
        return false;
    auto *u = reinterpret_cast<const unsigned char *>(image);
    unsigned long total = static_cast<unsigned long>(length);
    unsigned long len = dev_get_be32(u + 4);
    if (len > total - DEV_FW_HEADER_LEN)
        return false;
    unsigned long end = DEV_FW_HEADER_LEN + len;
    parts->signed_len = end;
    parts->signature = nullptr;
    parts->signature_len = 0;
    if (end != total) {
        if (total - end < DEV_FW_SIG_HEAD_LEN || memcmp(u + end, DEV_FW_SIG_MAGIC, 4) != 0)
            return false;
        unsigned long sig_len = static_cast<unsigned long>(u[end + 4]) << 8 | u[end + 5];
        if (sig_len == 0 || sig_len > DEV_FW_SIG_MAX ||
            total - end - DEV_FW_SIG_HEAD_LEN != sig_len)
            return false;
        parts->signature = u + end + DEV_FW_SIG_HEAD_LEN;
        parts->signature_len = sig_len;
    }
    return dev_crc32(u + DEV_FW_HEADER_LEN, len) == dev_get_be32(u + 8);
}

/* True when image is a whole, intact firmware image, signed or not. */
inline bool dev_firmware_image_ok(const char *image, long length)
{
    dev_fw_parts parts;
    return dev_firmware_image_parts(image, length, &parts);
}

/* image (an unsigned one) with its signature block appended. */
inline std::string dev_append_signature(const std::string &image, const unsigned char *sig,
                                        size_t sig_len)
{
    unsigned char head[DEV_FW_SIG_HEAD_LEN];
    memcpy(head, DEV_FW_SIG_MAGIC, 4);
    head[4] = static_cast<unsigned char>(sig_len >> 8);
    head[5] = static_cast<unsigned char>(sig_len);
    return image + std::string(reinterpret_cast<char *>(head), sizeof(head)) +
           std::string(reinterpret_cast<const char *>(sig), sig_len);
}

#endif
