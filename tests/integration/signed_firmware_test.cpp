// Signed firmware end to end: keys and images made with orvane-fwimage (its
// signatures checked by OpenSSL as the oracle), served by lighttpd, fetched
// by the real agent and checked by the host device library. An unsigned
// image, one signed with another key and one changed after signing are
// refused with nothing written; no key installed refuses every image; a
// well signed image is installed; the integrator's switch takes unsigned
// images.
#include "agent_fixture.h"
#include "file_server.h"
#include "transfer_checks.h"
#include "transfer_rpc.h"

#include <acs_sim.h>
#include <dev_image.h>

#include <gtest/gtest.h>

#include <dirent.h>

using namespace std::chrono_literals;

namespace
{

int run(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str());
}

// Names in dir that begin with "firmware".
std::vector<std::string> firmware_files(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).rfind("firmware", 0) == 0)
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

struct SignedFirmware : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(files.up()) << files.error_log();
        ASSERT_GT(acs.start(opt), 0) << acs.last_error();
        world.point_at(acs.url());
        world.periodic(0, 3600);
        keys = kdir.path();
        ASSERT_EQ(run(tool() + " genkey " + keys + "key.pem " + keys + "pub.pem"), 0);
        ASSERT_EQ(run(tool() + " genkey " + keys + "other.pem " + keys + "other-pub.pem"), 0);
        flash = world.dir.path() + "flash/";
    }
    static std::string tool() { return ORVANE_FWIMAGE_BIN; }
    // The image of payload signed with key (orvane-fwimage sign).
    std::string signed_image(const std::string &unsigned_image, const std::string &key)
    {
        write_file(keys + "in.bin", unsigned_image);
        EXPECT_EQ(run(tool() + " sign " + keys + key + " " + keys + "in.bin " + keys + "out.bin"),
                  0);
        return read_file(keys + "out.bin");
    }
    void start(const std::vector<std::string> &env)
    {
        world.stop();
        world.start({"-L", "4", "-M", "1"}, env);
    }
    std::vector<std::string> with_key(const std::string &pub = "pub.pem")
    {
        return {"ORVANE_FIRMWARE_UNSIGNED=0", "ORVANE_FIRMWARE_KEY=" + keys + pub};
    }
    std::vector<acs_sim::session_record> wait(size_t n)
    {
        bool ok = acs.wait_sessions(n, 60s, true);
        auto s = acs.sessions();
        EXPECT_TRUE(ok) << summary(s) << world.log();
        return s;
    }

    TempDir fdir, kdir;
    FileServer files{fdir};
    acs_sim::options opt;
    acs_sim::acs acs;
    AgentWorld world;
    std::string keys, flash;
};

