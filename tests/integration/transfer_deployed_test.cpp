// Transfers as file servers and ACSs are deployed: a configuration file cut
// short by the server, a file of unknown size sent chunked, a server that
// drips, uploads of whole binary files by PUT to a WebDAV server, and every
// Status 1 answer and TransferComplete valid against the CWMP 1.0 schema.
// The real agent, the test ACS, Debian's lighttpd and servers of the
// test's own on loopback.
#include "agent_fixture.h"
#include "cwmp_schema.h"
#include "file_server.h"
#include "transfer_checks.h"
#include "transfer_rpc.h"

#include <acs_sim.h>
#include <acs_tls.h>
#include <libdev.h>
#include <tavel.h>

#include <gtest/gtest.h>

#include <map>

using namespace std::chrono_literals;

namespace
{

// Every record of the store but the transfer state, by id.
std::map<unsigned, std::string> store_records(AgentWorld &w)
{
    setenv("TAVEL_DIR", w.store.c_str(), 1);
    int h = open_tavel(0, 0);
    std::vector<unsigned> ids;
    list_tavel(h, collect_id, &ids);
    std::map<unsigned, std::string> out;
    for (unsigned id : ids) {
        if (id >= DEV_REC_TRANSFER_FIRST && id <= DEV_REC_TRANSFER_LAST)
            continue;
        std::string rec(65536, '\0');
        int n = read_tavel(h, id, rec.data(), static_cast<int>(rec.size()), 0);
        rec.resize(n < 0 ? 0 : static_cast<size_t>(n));
        out[id] = rec;
    }
    close_tavel(h);
    return out;
}

void send_all(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

// Reads the rest of a request's body (by its Content-Length), so the
// answer is not lost to a reset.
void drain_body(int fd, const std::string &req)
{
    size_t cl = req.find("Content-Length: ");
    size_t head_end = req.find("\r\n\r\n");
    if (cl == std::string::npos || head_end == std::string::npos)
        return;
    long left = atol(req.c_str() + cl + 16) - static_cast<long>(req.size() - head_end - 4);
    char buf[65536];
    while (left > 0) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 10000) <= 0)
            return;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return;
        left -= n;
    }
}

// The head of lighttpd's answer to a GET of url (to see how it frames it).
std::string response_head(const std::string &url)
{
    size_t p = url.find("//") + 2, colon = url.find(':', p), slash = url.find('/', colon);
    int port = atoi(url.substr(colon + 1, slash - colon - 1).c_str());
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string head;
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
        send_all(s,
                 "GET " + url.substr(slash) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd q{s, POLLIN, 0};
            if (poll(&q, 1, 10000) <= 0)
                break;
            ssize_t n = recv(s, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            head.append(buf, static_cast<size_t>(n));
        }
    }
    close(s);
    return head.substr(0, head.find("\r\n\r\n"));
}

struct Deployed : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(files.up()) << files.error_log();
        ASSERT_GT(acs.start(opt), 0) << acs.last_error();
        world.point_at(acs.url());
        world.periodic(0, 3600);
        flash = world.dir.path() + "flash/";
    }
    std::vector<acs_sim::session_record> wait(size_t n, std::chrono::milliseconds limit = 60s)
    {
        bool ok = acs.wait_sessions(n, limit);
        auto s = acs.sessions();
        EXPECT_TRUE(ok) << summary(s) << world.log();
        return s;
    }
    TempDir fdir;
    FileServer files{fdir};
    acs_sim::options opt;
    acs_sim::acs acs;
    AgentWorld world;
    std::string flash;
};

