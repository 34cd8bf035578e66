// TR-069's DHCP sub-options as the clients hand them over, and the lease
// file the device library reads.
#include "dhcp_acs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Builds payloads with the decoder under test, so DhcpHex should be looked at first when several
// tests fail. Text the decoder refuses is reported and gives an empty vector, and the test goes
// on.
std::vector<uint8_t> bytes(const std::string &hex)
{
    std::vector<uint8_t> out(1024);
    int n = dhcp_hex_decode(hex.c_str(), out.data(), out.size());
    EXPECT_GE(n, 0) << hex;
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// "http://a/" and friends, as option bytes.
std::string hex_of(const std::string &text)
{
    std::string out;
    char b[3];
    // The unsigned type matters: a negative char would be widened to an int and print as more than
    // two digits.
    for (unsigned char c : text) {
        snprintf(b, sizeof(b), "%02x", c);
        out += b;
    }
    return out;
}

// Writes code and length as one byte each: sub4(2, "PC-1") gives "0204" and then "50432d31". The
// text must stay under 256 bytes, or the length needs a third digit and head cuts it off.
std::string sub4(int code, const std::string &text)
{
    char head[5];
    snprintf(head, sizeof(head), "%02x%02zx", code, text.size());
    return head + hex_of(text);
}

// The option 17 form, with two bytes each for code and length: sub6(2, "PC-6") starts with
// "00020004".
std::string sub6(int code, const std::string &text)
{
    char head[9];
    snprintf(head, sizeof(head), "%04x%04zx", code, text.size());
    return head + hex_of(text);
}

TEST(DhcpHex, BothClientsFormsAndRefusals)
{
    struct {
        const char *hex;
        int len;
        std::vector<uint8_t> want;
    } cases[] = {
        {"011a", 2, {0x01, 0x1a}},          // udhcpc
        {"1:1a:ff", 3, {0x01, 0x1a, 0xff}}, // dhclient: one or two digits
        {"01:1A", 2, {0x01, 0x1a}},
        {"", 0, {}},
        {"011", -1, {}}, // odd digit count
        {"0g", -1, {}},
        {"01::1a", -1, {}},
        {"01:", -1, {}},
        {"123:4", -1, {}}, // three digits in a byte
    };
    for (auto &c : cases) {
        uint8_t out[8] = {};
        int n = dhcp_hex_decode(c.hex, out, sizeof(out));
        EXPECT_EQ(n, c.len) << c.hex;
        // The bytes are compared only on success with output; refused rows and the empty string
        // are settled by the count alone.
        if (n > 0) {
            EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.want) << c.hex;
        }
    }
    uint8_t small[2];
    // The third byte finds n equal to size, and the result is a refusal, not the first two bytes.
    EXPECT_EQ(dhcp_hex_decode("010203", small, sizeof(small)), -1) << "longer than the buffer";
}

TEST(DhcpAcsOption43, SubOptionsAsDnsmasqAndOthersSendThem)
{
    // The rows keep url.c_str(), so this string has to outlive the table.
    const std::string url = "http://10.0.0.1:7547/acs";
    // Worked rows: 0x1388 sent as two raw bytes is 5000, and the single byte ff is 255. Five raw
    // bytes are neither decimal text nor a integer of up to four bytes, so that multiplier stays 0
    // while the URL counts.
    struct {
        std::string hex;
        int rc;
        const char *url, *code;
        int min_wait, multiplier;
    } cases[] = {
        // dnsmasq's order (2 before 1) and its end mark
        {sub4(2, "PC-1") + sub4(1, url) + "ff", 0, url.c_str(), "PC-1", 0, 0},
        // numbers as decimal text and as big-endian integers; pads skipped
        {"00" + sub4(1, url) + sub4(3, "30") + "0402" + "1388", 0, url.c_str(), "", 30, 5000},
        {sub4(1, url) + "0301ff" + sub4(4, "2500"), 0, url.c_str(), "", 255, 2500},
        // out of range: left out, the URL still counts
        {sub4(1, url) + sub4(3, "0") + sub4(4, "999"), 0, url.c_str(), "", 0, 0},
        {sub4(1, url) + sub4(3, "70000") + "0405" + "0000000001", 0, url.c_str(), "", 0, 0},
        // unknown sub-options of other vendors are skipped
        {sub4(7, "x") + sub4(1, "https://acs.example.com/"), 0, "https://acs.example.com/", "", 0,
         0},
        // no usable URL
        {sub4(2, "PC-1"), -1, "", "", 0, 0},
        {sub4(1, "ftp://10.0.0.1/"), -1, "", "", 0, 0},
        {"0103" + hex_of("ht\n"), -1, "", "", 0, 0},
        // a length beyond the data: the whole option is refused
        {sub4(1, url) + "0210" + hex_of("short"), -1, "", "", 0, 0},
        {"01", -1, "", "", 0, 0},
        {"", -1, "", "", 0, 0},
    };
    for (auto &c : cases) {
        auto b = bytes(c.hex);
        // Left unset on purpose of the check: the parser must clear it itself, also when it
        // refuses the option.
        dhcp_acs_info info;
        EXPECT_EQ(dhcp_acs_parse_v4(b.data(), b.size(), &info), c.rc) << c.hex;
        EXPECT_STREQ(info.url, c.url) << c.hex;
        EXPECT_STREQ(info.provisioning_code, c.rc == 0 ? c.code : "") << c.hex;
        EXPECT_EQ(info.retry_min_wait, c.min_wait) << c.hex;
        EXPECT_EQ(info.retry_multiplier, c.multiplier) << c.hex;
        // The parser does not judge whether the lease is new, so this stays 0 even when a URL was
        // found.
        EXPECT_EQ(info.changed, 0);
    }
    // A provisioning code longer than 64 characters is left out.
    auto b = bytes(sub4(1, url) + sub4(2, std::string(65, 'p')));
    dhcp_acs_info info;
    // An unusable provisioning code must not cost the URL, so the parse still succeeds.
    ASSERT_EQ(dhcp_acs_parse_v4(b.data(), b.size(), &info), 0);
    EXPECT_STREQ(info.provisioning_code, "");
}