TEST_F(SignedFirmware, OnlyImagesSignedWithTheInstalledKeyAreWritten)
{
    std::string plain = firmware(4000, "9.0.0-unsigned");
    std::string good = signed_image(firmware(4000, "9.1.0-good"), "key.pem");
    std::string other = signed_image(firmware(4000, "9.2.0-other"), "other.pem");
    ASSERT_GT(good.size(), 4000u);
    // Changed after signing, its CRC-32 made right again: only the
    // signature can tell.
    std::string changed_payload = good.substr(DEV_FW_HEADER_LEN, 4000 - DEV_FW_HEADER_LEN);
    changed_payload[100] ^= 0x20;
    std::string changed = dev_make_firmware_image(changed_payload) + good.substr(4000);
    ASSERT_EQ(changed.size(), good.size());
    ASSERT_TRUE(dev_firmware_image_ok(changed.data(), long(changed.size())));

    // The tool's signature is standard ECDSA P-256 over SHA-256: OpenSSL
    // verifies it with the public key, and refuses it for the changed bytes.
    write_file(keys + "signed-part.bin", good.substr(0, 4000));
    write_file(keys + "sig.der", good.substr(4000 + DEV_FW_SIG_HEAD_LEN));
    write_file(keys + "changed-part.bin", changed.substr(0, 4000));
    const std::string verify =
        "openssl dgst -sha256 -verify " + keys + "pub.pem -signature " + keys + "sig.der ";
    EXPECT_EQ(run(verify + keys + "signed-part.bin"), 0);
    EXPECT_NE(run(verify + keys + "changed-part.bin"), 0);

    files.put("pub/plain.bin", plain);
    files.put("pub/good.bin", good);
    files.put("pub/other.bin", other);
    files.put("pub/changed.bin", changed);

    // The key installed: three refusals, each reported at once, no restart.
    acs.set_script(1, {download("fw-plain", FW, files.url("pub/plain.bin"), plain.size())});
    acs.set_script(2, {download("fw-other", FW, files.url("pub/other.bin"), other.size())});
    acs.set_script(3, {download("fw-changed", FW, files.url("pub/changed.bin"), changed.size())});
    start(with_key());
    auto s = wait(4);
    auto tcs = transfer_completes(s);
    ASSERT_EQ(tcs.size(), 3u) << summary(s);
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"fw-plain", "image not signed"},
        {"fw-other", "image signature not valid"},
        {"fw-changed", "image signature not valid"}};
    for (size_t i = 0; i < refused.size(); i++) {
        EXPECT_EQ(tcs[i].key, refused[i].first);
        EXPECT_EQ(tcs[i].code, 9010) << refused[i].first;
        std::string fs = tag(tcs[i].body, "FaultString");
        EXPECT_EQ(fs.rfind("Download failure: " + refused[i].second, 0), 0u) << fs;
        EXPECT_FALSE(s[i + 1].has_event("1 BOOT")) << "no restart after a refusal";
    }
    EXPECT_TRUE(firmware_files(flash).empty()) << testing::PrintToString(firmware_files(flash));
    EXPECT_NE(world.log().find("Firmware images must be signed with the key of " + keys),
              std::string::npos);

    // No key installed: every image is refused, the well signed one too,
    // and the start says so.
    acs.set_script(5, {download("fw-no-key", FW, files.url("pub/good.bin"), good.size())});
    start(with_key("missing.pem"));
    s = wait(6);
    tcs = transfer_completes(s);
    ASSERT_EQ(tcs.size(), 4u) << summary(s);
    EXPECT_EQ(tcs[3].key, "fw-no-key");
    EXPECT_EQ(tcs[3].code, 9010);
    EXPECT_NE(tag(tcs[3].body, "FaultString").find("no firmware signature key"), std::string::npos)
        << tcs[3].body;
    EXPECT_TRUE(firmware_files(flash).empty());
    EXPECT_NE(world.log().find("No firmware signature key at " + keys + "missing.pem"),
              std::string::npos);

    // The key installed again: the well signed image is written whole, the
    // device restarts with its version and reports success.
    acs.set_script(7, {download("fw-good", FW, files.url("pub/good.bin"), good.size())});
    acs.set_script(8, {"<cwmp:GetParameterValues><ParameterNames><string>"
                       "InternetGatewayDevice.DeviceInfo.SoftwareVersion</string>"
                       "</ParameterNames></cwmp:GetParameterValues>"});
    start(with_key());
    s = wait(8);
    tcs = transfer_completes(s);
    ASSERT_EQ(tcs.size(), 5u) << summary(s);
    EXPECT_EQ(tcs[4].key, "fw-good");
    EXPECT_EQ(tcs[4].code, 0) << tcs[4].body;
    EXPECT_TRUE(s[7].has_event("1 BOOT"));
    EXPECT_TRUE(running_image(flash) == good);
    ASSERT_EQ(s[7].rpcs.size(), 1u) << summary(s);
    ASSERT_EQ(s[7].rpcs[0].values.size(), 1u);
    EXPECT_EQ(s[7].rpcs[0].values[0].value, "9.1.0-good");

    // The integrator's switch: unsigned images taken on their CRC-32, and
    // the start says the check is off.
    acs.set_script(9, {download("fw-switch", FW, files.url("pub/plain.bin"), plain.size())});
    start({"ORVANE_FIRMWARE_UNSIGNED=1", "ORVANE_FIRMWARE_KEY=" + keys + "missing.pem"});
    s = wait(10);
    tcs = transfer_completes(s);
    ASSERT_EQ(tcs.size(), 6u) << summary(s);
    EXPECT_EQ(tcs[5].code, 0) << tcs[5].body;
    EXPECT_TRUE(running_image(flash) == plain);
    EXPECT_NE(world.log().find("Firmware signature check is OFF"), std::string::npos);
    EXPECT_TRUE(world.alive());
}

} // namespace
