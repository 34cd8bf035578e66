/*
 * The host firmware image format, shared by the device library's check and
 * the programs that build images (tests, benchmarks):
 *
 *   bytes 0-3   "QDFW"
 *   bytes 4-7   payload length, big-endian
 *   bytes 8-11  CRC-32 (IEEE 802.3, as zlib computes it) of the payload, big-endian
 *   bytes 12-   payload; its first line (up to a line feed) is the version
 *
 * An image whose length or checksum does not match is refused, as a real
 * device refuses a truncated or corrupted image.
 */
#ifndef ORVANE_DEV_IMAGE_H
#define ORVANE_DEV_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#define DEV_FW_HEADER_LEN 12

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

/* True when image is a whole, intact firmware image. */
inline bool dev_firmware_image_ok(const char *image, long length)
{
    if (!image || length < DEV_FW_HEADER_LEN || memcmp(image, "QDFW", 4) != 0)
        return false;
    auto *u = reinterpret_cast<const unsigned char *>(image);
    uint32_t len = dev_get_be32(u + 4);
    if (static_cast<unsigned long>(len) != static_cast<unsigned long>(length) - DEV_FW_HEADER_LEN)
        return false;
    return dev_crc32(u + DEV_FW_HEADER_LEN, len) == dev_get_be32(u + 8);
}

#endif
