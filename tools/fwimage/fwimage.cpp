/*
 * orvane-fwimage: makes the device's signing key and signs firmware images
 * (the format of platform/libdev/dev_image.h), for the tests, the demo and
 * an integrator's build.
 *
 *   orvane-fwimage genkey PRIVATE.pem PUBLIC.pem
 *       a new ECDSA P-256 key pair; the private key is written 0600, the
 *       public one is what the device installs (ORVANE_FIRMWARE_KEY)
 *   orvane-fwimage make VERSION PAYLOAD OUT
 *       an unsigned image of PAYLOAD's bytes, VERSION as its first line
 *   orvane-fwimage sign PRIVATE.pem IN OUT
 *       IN (an unsigned, intact image) with its signature block appended
 *
 * Exit status 0, 1 on any failure (said on standard error), 2 for a wrong
 * command line.
 */
#include "dev_image.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/version.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{

// Makes P-256 key pairs, wraps a payload as an unsigned image, and appends a signature to such an
// image. main picks one command by its name and argument count, and the command's result becomes
// the exit status. Each command works on whole files in memory: read_all loads the input, and
// write_all puts the result in place only once it is complete. Key making and signing each set up
// their own random generator for the length of the call, while the image layout itself is left to
// the dev_ functions.
int fail(const char *what, const char *detail = "")
{
    fprintf(stderr, "orvane-fwimage: %s%s%s\n", what, *detail ? ": " : "", detail);
    return 1;
}

// Replaces what out held. An empty file succeeds with an empty string; if the file cannot be
// opened, out is left as it was.
bool read_all(const char *path, std::string *out)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    char buf[65536];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out->append(buf, n);
    // fread returns 0 both at end of file and on an error, so only ferror tells a full read from a
    // cut one.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// Writes to path.tmp and renames it over path, so a failed write leaves an existing file at path
// as it was. The mode is still subject to the umask.
bool write_all(const char *path, const std::string &data, mode_t mode)
{
    std::string tmp = std::string(path) + ".tmp";
    // A leftover from an interrupted run would make O_EXCL fail. Starting from a new file also
    // makes mode apply, since open ignores it for a file that exists.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // A short write goes on where it stopped: if 60 of 100 bytes are taken, the next call
        // offers the last 40.
        done += static_cast<size_t>(n);
    }
    bool ok = done == data.size() && fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even when ok is
    // already false.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// The generator keeps a pointer to the entropy context, so the two live together and the generator
// is freed first. Check ok before relying on its output.
struct rng {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    bool ok;
    rng()
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        static const unsigned char who[] = "orvane-fwimage";
        ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, who, sizeof(who)) == 0;
    }
    ~rng()
    {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

int genkey(const char *priv_path, const char *pub_path)
{
    rng r;
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    unsigned char priv[2048], pub[1024];
    // The && chain stops at the first failure; the key must exist before either PEM form can be
    // written from it.
    bool ok = r.ok && mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) == 0 &&
              mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(pk),
                                  mbedtls_ctr_drbg_random, &r.drbg) == 0 &&
              mbedtls_pk_write_key_pem(&pk, priv, sizeof(priv)) == 0 &&
              mbedtls_pk_write_pubkey_pem(&pk, pub, sizeof(pub)) == 0;
    mbedtls_pk_free(&pk);
    if (!ok)
        return fail("cannot make a key");
    // The PEM writers end their text with a zero byte, which lets the buffers be passed as C
    // strings.
    bool written = write_all(priv_path, reinterpret_cast<char *>(priv), 0600) &&
                   write_all(pub_path, reinterpret_cast<char *>(pub), 0644);
    memset(priv, 0, sizeof(priv));
    return written ? 0 : fail("cannot write the keys", strerror(errno));
}

int make(const char *version, const char *payload_path, const char *out)
{
    std::string payload;
    if (!read_all(payload_path, &payload))
        return fail("cannot read", payload_path);
    // Version "1.2" and payload "abc" give the contents "1.2\nabc".
    return write_all(out, dev_make_firmware_image(std::string(version) + "\n" + payload), 0644)
               ? 0
               : fail("cannot write", out);
}

int sign(const char *key_path, const char *in, const char *out)
{
    std::string image;
    if (!read_all(in, &image))
        return fail("cannot read", in);
    dev_fw_parts parts;
    if (!dev_firmware_image_parts(image.data(), static_cast<long>(image.size()), &parts))
        return fail("not an intact firmware image", in);
    // A second signature is refused, so the input must be an unsigned image.
    if (parts.signature)
        return fail("the image is signed already", in);
    rng r;
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    int parsed = mbedtls_pk_parse_keyfile(&pk, key_path, nullptr, mbedtls_ctr_drbg_random, &r.drbg);
#else
    int parsed = mbedtls_pk_parse_keyfile(&pk, key_path, nullptr);
#endif
    // The type test must come before mbedtls_pk_ec, which is only meaningful for an EC key; the
    // curve is then checked because other curves have the same key type.
    if (parsed != 0 || !mbedtls_pk_can_do(&pk, MBEDTLS_PK_ECKEY) ||
        mbedtls_pk_ec(pk)->grp.id != MBEDTLS_ECP_DP_SECP256R1) {
        mbedtls_pk_free(&pk);
        return fail("not an ECDSA P-256 private key", key_path);
    }
    unsigned char hash[32], sig[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
    size_t sig_len = 0;
    auto *data = reinterpret_cast<const unsigned char *>(image.data());
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    // The hash covers the whole image as read, before the signature block is appended.
    bool ok = r.ok && mbedtls_sha256(data, image.size(), hash, 0) == 0 &&
              mbedtls_pk_sign(&pk, MBEDTLS_MD_SHA256, hash, sizeof(hash), sig, sizeof(sig),
                              &sig_len, mbedtls_ctr_drbg_random, &r.drbg) == 0;
#else
    bool ok = r.ok && mbedtls_sha256_ret(data, image.size(), hash, 0) == 0 &&
              mbedtls_pk_sign(&pk, MBEDTLS_MD_SHA256, hash, sizeof(hash), sig, &sig_len,
                              mbedtls_ctr_drbg_random, &r.drbg) == 0;
#endif
    mbedtls_pk_free(&pk);
    // An ECDSA signature in DER form varies in length, so sig_len, not the buffer size, is checked
    // against the format's limit and passed on.
    if (!ok || sig_len == 0 || sig_len > DEV_FW_SIG_MAX)
        return fail("signing failed");
    return write_all(out, dev_append_signature(image, sig, sig_len), 0644)
               ? 0
               : fail("cannot write", out);
}

} // namespace

int main(int argc, char **argv)
{
    std::string cmd = argc > 1 ? argv[1] : "";
    // argc counts the program name and the command too, so two paths make 4. A wrong count falls
    // through to the usage text, as an unknown command does.
    if (cmd == "genkey" && argc == 4)
        return genkey(argv[2], argv[3]);
    if (cmd == "make" && argc == 5)
        return make(argv[2], argv[3], argv[4]);
    if (cmd == "sign" && argc == 5)
        return sign(argv[2], argv[3], argv[4]);
    fprintf(stderr, "usage: orvane-fwimage genkey PRIVATE.pem PUBLIC.pem\n"
                    "       orvane-fwimage make VERSION PAYLOAD OUT\n"
                    "       orvane-fwimage sign PRIVATE.pem IN OUT\n");
    return 2;
}