// A configuration file the server cuts (it announces the whole length,
// sends 125 bytes and closes), one cut on the server itself (served whole,
// its end line missing), then a whole one that does not name the records
// that reach the ACS: the first two fail with 9010 and leave the store as
// it was; the third is installed and the device still reaches its ACS.
TEST_F(Deployed, CutConfigurationFileRefusedAndTheStoreKept)
{
    std::string cfg = config_from_store(world, {{0x600005, "prov-from-config"}}, 0);
    ASSERT_GT(cfg.size(), 125u);
    const std::string &whole = cfg;
    std::string cut_url = files.custom_url("cfg.bin", [&](int fd, int, const std::string &) {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(whole.size()) +
                         "\r\nConnection: close\r\n\r\n" + whole.substr(0, 125));
    });
    // Padded past the size fetched inside the session.
    std::string first_line = cfg.substr(0, cfg.find('\n', 5) + 1) + std::string(200, '\n');
    files.put("pub/first-line.bin", first_line);
    // Whole and valid, without the ACS URL and credentials.
    // (A record of no meaning makes it too big to be fetched inside the session.)
    std::string without_acs =
        config_from_store(world, {{0x600005, "prov-2"}, {0x6ffff0, std::string(120, 'p')}}, 0);
    {
        std::string body = without_acs.substr(0, without_acs.rfind("END "));
        std::string kept;
        size_t count = 0, pos = 0;
        while (pos < body.size()) {
            size_t eol = body.find('\n', pos);
            std::string line = body.substr(pos, eol - pos + 1);
            pos = eol + 1;
            if (line.rfind("00300005 ", 0) == 0 || line.rfind("00300006 ", 0) == 0 ||
                line.rfind("00300007 ", 0) == 0)
                continue;
            if (line != "QDCF\n")
                count++;
            kept += line;
        }
        char end[48];
        snprintf(end, sizeof(end), "END %zu %08x\n", count,
                 dev_crc32(reinterpret_cast<const unsigned char *>(kept.data()), kept.size()));
        without_acs = kept + end;
    }
    files.put("pub/without-acs.bin", without_acs);
    auto before = store_records(world);

    acs.set_script(1, {download("cut-by-server", CFG, cut_url, 0)});
    acs.set_script(
        2, {download("cut-on-server", CFG, files.url("pub/first-line.bin"), first_line.size())});
    acs.set_script(
        3, {download("without-acs", CFG, files.url("pub/without-acs.bin"), without_acs.size())});
    acs.set_script(4, {"<cwmp:GetParameterValues><ParameterNames><string>"
                       "InternetGatewayDevice.DeviceInfo.ProvisioningCode</string>"
                       "</ParameterNames></cwmp:GetParameterValues>"});
    world.start();
    auto s = wait(4, 90s);
    ASSERT_GE(s.size(), 4u) << summary(s);
    auto tcs = transfer_completes(s);
    ASSERT_EQ(tcs.size(), 3u) << summary(s);
    EXPECT_EQ(tcs[0].key, "cut-by-server");
    EXPECT_EQ(tcs[0].code, 9010);
    EXPECT_EQ(tcs[1].key, "cut-on-server");
    EXPECT_EQ(tcs[1].code, 9010);
    EXPECT_EQ(tcs[2].key, "without-acs");
    EXPECT_EQ(tcs[2].code, 0);
    // The two cut files changed nothing (they reported before the third
    // was fetched; the store after the third holds its records).
    auto after = store_records(world);
    EXPECT_EQ(after[0x300005], before[0x300005]) << "the ACS URL stays";
    EXPECT_EQ(after[0x300006], before[0x300006]);
    EXPECT_EQ(after[0x300007], before[0x300007]);
    ASSERT_EQ(s[3].rpcs.size(), 1u);
    ASSERT_EQ(s[3].rpcs[0].values.size(), 1u) << s[3].rpcs[0].envelope;
    EXPECT_EQ(s[3].rpcs[0].values[0].value, "prov-2");
    EXPECT_TRUE(read_file(flash + "config.bin") == without_acs);
    expect_schema_valid(s);
    EXPECT_TRUE(world.alive());
}

