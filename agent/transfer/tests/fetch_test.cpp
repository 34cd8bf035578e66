// The file-server client of the transfers against lighttpd from Debian as a
// real Digest file server, which checks every answer itself (realm, nonce,
// qop, uri against the request-target, response).
#include "transfer/download.h"

#include "file_server.h"
#include "model/TRF_param.h"
#include "runtime/global_res.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <mutex>
#include <regex>

namespace
{

// Reads what a peer sends until it closes (or 5 s of silence).
std::string read_all(int fd)
{
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            return out;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

class Fetch : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        setenv("TAVEL_DIR", dir.sub("store").c_str(), 1);
        setenv("ORVANE_FLASH_DIR", dir.sub("flash").c_str(), 1);
        if (!handle)
            handle = dlopen(ORVANE_LIBDEV_PATH, RTLD_NOW | RTLD_GLOBAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        COPY_FIELD(dev_sysflashsizeget_func, "dev_flash_size");
        COPY_FIELD(dev_killallapps_func, "dev_kill_apps");
        COPY_FIELD(dev_parseimagedata_func, "dev_parse_image");
        COPY_FIELD(dev_sys_cmd, "dev_sys_cmd");
        ASSERT_TRUE(files.up()) << files.error_log();
        files.put("digest/web.bin", web);
    }
    void TearDown() override { release_image(); }

    // A Download of web content from url with the file server's user.
    int download(const std::string &url)
    {
        TR_download rec = {};
        COPY_FIELD(rec.file_type, "2 Web Content");
        COPY_FIELD(rec.url, url.c_str());
        COPY_FIELD(rec.username, FileServer::USER);
        COPY_FIELD(rec.password, FileServer::PASSWORD);
        rec.file_size = static_cast<uint32_t>(web.size());
        return dev_download_file(&rec);
    }
    std::string fetched() const { return std::string(imageptr ? imageptr : "", dl_len); }

    // A relay in front of lighttpd for path: it drops Basic credentials
    // (lighttpd would take them) so the fetch goes through a Digest
    // challenge, records every Digest answer, and with offer_auth_int
    // offers the list "auth,auth-int" instead of lighttpd's "auth".
    std::string relay(const std::string &path, bool offer_auth_int)
    {
        std::string direct = files.url("");
        int port = std::stoi(direct.substr(direct.rfind(':') + 1));
        return files.custom_url(path, [this, port, offer_auth_int](int fd, int,
                                                                   const std::string &request) {
            std::string req =
                std::regex_replace(request, std::regex("Authorization: Basic [^\r]*\r\n"), "");
            std::smatch q;
            if (std::regex_search(req, q, std::regex("Authorization: Digest [^\r]*"))) {
                std::lock_guard<std::mutex> g(lock);
                answers.push_back(q.str());
            }
            int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            if (connect(up, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
                close(up);
                return;
            }
            send(up, req.data(), req.size(), MSG_NOSIGNAL);
            std::string resp = read_all(up);
            close(up);
            if (offer_auth_int)
                resp =
                    std::regex_replace(resp, std::regex("qop=\"auth\""), "qop=\"auth,auth-int\"");
            send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
        });
    }
    std::mutex lock;
    std::vector<std::string> answers;

    TempDir dir;
    FileServer files{dir};
    std::string web = std::string("QDWB") /* web content, as the host library checks it */ +
                      std::string(3000, 'w');
};

TEST_F(Fetch, DigestOfferingAuthAndAuthIntIsAnsweredWithAuth)
{
    ASSERT_EQ(download(relay("digest/web.bin", true)), 0) << files.error_log();
    EXPECT_EQ(fetched(), web);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0].find("qop=\"auth\""), std::string::npos) << answers[0];
}

TEST_F(Fetch, DigestUriIsTheRequestTargetWhenTheQueryHoldsAUrl)
{
    // lighttpd refuses an answer whose uri is not the request-target.
    for (const char *query :
         {"?src=http://mirror.example/fw.bin", "?a=https://x.example/b/c", "?plain=1"}) {
        SCOPED_TRACE(query);
        release_image();
        answers.clear();
        std::string path = std::string("digest/web.bin") + query;
        ASSERT_EQ(download(relay(path, false)), 0) << files.error_log();
        EXPECT_EQ(fetched(), web);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_NE(answers[0].find(std::string("uri=\"/") + path + "\""), std::string::npos)
            << answers[0];
    }
}

TEST_F(Fetch, WrongPasswordStaysRefused)
{
    TR_download rec = {};
    COPY_FIELD(rec.file_type, "2 Web Content");
    COPY_FIELD(rec.url, files.url("digest/web.bin?src=http://mirror.example/fw.bin").c_str());
    COPY_FIELD(rec.username, FileServer::USER);
    COPY_FIELD(rec.password, "not-the-password");
    EXPECT_EQ(dev_download_file(&rec), 9012);
}

} // namespace
