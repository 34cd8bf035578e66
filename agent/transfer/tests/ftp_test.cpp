// What the FTP client reads from URLs and passive-mode replies: the path a
// server is asked for (never a second command smuggled in), and the port of
// an EPSV or PASV reply (never more than a port).
#include "transfer/download.h"
#include "transfer/ftp.h"
#include "transport/url.h"

#include <gtest/gtest.h>

namespace
{

TEST(FtpClient, PathIsDecodedRelativeAndNeverEndsTheCommand)
{
    // Just one leading slash is dropped, so "//abs/f.bin" still asks for an absolute path.
    // "%0d%0a" decodes to the line end that closes a command, and "/f%2" has one hex digit where
    // two are needed.
    const struct {
        const char *url_path, *want; // want nullptr: refused
    } cases[] = {
        {"/pub/f.bin", "pub/f.bin"},
        {"/pub/a%20b.bin", "pub/a b.bin"},
        {"//abs/f.bin", "/abs/f.bin"},
        {"/pub/f.bin;type=i", "pub/f.bin"},
        {"/f.bin?x=1", "f.bin"},
        {"/f%0d%0aDELE%20x", nullptr},
        {"/f%00", nullptr},
        {"/f%2", nullptr},
        {"/f%zz", nullptr},
    };
    for (auto &c : cases) {
        std::string out;
        bool ok = ftp_path(c.url_path, &out);
        EXPECT_EQ(ok, c.want != nullptr) << c.url_path;
        // A refused path can leave its decoded start in out, so the text is compared only after
        // success.
        if (ok && c.want) {
            EXPECT_EQ(out, c.want) << c.url_path;
        }
    }
}

TEST(FtpClient, PassivePortsAreReadAndNothingElse)
{
    // Each reply goes through both parsers, and the form meant for the other must give -1. In the
    // 227 form the last two numbers make the port: 4,1 is 4 * 256 + 1 = 1025, with or without
    // parentheses. As PASV, "40001" fails because its first four digits already pass 255.
    const struct {
        const char *reply;
        int epsv, pasv;
    } cases[] = {
        {"229 Entering Extended Passive Mode (|||40001|)", 40001, -1},
        {"229 ok (!!!21!)", 21, -1},
        {"229 (|||0|)", -1, -1},
        {"229 (|||65536|)", -1, -1},
        {"229 (||1|)", -1, -1},
        {"227 Entering Passive Mode (127,0,0,1,156,65)", -1, 156 * 256 + 65},
        {"227 =10,0,0,9,4,1", -1, 1025},
        {"227 (127,0,0,1,256,1)", -1, -1},
        {"227 (127,0,0,1,4)", -1, -1},
    };
    for (auto &c : cases) {
        EXPECT_EQ(ftp_epsv_port(c.reply), c.epsv) << c.reply;
        EXPECT_EQ(ftp_pasv_port(c.reply), c.pasv) << c.reply;
    }
}

TEST(FtpClient, UrlsAndSchemes)
{
    url_parts u;
    ASSERT_EQ(url_parse_ftp("ftp://files.example/pub/f.bin", &u), 0);
    // The URL names no port, so this is the scheme's default.
    EXPECT_EQ(u.port, 21);
    EXPECT_STREQ(u.host, "files.example");
    ASSERT_EQ(url_parse_ftp("FTP://[::1]:2121/f", &u), 0);
    EXPECT_EQ(u.port, 2121);
    EXPECT_EQ(u.ip_literal, 6);
    EXPECT_NE(url_parse_ftp("ftp://user:pw@h/f", &u), 0) << "no credentials in the URL";
    EXPECT_NE(url_parse_ftp("http://h/f", &u), 0);
    EXPECT_NE(url_parse(("ftp://h/f"), &u), 0) << "never an ACS or redirect URL";
    EXPECT_TRUE(ftp_url("Ftp://h/f"));
    EXPECT_FALSE(ftp_url("ftps://h/f"));
    // Text without a scheme passes too, even when empty; 9013 answers a scheme that is named but
    // not supported.
    for (const char *ok : {"http://h/f", "HTTPS://h/f", "ftp://h/f", "no-scheme/f", ""})
        EXPECT_EQ(transfer_scheme_fault(ok), 0) << ok;
    for (const char *bad : {"tftp://h/f", "sftp://h/f", "ftps://h/f", "file:///etc/passwd",
                            "javascript:x", "gopher://h/"})
        EXPECT_EQ(transfer_scheme_fault(bad), 9013) << bad;
}

} // namespace