// The store is untouched by each refused file: checked before any other
// configuration is installed.
TEST_F(Deployed, CutConfigurationFileLeavesEveryRecord)
{
    std::string cfg = config_from_store(world, {{0x600005, "never-installed"}}, 0);
    std::string cut_url = files.custom_url("cfg.bin", [&](int fd, int, const std::string &) {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(cfg.size()) +
                         "\r\nConnection: close\r\n\r\n" + cfg.substr(0, cfg.size() / 2));
    });
    files.put("pub/no-end.bin", cfg.substr(0, cfg.rfind("END ")));
    auto before = store_records(world);
    acs.set_script(1, {download("cut-by-server", CFG, cut_url, cfg.size())});
    acs.set_script(2, {download("no-end", CFG, files.url("pub/no-end.bin"), cfg.rfind("END "))});
    world.start();
    auto s = wait(3, 60s);
    auto tcs = transfer_completes(s);
    ASSERT_EQ(tcs.size(), 2u) << summary(s);
    EXPECT_EQ(tcs[0].code, 9010);
    EXPECT_EQ(tcs[1].code, 9010);
    // Nothing of the refused files was written, nothing was removed.
    auto after = store_records(world);
    for (auto &r : before)
        EXPECT_NE(after.count(r.first), 0u) << std::hex << r.first;
    EXPECT_EQ(after.count(0x600005), before.count(0x600005));
    EXPECT_EQ(after[0x600005].find("never-installed"), std::string::npos);
    EXPECT_FALSE(file_exists(flash + "config.bin"));
    expect_schema_valid(s);
}

// FileSize 0 is "unknown": a 3 MB firmware a CGI sends chunked is fetched
// and installed; a chunked file beyond the flash's size is refused (9010).
TEST_F(Deployed, UnknownSizeChunkedFirmwareInstalled)
{
    std::string fw = firmware(3 * 1024 * 1024, "9.0.0-chunked");
    std::string too_big = firmware(5 * 1024 * 1024, "9.0.1-too-big");
    files.put("pub/fw.data", fw);
    files.put("pub/big.data", too_big);
    for (const char *name : {"fw", "big"})
        files.put(std::string("pub/") + name + ".cgi",
                  "#!/bin/sh\nprintf 'Content-Type: application/octet-stream\\r\\n\\r\\n'\n"
                  "exec cat \"$(dirname \"$SCRIPT_FILENAME\")/" +
                      std::string(name) + ".data\"\n");
    std::string head = response_head(files.url("pub/fw.cgi"));
    ASSERT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    world.set_int(DEV_REC_FLASH_SIZE, 4 * 1024 * 1024);
    acs.set_script(1, {download("too-big", FW, files.url("pub/big.cgi"), 0)});
    // A second Download in the same session is queued beside the first and
    // carried out after it (after the restart the first one's installation
    // makes): both reported, in order, each once.
    std::string web = "QDWB" + std::string(496, 'w');
    files.put("pub/web.bin", web);
    acs.set_script(2, {download("chunked", FW, files.url("pub/fw.cgi"), 0),
                       download("second", WEB, files.url("pub/web.bin"), 500),
                       "<cwmp:GetQueuedTransfers></cwmp:GetQueuedTransfers>",
                       "<cwmp:GetAllQueuedTransfers></cwmp:GetAllQueuedTransfers>"});
    acs.set_script(3, {"<cwmp:GetParameterValues><ParameterNames><string>"
                       "InternetGatewayDevice.DeviceInfo.SoftwareVersion</string>"
                       "</ParameterNames></cwmp:GetParameterValues>"});
    world.start();
    // The failure asks for a session at once (2), the success restarts (3).
    auto s = wait(3, 120s);
    ASSERT_GE(s.size(), 3u);
    ASSERT_TRUE(eventually([&] { return transfer_completes(acs.sessions()).size() >= 3; }, 60s))
        << summary(acs.sessions());
    s = acs.sessions();
    auto tcs = transfer_completes(s);
    ASSERT_EQ(tcs.size(), 3u) << summary(s);
    EXPECT_EQ(tcs[0].key, "too-big");
    EXPECT_EQ(tcs[0].code, 9010);
    EXPECT_EQ(tcs[1].key, "chunked");
    EXPECT_EQ(tcs[1].code, 0);
    EXPECT_EQ(tcs[2].key, "second");
    EXPECT_EQ(tcs[2].code, 0);
    ASSERT_EQ(s[1].rpcs.size(), 4u) << summary(s);
    EXPECT_EQ(s[1].rpcs[0].response_method, "DownloadResponse");
    EXPECT_EQ(s[1].rpcs[1].response_method, "DownloadResponse") << s[1].rpcs[1].envelope;
    // Both are listed in the order they were asked for: the first one is
    // fetched beside the session (already in progress, or about to start),
    // the second waits for it.
    auto &q = s[1].rpcs[2];
    EXPECT_EQ(q.response_method, "GetQueuedTransfersResponse") << q.envelope;
    EXPECT_EQ(cwmp_schema_errors(q.envelope), "");
    EXPECT_EQ(tag(q.envelope, "CommandKey"), "chunked") << q.envelope;
    std::string first_state = tag(q.envelope, "State");
    EXPECT_TRUE(first_state == "1" || first_state == "2") << q.envelope;
    size_t second = q.envelope.find("<CommandKey>second</CommandKey>");
    EXPECT_NE(second, std::string::npos) << q.envelope;
    EXPECT_EQ(tag(q.envelope.substr(second), "State"), "1");
    auto &all = s[1].rpcs[3];
    // (GetAllQueuedTransfers came after CWMP 1.0: no schema here to check.)
    EXPECT_EQ(all.response_method, "GetAllQueuedTransfersResponse") << all.envelope;
    EXPECT_EQ(tag(all.envelope, "CommandKey"), "chunked") << all.envelope;
    EXPECT_EQ(tag(all.envelope, "IsDownload"), "1");
    EXPECT_EQ(tag(all.envelope, "FileType"), FW);
    EXPECT_EQ(tag(all.envelope, "FileSize"), "0");
    std::string all_second = all.envelope.substr(all.envelope.find("<CommandKey>second<"));
    EXPECT_EQ(tag(all_second, "FileType"), WEB);
    EXPECT_EQ(tag(all_second, "FileSize"), "500");
    EXPECT_TRUE(running_image(flash) == fw);
    EXPECT_TRUE(read_file(flash + "web.bin") == web);
    ASSERT_EQ(s[2].rpcs.size(), 1u);
    ASSERT_EQ(s[2].rpcs[0].values.size(), 1u);
    EXPECT_EQ(s[2].rpcs[0].values[0].value, "9.0.0-chunked");
    expect_schema_valid(s);
}

