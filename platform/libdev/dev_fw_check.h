/*
 * The device's firmware image check: an image is installed only when it is
 * whole (length and CRC-32, dev_image.h) and signed with the key the
 * integrator installed.
 *
 * The key is a PEM public key (ECDSA P-256, SubjectPublicKeyInfo as
 * `openssl ec -pubout` or `orvane-fwimage genkey` writes it) in the file
 * ORVANE_FIRMWARE_KEY names, /etc/Orvane/cert/firmware.pem by default, read
 * at each check (a key installed later counts at once). Without a key every
 * firmware image is refused, unless the integrator turns the signature
 * check off with ORVANE_FIRMWARE_UNSIGNED=1: then an unsigned image is
 * taken on its length and CRC-32 alone (a signed one is still checked when
 * a key is there).
 *
 * Every writer of a firmware image (the flash function, a dual-bank slot
 * writer) calls dev_check_firmware before it writes a byte.
 */
#ifndef ORVANE_DEV_FW_CHECK_H
#define ORVANE_DEV_FW_CHECK_H

#define DEV_FW_KEY_DEFAULT "/etc/Orvane/cert/firmware.pem"

enum dev_fw_verdict {
    DEV_FW_OK = 0,
    DEV_FW_DAMAGED,       /* cut, too long, wrong CRC-32 or malformed signature block */
    DEV_FW_UNSIGNED,      /* no signature while one is required */
    DEV_FW_BAD_SIGNATURE, /* a signature the installed key does not verify */
    DEV_FW_NO_KEY,        /* no usable key installed, and the check is not off */
};

/* The verdict on a firmware image of length bytes. */
dev_fw_verdict dev_check_firmware(const char *image, long length);

/* What the verdict says, for the log and the ACS ("" for DEV_FW_OK). */
const char *dev_fw_verdict_text(dev_fw_verdict v);

/* The key file the check reads (ORVANE_FIRMWARE_KEY or the default). */
const char *dev_fw_key_path();

/* Whether the integrator turned the signature check off. */
bool dev_fw_unsigned_allowed();

#endif
