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

namespace
{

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

    // lighttpd behind a relay (FileServer::digest_relay) that keeps every
    // Digest answer.
    std::string relay(const std::string &path, bool offer_auth_int)
    {
        return files.digest_relay(path, offer_auth_int, [this](const std::string &answer) {
            std::lock_guard<std::mutex> g(lock);
            answers.push_back(answer);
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
