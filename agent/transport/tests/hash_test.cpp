// MD5, SHA-1, HMAC-SHA1 and Base64 against their published test vectors and
// against OpenSSL (used here only as an oracle) on random inputs.
#include "transport/auth.h"
#include "transport/base64.h"
#include "transport/md5.h"
#include "transport/sha1.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

// Writes two lower-case digits a byte, high half first, the form in which the expected digests
// below are written.
std::string hex(const unsigned char *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Reverse of hex, used for a key that has unprintable bytes. A single digit left at the end of an
// odd-length string is ignored.
std::string unhex(const std::string &h)
{
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

// Whole message in one update. MD5Final takes the digest first and the context second, while
// SHA1Final in the next helper takes them the other way round.
std::string md5(const std::string &s)
{
    MD5Context c;
    unsigned char d[MD5_DIGEST_LEN];
    MD5Init(&c);
    MD5Update(&c, s.data(), s.size());
    MD5Final(d, &c);
    return hex(d, sizeof(d));
}

std::string sha1(const std::string &s)
{
    SHA1Context c;
    unsigned char d[SHA1_DIGEST_LEN];
    SHA1Init(&c);
    SHA1Update(&c, s.data(), s.size());
    // SHA1Final returns the digest length, so 20 means success here.
    EXPECT_EQ(SHA1Final(&c, d), 20);
    return hex(d, sizeof(d));
}

std::string hmac(const std::string &key, const std::string &msg)
{
    unsigned char d[SHA1_DIGEST_LEN];
    // hmac_sha1 wants the message before the key, the reverse of this helper's own parameters.
    EXPECT_EQ(hmac_sha1(msg.data(), msg.size(), key.data(), key.size(), d), 20);
    return hex(d, sizeof(d));
}

std::string b64(const std::string &s)
{
    // The size has to include the terminator, since strlen runs over the result; for empty input
    // the buffer still needs that one byte.
    std::vector<char> out(BASE64_ENC_SIZE(s.size()));
    int n = Base64Enc(out.data(), s.data(), s.size());
    // The returned length leaves out the terminator.
    EXPECT_EQ(static_cast<size_t>(n), strlen(out.data()));
    return out.data();
}

std::string oracle_digest(const EVP_MD *md, const std::string &s)
{
    // Large enough for whatever digest md selects; n receives the length really used, so hex
    // doesn't print stale bytes.
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, md, nullptr);
    return hex(d, n);
}

TEST(Md5, Rfc1321TestSuite)
{
    // The longer rows reach the padding edges of the 64-byte block: 62 characters leave no room
    // for the marker and the 8-byte length, so a second block is needed, and 80 characters span
    // two blocks by themselves.
    struct {
        const char *in, *out;
    } const cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(md5(c.in), c.out) << c.in;
}

TEST(Sha1, Fips180Examples)
{
    EXPECT_EQ(sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // These 56 characters plus 9 bytes of marker and length make 65, so the padding spills into a
    // second block.
    EXPECT_EQ(sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(sha1(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(sha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Sha1, FinalClearsTheContext)
{
    SHA1Context c;
    unsigned char d[SHA1_DIGEST_LEN];
    SHA1Init(&c);
    SHA1Update(&c, "secret", 6);
    SHA1Final(&c, d);
    // The context is compared byte by byte with a zeroed one, so neither the chaining state nor
    // the buffered text of the message may remain after SHA1Final.
    SHA1Context zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(&c, &zero, sizeof(c)), 0);
}

TEST(HmacSha1, Rfc2202TestCases)
{
    // Strings rather than character pointers, because lengths must be explicit for keys of
    // arbitrary bytes. The 80-byte keys exceed SHA-1's 64-byte block, so HMAC hashes them before
    // use.
    struct {
        std::string key, msg, out;
    } const cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation",
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hmac(c.key, c.msg), c.out) << c.msg;
}

TEST(Base64, Rfc4648Vectors)
{
    // Lengths 1 to 6 go through every remainder of 3 twice: one byte left over gives two fill
    // characters, two give one, none gives none.
    struct {
        const char *in, *out;
    } const cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(b64(c.in), c.out) << c.in;
}

TEST(Base64, AllocatingFormMatchesTheBufferForm)
{
    // The caller owns the returned string and releases it with free. Its 19 bytes are six groups
    // of three and one byte over, hence 28 characters ending in "==".
    char *s = base64en("Aladdin:open sesame");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    free(s);
}

// Every length from 0 to a few kilobytes, random bytes, compared with OpenSSL;
// MD5 and SHA-1 are also fed in uneven pieces to exercise block carry-over.
TEST(Primitives, AgreeWithOpenSslOnRandomInputsOfEveryLength)
{
    // The fixed seed repeats the same inputs in every run, so a failing length can be reproduced.
    std::mt19937 rng(20260116);
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t len = 0; len <= 3000; len++) {
        std::string s(len, '\0');
        for (auto &ch : s)
            ch = static_cast<char>(byte(rng));
        ASSERT_EQ(md5(s), oracle_digest(EVP_md5(), s)) << len;
        ASSERT_EQ(sha1(s), oracle_digest(EVP_sha1(), s)) << len;

        MD5Context mc;
        SHA1Context sc;
        MD5Init(&mc);
        SHA1Init(&sc);
        // The steps run 1, 4, 13, 40, 50, 9 and so on, always between 1 and 71, so the loop always
        // advances. The first four pieces end at byte 58 and the fifth crosses the 64-byte block
        // boundary while data is still buffered.
        for (size_t off = 0, step = 1; off < len; off += step, step = step * 3 % 71 + 1) {
            // The last piece is cut to what remains of the input.
            size_t n = std::min(step, len - off);
            MD5Update(&mc, s.data() + off, n);
            SHA1Update(&sc, s.data() + off, n);
        }
        unsigned char md[16], sd[20];
        MD5Final(md, &mc);
        SHA1Final(&sc, sd);
        ASSERT_EQ(hex(md, 16), oracle_digest(EVP_md5(), s)) << len;
        ASSERT_EQ(hex(sd, 20), oracle_digest(EVP_sha1(), s)) << len;

        // Key lengths run from 0 to 149, so keys shorter than, equal to and longer than the
        // 64-byte block all occur. The remainder never exceeds len, so the key has exactly that
        // length.
        std::string key = s.substr(0, len % 150);
        unsigned char hd[EVP_MAX_MD_SIZE];
        unsigned int hn = 0;
        HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char *>(s.data()), s.size(), hd, &hn);
        ASSERT_EQ(hmac(key, s), hex(hd, hn)) << len;

        // EVP_EncodeBlock writes one line without breaks and adds a terminator that its return
        // value does not count, so the string below is built from `on` characters.
        std::vector<unsigned char> ob(BASE64_ENC_SIZE(len) + 4);
        int on = EVP_EncodeBlock(ob.data(), reinterpret_cast<const unsigned char *>(s.data()),
                                 static_cast<int>(len));
        ASSERT_EQ(b64(s), std::string(reinterpret_cast<char *>(ob.data()), on)) << len;
    }
}

TEST(CvtHex, LowerCaseAndTerminated)
{
    HASH h;
    // Multiples of 17 are the bytes 0x00, 0x11 up to 0xff, so each hex digit appears as both high
    // and low half.
    for (int i = 0; i < HASHLEN; i++)
        h[i] = static_cast<unsigned char>(i * 17);
    HASHHEX out;
    // The filler makes sure that the end of the string comes from CvtHex itself.
    memset(out, 'x', sizeof(out));
    CvtHex(h, out);
    EXPECT_STREQ(out, "00112233445566778899aabbccddeeff");
}

} // namespace
