// A configuration Download on a store that fills up: the store holds the
// whole old configuration or the whole new one after a fill at each write
// the download makes, and the TransferComplete says which (0 for the new
// one, a fault for the old). The real agent, the test ACS and lighttpd.
#include "agent_fixture.h"
#include "file_server.h"
#include "transfer_checks.h"
#include "transfer_rpc.h"

#include <acs_sim.h>
#include <libdev.h>
#include <tavel.h>

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>

using namespace std::chrono_literals;

namespace
{

const unsigned STATE_ITEM = 0x300110;

// The configuration records of the test: six old ones, twenty new ones.
std::map<unsigned, std::string> old_records()
{
    std::map<unsigned, std::string> m;
    for (unsigned i = 0; i < 6; i++)
        m[0x6e0000 + i] = "old-" + std::to_string(i) + std::string(300, 'o');
    return m;
}

std::map<unsigned, std::string> new_records()
{
    std::map<unsigned, std::string> m;
    for (unsigned i = 0; i < 20; i++)
        m[0x6e1000 + i] = "new-" + std::to_string(i) + std::string(300, 'n');
    return m;
}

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

// The store's configuration records of the test (0x6e....) by id.
std::map<unsigned, std::string> test_records(AgentWorld &w)
{
    std::map<unsigned, std::string> out;
    for (auto &r : store_records(w))
        if ((r.first & 0xff0000) == 0x6e0000)
            out[r.first] = r.second.substr(0, r.second.find('\0'));
    return out;
}

// The new configuration file: the device's own records, the twenty new
// ones, and none of the six old ones (so installing it removes them).
std::string new_config(AgentWorld &w)
{
    std::string full = config_from_store(w, new_records(), 0);
    std::string body = full.substr(0, full.rfind("END "));
    std::string kept;
    size_t count = 0, pos = 0;
    while (pos < body.size()) {
        size_t eol = body.find('\n', pos);
        std::string line = body.substr(pos, eol - pos + 1);
        pos = eol + 1;
        if (line.rfind("006e00", 0) == 0)
            continue;
        if (line != "QDCF\n")
            count++;
        kept += line;
    }
    char end[48];
    snprintf(end, sizeof(end), "END %zu %08x\n", count,
             dev_crc32(reinterpret_cast<const unsigned char *>(kept.data()), kept.size()));
    return kept + end;
}

// The store writes of a run, in order: (count, record id or "journal").
std::vector<std::pair<unsigned long, std::string>> write_trace(const std::string &path)
{
    std::vector<std::pair<unsigned long, std::string>> out;
    std::istringstream in(read_file(path));
    unsigned long n;
    std::string what;
    while (in >> n >> what)
        out.emplace_back(n, what);
    return out;
}

// One device with the old configuration that is asked to install the new
// one; its first run fills the store from the given write on.
struct Device {
    acs_sim::acs acs;
    AgentWorld world;
    std::string cfg;
    bool started = false;
    Device(FileServer &files, const std::string &name)
    {
        started = acs.start(acs_sim::options()) > 0;
        world.point_at(acs.url());
        world.periodic(0, 3600);
        for (auto &r : old_records())
            world.set_text(r.first, r.second);
        cfg = new_config(world);
        files.put("pub/" + name, cfg);
        acs.set_script(1, {download("cfg-full", CFG, files.url("pub/" + name), cfg.size())});
    }
    // The first run, until it restarts (exit 3) or has reported.
    void first_run(const std::vector<std::string> &env)
    {
        std::vector<std::string> e = env;
        e.push_back("ORVANE_REBOOT_MODE=exit");
        e.push_back("ORVANE_ADDR_WATCH=0");
        world.start({"-L", "4", "-M", "1"}, e);
        bool ended = eventually([&] { return !world.alive() || reported() || refused(); }, 60s);
        EXPECT_TRUE(ended) << world.log();
        world.stop();
    }
    bool reported()
    {
        for (auto &t : transfer_completes(acs.sessions()))
            if (t.acknowledged)
                return true;
        return false;
    }
    // Runs again (the store has room) until the outcome is acknowledged,
    // unless the Download itself was refused.
    void settle()
    {
        if (refused() || reported())
            return;
        world.start({"-L", "4", "-M", "1"}, {"ORVANE_REBOOT_MODE=exit", "ORVANE_ADDR_WATCH=0"});
        EXPECT_TRUE(eventually([&] { return reported(); }, 60s))
            << summary(acs.sessions()) << world.log();
        world.stop();
    }
    bool refused()
    {
        auto s = acs.sessions();
        return !s.empty() && !s[0].rpcs.empty() && s[0].rpcs[0].response_method == "Fault";
    }
};

TEST(ConfigInstall, FullStoreAtEachWriteLeavesTheWholeOldOrTheWholeNew)
{
    TempDir fdir;
    FileServer files{fdir};
    ASSERT_TRUE(files.up()) << files.error_log();
    std::map<unsigned, std::string> want_old, want_new;
    for (auto &r : old_records())
        want_old[r.first] = r.second;
    for (auto &r : new_records())
        want_new[r.first] = r.second;

    // A run with room: where its writes are, and what the whole new
    // configuration leaves in the store.
    unsigned long first = 0, last = 0;
    {
        Device d(files, "cfg-count.bin");
        ASSERT_TRUE(d.started);
        std::string trace = d.world.dir.path() + "writes.log";
        d.first_run({"TAVEL_KILL_WRITE=0", "TAVEL_WRITE_LOG=" + trace});
        d.settle();
        auto tcs = transfer_completes(d.acs.sessions());
        ASSERT_EQ(tcs.size(), 1u) << summary(d.acs.sessions());
        ASSERT_EQ(tcs[0].code, 0) << d.world.log();
        ASSERT_EQ(test_records(d.world), want_new);
        char state[16];
        snprintf(state, sizeof(state), "%08x", STATE_ITEM);
        for (auto &w : write_trace(trace)) {
            if (w.second == state && first == 0)
                first = w.first;
            last = w.first;
        }
        ASSERT_GT(first, 0u) << read_file(trace);
        // The install's writes are among them.
        std::string t = read_file(trace);
        ASSERT_NE(t.find(" 006e1000"), std::string::npos) << t;
    }
    ASSERT_GT(last, first + 20) << "the twenty new records are written one by one";

    int old_kept = 0, new_taken = 0;
    for (unsigned long k = first; k <= last + 1; k++) {
        SCOPED_TRACE("store full from write " + std::to_string(k));
        Device d(files, "cfg-" + std::to_string(k) + ".bin");
        ASSERT_TRUE(d.started);
        d.first_run({"TAVEL_FAIL_WRITE=" + std::to_string(k) + "+"});
        d.settle();
        auto records = test_records(d.world);
        bool is_old = records == want_old;
        bool is_new = records == want_new;
        EXPECT_TRUE(is_old || is_new) << records.size() << " test records\n" << d.world.log();
        auto tcs = transfer_completes(d.acs.sessions());
        if (d.refused()) {
            EXPECT_TRUE(is_old);
            EXPECT_TRUE(tcs.empty()) << summary(d.acs.sessions());
            old_kept++;
            continue;
        }
        ASSERT_EQ(tcs.size(), 1u) << summary(d.acs.sessions()) << d.world.log();
        EXPECT_EQ(tcs[0].key, "cfg-full");
        if (is_new) {
            EXPECT_EQ(tcs[0].code, 0) << "the new configuration is reported installed";
            new_taken++;
        } else if (is_old) {
            EXPECT_EQ(tcs[0].code, 9002) << "the old configuration is reported a failure";
            old_kept++;
        }
    }
    std::cout << "fill points " << first << " to " << last + 1 << ": " << old_kept
              << " kept the old configuration, " << new_taken << " took the new one\n";
    // Both ends were reached: a fill early keeps the old, one after the
    // commit leaves the new.
    EXPECT_GT(old_kept, 0);
    EXPECT_GT(new_taken, 0);
}

} // namespace