// A server that sends one byte every half second: the transfer's deadline
// (a device setting, 4 s here) ends it with 9010; with the deadline far
// off, the minimum rate (100 bytes/s over 2 s windows) ends it.
TEST_F(Deployed, DrippingServerEndedByDeadlineAndMinimumRate)
{
    std::string image = firmware(4000, "drip");
    auto drip = [&](int fd, int, const std::string &) {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(image.size()) +
                         "\r\nConnection: close\r\n\r\n");
        for (size_t i = 0; i < image.size() && !files.stopping(); i++) {
            pollfd q{fd, POLLIN, 0};
            if (poll(&q, 1, 500) != 0)
                return; // the agent gave up (closed)
            send_all(fd, image.substr(i, 1));
        }
    };
    std::string url = files.custom_url("drip.bin", drip);
    acs.set_script(1, {download("drip-deadline", FW, url, image.size())});
    world.start({"-L", "4", "-M", "1"},
                {"ORVANE_TRANSFER_DEADLINE=4", "ORVANE_TRANSFER_MIN_RATE=0"});
    auto s = wait(2, 60s);
    ASSERT_GE(s.size(), 2u);
    auto tcs = transfer_completes(s);
    ASSERT_EQ(tcs.size(), 1u) << summary(s);
    EXPECT_EQ(tcs[0].code, 9010);
    // Ended by the deadline: about 4 s after it began, long before the
    // 2000 s the whole file would take.
    double took = s[1].exchanges.front().request.at_s - s[0].exchanges.back().request.at_s;
    EXPECT_GE(took, 3.0) << summary(s);
    EXPECT_LT(took, 30.0) << summary(s);
    world.stop();

    std::string url2 = files.custom_url("drip2.bin", drip);
    acs.set_script(3, {download("drip-rate", FW, url2, image.size())});
    world.start({"-L", "4", "-M", "1"},
                {"ORVANE_TRANSFER_MIN_RATE=100", "ORVANE_TRANSFER_RATE_WINDOW=2"});
    s = wait(4, 60s);
    tcs = transfer_completes(s);
    ASSERT_EQ(tcs.size(), 2u) << summary(s);
    EXPECT_EQ(tcs[1].key, "drip-rate");
    EXPECT_EQ(tcs[1].code, 9010);
    EXPECT_NE(world.log().find("below 100 bytes per second"), std::string::npos);
    expect_schema_valid(s);
}

