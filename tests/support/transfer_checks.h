// What the transfer tests read from the test ACS's record: a tag's text,
// the TransferCompletes as the ACS received them (and whether the last was
// acknowledged), the schema check of the transfer messages, a
// one-line-per-session summary for failure messages, and firmware images of
// a given size.
#ifndef ORVANE_TEST_TRANSFER_CHECKS_H
#define ORVANE_TEST_TRANSFER_CHECKS_H

#include "agent_fixture.h"
#include "cwmp_schema.h"

#include <acs_sim.h>
#include <dev_image.h>
#include <tavel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <cstdlib>
#include <string>
#include <vector>

inline std::string tag(const std::string &body, const std::string &name)
{
    size_t a = body.find("<" + name + ">");
    if (a == std::string::npos)
        return "<absent>";
    a += name.size() + 2;
    size_t b = body.find("</" + name + ">", a);
    return b == std::string::npos ? "<absent>" : body.substr(a, b - a);
}

// A TransferComplete as the ACS received it.
struct seen_tc {
    int session;
    std::string key, start, complete;
    int code;
    bool acknowledged;
    std::string body;
};

inline std::vector<seen_tc> transfer_completes(const std::vector<acs_sim::session_record> &ss)
{
    std::vector<seen_tc> out;
    for (auto &s : ss)
        for (auto &x : s.exchanges)
            if (x.cpe_method == "TransferComplete")
                out.push_back(
                    {s.number, tag(x.request.body, "CommandKey"), tag(x.request.body, "StartTime"),
                     tag(x.request.body, "CompleteTime"),
                     atoi(tag(x.request.body, "FaultCode").c_str()),
                     x.answered && x.acs_method == "TransferCompleteResponse", x.request.body});
    return out;
}

// The last TransferComplete the ACS heard was acknowledged.
inline bool last_tc_acknowledged(acs_sim::acs &acs)
{
    auto tcs = transfer_completes(acs.sessions());
    return !tcs.empty() && tcs.back().acknowledged;
}

// Every answer to a Download or Upload, every GetQueuedTransfers answer and
// every TransferComplete the ACS received is valid CWMP 1.0.
inline void expect_schema_valid(const std::vector<acs_sim::session_record> &ss)
{
    for (auto &s : ss) {
        for (auto &r : s.rpcs)
            if (r.answered &&
                (r.response_method == "DownloadResponse" || r.response_method == "UploadResponse" ||
                 r.response_method == "GetQueuedTransfersResponse")) {
                EXPECT_EQ(cwmp_schema_errors(r.envelope), "") << "session " << s.number;
            }
        for (auto &x : s.exchanges)
            if (x.cpe_method == "TransferComplete") {
                EXPECT_EQ(cwmp_schema_errors(x.request.body), "") << "session " << s.number;
            }
    }
}

inline std::string summary(const std::vector<acs_sim::session_record> &ss)
{
    std::string out;
    for (auto &r : ss) {
        out += "session " + std::to_string(r.number) + " (" + r.end_reason + "):";
        for (auto &e : r.events)
            out += " [" + e.code + "|" + e.command_key + "]";
        for (auto &x : r.exchanges)
            out += " " + (x.cpe_method.empty() ? std::string("empty") : x.cpe_method) + "->" +
                   (x.answered ? (x.acs_method.empty() ? "204" : x.acs_method) : "none");
        out += "\n";
    }
    return out;
}

inline const char *const FW = "1 Firmware Upgrade Image";
inline const char *const WEB = "2 Web Content";
inline const char *const CFG = "3 Vendor Configuration File";

// A firmware image of exactly total bytes.
inline std::string firmware(size_t total, const std::string &version)
{
    std::string payload = version + "\n";
    size_t want = total - DEV_FW_HEADER_LEN;
    for (size_t i = payload.size(); i < want; i++)
        payload += static_cast<char>((i * 131 + 7) & 0xff);
    return dev_make_firmware_image(payload.substr(0, want));
}

// The firmware that runs on a dual-bank device whose flash directory is
// flash: the image in the slot the boot record names ("" for the factory
// image, no slot written), and whether any slot was ever written.
inline int active_slot(const std::string &flash)
{
    std::string rec = read_file(flash + "boot.rec");
    return rec.rfind("active=1", 0) == 0 ? 1 : 0;
}
inline std::string running_image(const std::string &flash)
{
    return read_file(flash + (active_slot(flash) == 1 ? "bank1.bin" : "bank0.bin"));
}
inline bool firmware_written(const std::string &flash)
{
    return file_exists(flash + "bank0.bin") || file_exists(flash + "bank1.bin");
}

inline void collect_id(unsigned id, void *arg)
{
    static_cast<std::vector<unsigned> *>(arg)->push_back(id);
}

// The configuration file of the world's store, with some records changed,
// closed by its end line (record count, CRC-32) and padded with empty lines
// to exactly total bytes (0: no padding).
inline std::string config_from_store(AgentWorld &w, const std::map<unsigned, std::string> &texts,
                                     size_t total)
{
    setenv("TAVEL_DIR", w.store.c_str(), 1);
    int h = open_tavel(0, 0);
    std::vector<unsigned> ids;
    list_tavel(h, collect_id, &ids);
    for (auto &t : texts)
        if (std::find(ids.begin(), ids.end(), t.first) == ids.end())
            ids.push_back(t.first);
    std::string out = "QDCF\n";
    size_t count = 0;
    for (unsigned id : ids) {
        // Transfer state and the stored passwords are no part of the file.
        if ((id >= 0x300100 && id <= 0x3001ff) || id == 0x300007 || id == 0x300013)
            continue;
        count++;
        std::string rec(65536, '\0');
        int n = read_tavel(h, id, rec.data(), static_cast<int>(rec.size()), 0);
        rec.resize(n < 0 ? 0 : static_cast<size_t>(n));
        auto t = texts.find(id);
        if (t != texts.end())
            rec = t->second + std::string(1, '\0');
        char line[16];
        snprintf(line, sizeof(line), "%08x ", id);
        out += line;
        for (unsigned char c : rec) {
            snprintf(line, sizeof(line), "%02x", c);
            out += line;
        }
        out += "\n";
    }
    close_tavel(h);
    char end[48];
    snprintf(end, sizeof(end), "END %zu %08x\n", count,
             dev_crc32(reinterpret_cast<const unsigned char *>(out.data()), out.size()));
    out += end;
    if (total > out.size())
        out += std::string(total - out.size(), '\n');
    return out;
}

inline const acs_sim::rpc_result *rpc(const acs_sim::session_record &s, size_t i)
{
    return i < s.rpcs.size() ? &s.rpcs[i] : nullptr;
}

inline bool has(const acs_sim::session_record &s, const std::string &code, const std::string &key)
{
    for (auto &e : s.events)
        if (e.code == code && e.command_key == key)
            return true;
    return false;
}

#endif