TEST(DhcpAcsOption17, EnterpriseNumberAndTwoByteSubOptions)
{
    const std::string url = "http://[2001:db8::1]:7547/acs";
    // The prefix 00000de9 is 3561. The row ending in "0002" has two bytes where a four-byte header
    // is due, so its good URL is dropped; "0000" is too short for the enterprise number.
    struct {
        std::string hex;
        int rc;
        const char *url, *code;
    } cases[] = {
        {"00000de9" + sub6(1, url) + sub6(2, "PC-6"), 0, url.c_str(), "PC-6"},
        {"00000de9" + sub6(2, "PC-6"), -1, "", ""},
        {"00000de8" + sub6(1, url), -1, "", ""}, // another enterprise
        {"00000de9" + sub6(1, url) + "0002", -1, "", ""},
        {"0000", -1, "", ""},
    };
    for (auto &c : cases) {
        auto b = bytes(c.hex);
        dhcp_acs_info info;
        EXPECT_EQ(dhcp_acs_parse_v6(b.data(), b.size(), &info), c.rc) << c.hex;
        EXPECT_STREQ(info.url, c.url) << c.hex;
        EXPECT_STREQ(info.provisioning_code, c.code) << c.hex;
    }
}

TEST(DhcpAcsFile, WrittenWholeReadBackAndRemovedWithoutAUrl)
{
    // A writable array, because mkdtemp replaces the X's in place.
    char dir[] = "/tmp/dhcp_acs_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/dhcp_acs";
    dhcp_acs_info in = {};
    snprintf(in.url, sizeof(in.url), "http://10.0.0.1:7547/acs");
    // The space is deliberate: 0x20 is the lowest byte the text check lets through, and it must
    // survive the file.
    snprintf(in.provisioning_code, sizeof(in.provisioning_code), "PC 1");
    in.retry_min_wait = 12;
    in.retry_multiplier = 3000;
    ASSERT_EQ(dhcp_acs_write(path.c_str(), &in), 0);
    dhcp_acs_info out;
    ASSERT_EQ(dhcp_acs_read(path.c_str(), &out), 0);
    EXPECT_STREQ(out.url, in.url);
    EXPECT_STREQ(out.provisioning_code, "PC 1");
    EXPECT_EQ(out.retry_min_wait, 12);
    EXPECT_EQ(out.retry_multiplier, 3000);
    // The suffix has to match the one dhcp_acs_write uses, or this check passes without testing
    // anything.
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0) << "no temporary left";

    // A damaged file is no lease.
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The scheme is refused, which leaves no URL, so the valid provisioning_code line cannot
    // rescue the file.
    fputs("url=javascript:alert(1)\nprovisioning_code=x\n", f);
    fclose(f);
    EXPECT_EQ(dhcp_acs_read(path.c_str(), &out), -1);
    f = fopen(path.c_str(), "w");
    // The line runs to over 400 characters, more than the reader's 320-byte buffer, so it is
    // refused before its key is looked at.
    fputs(("url=http://" + std::string(400, 'a') + "\n").c_str(), f);
    fclose(f);
    EXPECT_EQ(dhcp_acs_read(path.c_str(), &out), -1);
    // Out held a full lease earlier, so this shows that a failed read clears it.
    EXPECT_STREQ(out.url, "");

    dhcp_acs_info none = {};
    ASSERT_EQ(dhcp_acs_write(path.c_str(), &none), 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "a lease without an ACS removes the file";
    EXPECT_EQ(dhcp_acs_read(path.c_str(), &out), -1);
    // The file is already gone, so this call takes the ENOENT path.
    ASSERT_EQ(dhcp_acs_write(path.c_str(), &none), 0) << "and removing none is no failure";
    // Rmdir removes only an empty directory, so the lease file has to be gone by now.
    rmdir(dir);
}

} // namespace