// A 300 KB binary log (every byte value, NULs too) put to lighttpd's WebDAV
// area: stored byte for byte, the 201 of a new file and the 204 of a
// replaced one both success; a server's 500 is 9011; POST as the device
// setting.
TEST_F(Deployed, BinaryLogUploadedWholeByPut)
{
    std::string log(300 * 1024, '\0');
    for (size_t i = 0; i < log.size(); i++)
        log[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    std::string log_path = world.dir.path() + "device.log";
    write_file(log_path, log);
    std::vector<std::string> methods;
    std::string refuse = files.custom_url("x", [&](int fd, int, const std::string &req) {
        methods.push_back(req.substr(0, req.find(' ')));
        drain_body(fd, req);
        send_all(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    });
    acs.set_script(1, {upload("put-new", "2 Vendor Log File", files.url("dav/log.bin"))});
    acs.set_script(2, {upload("put-again", "2 Vendor Log File", files.url("dav/log.bin"))});
    acs.set_script(3, {upload("refused", "2 Vendor Log File", refuse)});
    world.start({"-L", "4", "-M", "1"}, {"ORVANE_LOG_FILE=" + log_path});
    auto s = wait(4, 90s);
    ASSERT_GE(s.size(), 4u);
    auto tcs = transfer_completes(s);
    ASSERT_EQ(tcs.size(), 3u) << summary(s);
    EXPECT_EQ(tcs[0].code, 0) << "201 Created";
    EXPECT_EQ(tcs[1].code, 0) << "204 No Content";
    EXPECT_EQ(tcs[2].code, 9011);
    std::string stored = files.served("dav/log.bin");
    EXPECT_EQ(stored.size(), log.size());
    EXPECT_TRUE(stored == log) << "byte for byte";
    ASSERT_EQ(methods.size(), 1u);
    EXPECT_EQ(methods[0], "PUT");
    expect_schema_valid(s);
    world.stop();

    // POST as the device's setting, to a server that takes it.
    std::string posted;
    std::string post_url = files.custom_url("y", [&](int fd, int, const std::string &req) {
        posted = req.substr(0, req.find(' '));
        drain_body(fd, req);
        send_all(fd, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    });
    acs.set_script(5, {upload("post", "2 Vendor Log File", post_url)});
    world.start({"-L", "4", "-M", "1"},
                {"ORVANE_LOG_FILE=" + log_path, "ORVANE_UPLOAD_METHOD=POST"});
    s = wait(6, 60s);
    tcs = transfer_completes(s);
    ASSERT_EQ(tcs.size(), 4u) << summary(s);
    EXPECT_EQ(tcs[3].key, "post");
    EXPECT_EQ(tcs[3].code, 0);
    EXPECT_EQ(posted, "POST");
}

// Redirects: a 302 to another server is followed and the ACS's credentials
// stay with the server it named; a 307 chain longer than five hops fails;
// an https server redirecting to http is refused (9010), and an upload
// follows a 307 with its method and body.
TEST_F(Deployed, RedirectsFollowedWithoutCredentialsOrDowngrade)
{
    const std::string U = FileServer::USER, P = FileServer::PASSWORD;
    std::string web = "QDWB page behind a redirect\n" + std::string(200, 'r');
    files.put("pub/web.bin", web);
    std::string target_seen;
    std::string target = files.custom_url("web.bin", [&](int fd, int, const std::string &req) {
        target_seen = req;
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(web.size()) +
                         "\r\nConnection: close\r\n\r\n" + web);
    });
    std::string origin_seen;
    std::string origin = files.custom_url("start", [&](int fd, int, const std::string &req) {
        origin_seen = req;
        send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n");
    });
    // Each hop of the loop leads to the next one of its own.
    std::string loop = files.custom_url("loop", [&](int fd, int n, const std::string &) {
        send_all(fd, "HTTP/1.1 307 Temporary Redirect\r\nLocation: /loop" + std::to_string(n) +
                         "\r\nContent-Length: 0\r\n\r\n");
    });
    // https in front of a server that sends the fetch to plain http.
    std::string pki = world.dir.sub("pki");
    std::string err;
    ASSERT_TRUE(acs_sim::make_test_ca(pki, "orvane test CA", err)) << err;
    ASSERT_TRUE(acs_sim::make_test_cert(pki, "server", "localhost", -1, 30, err)) << err;
    std::string to_http = files.custom_url("down", [&](int fd, int, const std::string &) {
        send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + files.url("pub/web.bin") +
                         "\r\nContent-Length: 0\r\n\r\n");
    });
    int to_http_port = atoi(to_http.c_str() + to_http.rfind(':') + 1);
    acs_sim::tls_front front;
    acs_sim::tls_options t;
    t.cert_file = pki + "server.pem";
    t.key_file = pki + "server.key";
    int tls_port = front.start(to_http_port, t);
    ASSERT_GT(tls_port, 0) << front.last_error();
    std::string put_seen;
    std::string put_target = files.custom_url("stored", [&](int fd, int, const std::string &req) {
        put_seen = req.substr(0, req.find(' '));
        drain_body(fd, req);
        send_all(fd, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    });
    std::string put_start = files.custom_url("put", [&](int fd, int, const std::string &req) {
        drain_body(fd, req);
        send_all(fd, "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + put_target +
                         "\r\nContent-Length: 0\r\n\r\n");
    });

    acs.set_script(1, {download("loop", WEB, loop, web.size())});
    acs.set_script(
        2, {download("downgrade", WEB, "https://localhost:" + std::to_string(tls_port) + "/down",
                     web.size())});
    acs.set_script(3, {upload("put-redirected", "1 Vendor Configuration File", put_start)});
    acs.set_script(4, {download("redirected", WEB, origin, web.size(), 0, U, P)});
    world.start({"-L", "4", "-M", "1"}, {"ORVANE_CA_CERT=" + pki + "ca.pem"});
    auto s = wait(5, 90s);
    ASSERT_GE(s.size(), 5u);
    auto tcs = transfer_completes(s);
    ASSERT_EQ(tcs.size(), 4u) << summary(s);
    EXPECT_EQ(tcs[0].key, "loop");
    EXPECT_EQ(tcs[0].code, 9010);
    EXPECT_EQ(tcs[1].key, "downgrade");
    EXPECT_EQ(tcs[1].code, 9010);
    EXPECT_EQ(tcs[2].key, "put-redirected");
    EXPECT_EQ(tcs[2].code, 0);
    EXPECT_EQ(put_seen, "PUT");
    EXPECT_EQ(tcs[3].key, "redirected");
    EXPECT_EQ(tcs[3].code, 0);
    EXPECT_TRUE(read_file(flash + "web.bin") == web);
    // No credentials to a server that never asked for them, nor to the
    // host it redirected to.
    EXPECT_EQ(origin_seen.find("Authorization"), std::string::npos) << origin_seen;
    EXPECT_EQ(target_seen.find("Authorization"), std::string::npos) << target_seen;
    EXPECT_NE(world.log().find("More than 5 redirects"), std::string::npos);
    EXPECT_NE(world.log().find("from https to http is refused"), std::string::npos);
    expect_schema_valid(s);
}

} // namespace
