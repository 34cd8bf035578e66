// The transfer state record: its versioned layout, what a damaged record or
// the earlier layout (a flag and a record, as the agent stored them before)
// turns into at start-up, and the outcome queue: every outcome sent once
// acknowledged, oldest first, a faulted one never overwritten by the next.
#include "runtime/global_res.h"
#include "session/cpe_req_list.h"
#include "session/event.h"
#include "session/soap_fault.h"
#include "session/soaparser.h"
#include "session/soapgen.h"
#include "transfer/dl_conf.h"
#include "transfer/download.h"
#include "transfer/transfercomplete.h"
#include "transfer/trf_scheduler.h"
#include "transfer/trf_state.h"

#include "testdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <tavel.h>
#include <utility>
#include <vector>

namespace
{

// The Inform's events for the outcomes not yet acknowledged: code and key.
std::vector<std::pair<std::string, std::string>> outcome_events()
{
    std::vector<event_record> ev;
    transfer_inform_events(ev, 64);
    std::vector<std::pair<std::string, std::string>> out;
    for (auto &e : ev)
        out.push_back({e.code, e.command_key});
    return out;
}
int outcome_events_of(const char *code)
{
    int n = 0;
    for (auto &e : outcome_events())
        n += e.first == code;
    return n;
}

struct TransferState : ::testing::Test {
    void SetUp() override
    {
        setenv("TAVEL_DIR", dir.path().c_str(), 1);
        snprintf(dl_conf_path, PATH_BUF, "%sdl.conf", dir.path().c_str());
        init_request();
        init_event_list();
        register_transfer_complete();
    }
    // Each case starts the lists again: what the last one queued is freed.
    void drain_lists()
    {
        while (cpe_req_list_head.next != &cpe_req_list_head)
            del_req(cpe_req_list_head.next);
        while (event_list_head.next != &event_list_head)
            del_event(event_list_head.next->code);
    }
    void TearDown() override
    {
        drain_lists();
        unsetenv("TAVEL_FAIL_WRITE");
        unsetenv("TAVEL_DIR");
    }
    void put(unsigned id, const std::string &bytes)
    {
        int h = open_tavel(0, 0);
        ASSERT_EQ(write_tavel(h, id, bytes.data(), static_cast<int>(bytes.size()), 0), 0);
        close_tavel(h);
    }
    std::string item(unsigned id)
    {
        std::string buf(65536, '\0');
        int h = open_tavel(0, 0);
        int n = read_tavel(h, id, buf.data(), static_cast<int>(buf.size()), 0);
        close_tavel(h);
        buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return buf;
    }
    // The key of the TransferComplete now queued ("" when none).
    std::string queued_key()
    {
        cpe_req_node *n = search_req_node("TransferComplete");
        if (!n || !n->req_param_struct)
            return "";
        return static_cast<TR_tran_comp *>(n->req_param_struct)->command_key;
    }
    int queued_code()
    {
        cpe_req_node *n = search_req_node("TransferComplete");
        return n && n->req_param_struct
                   ? static_cast<TR_tran_comp *>(n->req_param_struct)->fault_code
                   : -1;
    }
    void acknowledge()
    {
        COPY_FIELD(header_id_val, "transfercomplete");
        ASSERT_EQ(process_tran_comp_resp(nullptr), 0);
    }
    void acs_fault()
    {
        mxml_node_t *fault = mxmlLoadString(
            nullptr, "<Fault><FaultCode>8005</FaultCode><FaultString>Retry</FaultString></Fault>",
            MXML_OPAQUE_CALLBACK);
        ASSERT_NE(fault, nullptr);
        COPY_FIELD(header_id_val, "transfercomplete");
        EXPECT_EQ(process_soap_fault(fault), 0);
        mxmlDelete(fault);
    }
    void next_session()
    {
        method_handler inform_resp = get_method_handler("InformResponse");
        ASSERT_NE(inform_resp, nullptr);
        inform_resp(nullptr);
    }
    TempDir dir;
};

TR_download args(const char *key)
{
    TR_download d = {};
    COPY_FIELD(d.command_key, key);
    COPY_FIELD(d.file_type, "1 Firmware Upgrade Image");
    COPY_FIELD(d.url, "http://files.example/fw.bin");
    d.file_size = 200000;
    d.delay_seconds = 30;
    return d;
}

TR_tran_comp outcome(const char *key, int code)
{
    TR_tran_comp tc;
    trf_failed_outcome(key, code, 0x5f000001, 0x5f000002, &tc);
    if (code == 0)
        tc.fault_string[0] = '\0';
    return tc;
}

uint32_t be32(const std::string &s, size_t at)
{
    auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
    return u(at) << 24 | u(at + 1) << 16 | u(at + 2) << 8 | u(at + 3);
}

TEST_F(TransferState, RecordIsVersionedBigEndianAndReadBackWhole)
{
    TR_download d = args("fw-1");
    ASSERT_EQ(trf_add_pending(&d, 0), 0);
    uint32_t attempts = 0;
    ASSERT_EQ(trf_count_attempt(&d, &attempts), 0);
    EXPECT_EQ(attempts, 1u);
    TR_tran_comp up = outcome("up-1", 9011);
    ASSERT_EQ(trf_finish(nullptr, TRF_KIND_UPLOAD, &up), 0);

    std::string rec = item(TRF_STATE_ITEM);
    ASSERT_EQ(rec.size(), 16u + 4 + 20 + 1656 + 4 + 4 + 308);
    EXPECT_EQ(rec.substr(0, 4), "TRST");
    EXPECT_EQ(be32(rec, 4), 2u) << "version";
    EXPECT_EQ(be32(rec, 8), rec.size());
    EXPECT_EQ(be32(rec, 16), 1u) << "one pending download";
    EXPECT_EQ(be32(rec, 20), static_cast<uint32_t>(TRF_WAITING));
    EXPECT_EQ(be32(rec, 24), 1u) << "attempts";
    EXPECT_EQ(be32(rec, 28), static_cast<uint32_t>(TRF_KIND_DOWNLOAD)) << "kind";
    EXPECT_EQ(be32(rec, 32), 0u) << "due at once (high word)";
    EXPECT_EQ(be32(rec, 36), 0u) << "due at once (low word)";
    EXPECT_EQ(rec.substr(40, 5), std::string("fw-1\0", 5));
    EXPECT_EQ(be32(rec, 40 + 872), 200000u) << "FileSize big-endian in the download record";
    size_t outs = 40 + 1656;
    EXPECT_EQ(be32(rec, outs), 1u);
    EXPECT_EQ(be32(rec, outs + 4), static_cast<uint32_t>(TRF_KIND_UPLOAD));
    EXPECT_EQ(be32(rec, outs + 8 + 36), 9011u) << "FaultCode big-endian";

    trf_state st;
    ASSERT_EQ(trf_state_load(&st), TRF_LOAD_OK);
    ASSERT_EQ(st.pending.size(), 1u);
    EXPECT_EQ(memcmp(&st.pending[0].args, &d, sizeof(d)), 0);
    ASSERT_EQ(st.outcomes.size(), 1u);
    EXPECT_EQ(memcmp(&st.outcomes[0].tc, &up, sizeof(up)), 0);

    // The pending download turns into its outcome in one write.
    ASSERT_EQ(trf_set_phase(&d, TRF_INSTALLING), 0);
    TR_tran_comp done = outcome("fw-1", 0);
    ASSERT_EQ(trf_finish(&d, TRF_KIND_DOWNLOAD, &done), 0);
    ASSERT_EQ(trf_state_load(&st), TRF_LOAD_OK);
    EXPECT_TRUE(st.pending.empty());
    ASSERT_EQ(st.outcomes.size(), 2u);
    EXPECT_STREQ(st.outcomes[0].tc.command_key, "up-1");
    EXPECT_STREQ(st.outcomes[1].tc.command_key, "fw-1");
    EXPECT_EQ(st.outcomes[1].kind, static_cast<uint32_t>(TRF_KIND_DOWNLOAD));
}

// Every step fails as a whole on a full store, leaving the stored state.
TEST_F(TransferState, FullStoreRefusesEveryStepAndKeepsTheState)
{
    TR_download d = args("fw-2");
    ASSERT_EQ(trf_add_pending(&d, 0), 0);
    std::string before = item(TRF_STATE_ITEM);
    setenv("TAVEL_FAIL_WRITE", "1+", 1);
    TR_download other = args("fw-3");
    uint32_t attempts = 0;
    TR_tran_comp tc = outcome("fw-2", 0);
    EXPECT_EQ(trf_add_pending(&other, 0), -1);
    EXPECT_EQ(trf_count_attempt(&d, &attempts), -1);
    EXPECT_EQ(trf_set_phase(&d, TRF_INSTALLING), -1);
    EXPECT_EQ(trf_finish(&d, TRF_KIND_DOWNLOAD, &tc), -1);
    unsetenv("TAVEL_FAIL_WRITE");
    EXPECT_EQ(item(TRF_STATE_ITEM), before);

    // The outcome is still sent, from memory, when the store cannot take it.
    setenv("TAVEL_FAIL_WRITE", "1+", 1);
    EXPECT_EQ(report_transfer_outcome(&d, TRF_KIND_DOWNLOAD, &tc), 0);
    unsetenv("TAVEL_FAIL_WRITE");
    EXPECT_EQ(queued_key(), "fw-2");
    EXPECT_EQ(outcome_events_of("M Download"), 1);
    acknowledge();
    EXPECT_EQ(queued_key(), "");
}

struct damage_case {
    const char *what;
    size_t cut;       // bytes kept (0: all)
    size_t flip;      // byte inverted (0: none)
    const char *keys; // the CommandKeys reported failed, comma-separated
    int reports;
};

TEST_F(TransferState, DamagedRecordReportsEveryReadableKeyAsFailed)
{
    const damage_case cases[] = {
        {"a flipped byte in the fault string", 0, 40 + 1656 + 8 + 100, "fw-a,up-b", 2},
        {"cut inside the outcome", 40 + 1656 + 8 + 10, 0, "fw-a,up-b", 2},
        {"cut inside the first download's key", 42, 0, "fw", 1},
        {"another version", 0, 7, "fw-a,up-b", 2},
        {"header only", 12, 0, "", 1},
    };
    for (const damage_case &c : cases) {
        SCOPED_TRACE(c.what);
        trf_state st;
        trf_pending p = {};
        p.phase = TRF_WAITING;
        p.args = args("fw-a");
        st.pending.push_back(p);
        trf_outcome o = {};
        o.kind = TRF_KIND_UPLOAD;
        o.tc = outcome("up-b", 0);
        st.outcomes.push_back(o);
        std::vector<unsigned char> rec = trf_state_encode(&st);
        if (c.flip)
            rec[c.flip] ^= 0xff;
        if (c.cut)
            rec.resize(c.cut);
        put(TRF_STATE_ITEM, std::string(rec.begin(), rec.end()));

        drain_lists();
        init_request();
        init_event_list();
        register_transfer_complete();
        ASSERT_EQ(init_download_phase2(), 0);
        std::string keys;
        int reports = 0;
        for (; reports < 4 && search_req_node("TransferComplete"); reports++) {
            EXPECT_EQ(queued_code(), 9002) << queued_key();
            keys += (keys.empty() ? "" : ",") + queued_key();
            acknowledge();
        }
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(reports, c.reports);
        ASSERT_EQ(trf_state_load(&st), TRF_LOAD_OK) << "replaced by a whole record";
        EXPECT_TRUE(st.pending.empty());
        EXPECT_TRUE(st.outcomes.empty());
    }
}

struct legacy_case {
    const char *what;
    std::string flag, record;
    bool outcome_items;
    const char *key; // reported (or resumed) key
    int code;        // -1: taken up as a pending download
};

// A state written by the agent's earlier layout is read at the first start.
TEST_F(TransferState, EarlierLayoutIsTakenUpAtTheFirstStart)
{
    TR_download d = args("old-dl");
    unsigned char packed[sizeof(TR_download)];
    dl_record_pack(&d, packed);
    std::string dl(reinterpret_cast<char *>(packed), sizeof(packed));
    std::string key32 = std::string("old-tc") + std::string(26, '\0');
    const legacy_case cases[] = {
        {"a download pending", std::string("0\0", 2), dl, false, "old-dl", -1},
        {"an outcome", std::string("1\0", 2), key32, true, "old-tc", 9010},
        // The power cut of the earlier layout: the outcome's key written
        // over the download record, the flag still saying "download".
        {"a cut outcome write", std::string("0\0", 2), key32, false, "old-tc", 9002},
        {"a flag that means nothing", std::string("z\0", 2), key32, false, "old-tc", 9002},
    };
    for (const legacy_case &c : cases) {
        SCOPED_TRACE(c.what);
        int h = open_tavel(0, 0);
        delete_tavel(h, TRF_STATE_ITEM);
        close_tavel(h);
        put(DL_CONF_FLAG_ITEM, c.flag);
        put(DL_CONF_RECORD_ITEM, c.record);
        if (c.outcome_items) {
            put(DL_CONF_START_ITEM, std::string("\x5f\0\0\x01", 4));
            put(DL_CONF_COMPLETE_ITEM, std::string("\x5f\0\0\x02", 4));
            put(DL_CONF_FAULT_CODE_ITEM, std::string("\0\0\x23\x32", 4));
            put(DL_CONF_FAULT_STRING_ITEM, "Download failure" + std::string(240, '\0'));
        }
        trf_state st;
        trf_load_result r = trf_state_load(&st);
        if (c.code < 0) {
            EXPECT_EQ(r, TRF_LOAD_OK);
            ASSERT_EQ(st.pending.size(), 1u);
            EXPECT_STREQ(st.pending[0].args.command_key, c.key);
            EXPECT_EQ(st.pending[0].args.file_size, 200000u);
            EXPECT_TRUE(st.outcomes.empty());
            continue;
        }
        EXPECT_TRUE(st.pending.empty());
        ASSERT_EQ(st.outcomes.size(), 1u);
        EXPECT_STREQ(st.outcomes[0].tc.command_key, c.key);
        EXPECT_EQ(st.outcomes[0].tc.fault_code, c.code);

        drain_lists();
        init_request();
        init_event_list();
        register_transfer_complete();
        ASSERT_EQ(init_download_phase2(), 0);
        EXPECT_EQ(queued_key(), c.key);
        EXPECT_EQ(outcome_events_of("M Download"), 1);
        acknowledge();
        EXPECT_EQ(queued_key(), "");
        // The first change wrote the record and retired the earlier items.
        EXPECT_EQ(item(DL_CONF_FLAG_ITEM), std::string("-1\0", 3));
        ASSERT_EQ(trf_state_load(&st), TRF_LOAD_OK);
        EXPECT_TRUE(st.outcomes.empty());
    }
}

// Outcomes queue up in the order their transfers ended; a TransferComplete
// the ACS faulted is sent again, not replaced by the next one.
TEST_F(TransferState, OutcomesAreSentInOrderEachUntilAcknowledged)
{
    TR_download a = args("dl-a");
    ASSERT_EQ(trf_add_pending(&a, 0), 0);
    TR_tran_comp ta = outcome("dl-a", 9010);
    ASSERT_EQ(report_transfer_outcome(&a, TRF_KIND_DOWNLOAD, &ta), 0);
    EXPECT_EQ(queued_key(), "dl-a");
    acs_fault();
    EXPECT_EQ(queued_key(), "") << "parked until the next session";

    TR_tran_comp tu = outcome("up-b", 0);
    ASSERT_EQ(report_transfer_outcome(nullptr, TRF_KIND_UPLOAD, &tu), 0);
    EXPECT_EQ(queued_key(), "") << "waits behind the faulted one";
    TR_download c = args("dl-c");
    ASSERT_EQ(trf_add_pending(&c, 0), 0);
    TR_tran_comp tcc = outcome("dl-c", 0);
    ASSERT_EQ(report_transfer_outcome(&c, TRF_KIND_DOWNLOAD, &tcc), 0);

    // A restart here: all three come back from the store, oldest first.
    trf_state st;
    ASSERT_EQ(trf_state_load(&st), TRF_LOAD_OK);
    ASSERT_EQ(st.outcomes.size(), 3u);
    EXPECT_TRUE(st.pending.empty());

    // The Inform of a session with three outcomes to report names each,
    // with its CommandKey (TR-069: one M event per outcome).
    using ev = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(outcome_events(), (ev{{"7 TRANSFER COMPLETE", "dl-a"},
                                    {"M Download", "dl-a"},
                                    {"M Upload", "up-b"},
                                    {"M Download", "dl-c"}}));
    next_session();
    EXPECT_EQ(queued_key(), "dl-a");
    EXPECT_EQ(queued_code(), 9010);
    acknowledge();
    EXPECT_EQ(queued_key(), "up-b");
    EXPECT_EQ(outcome_events_of("M Upload"), 1);
    acknowledge();
    EXPECT_EQ(queued_key(), "dl-c");
    // The events name the outcomes still to be acknowledged only.
    EXPECT_EQ(outcome_events_of("M Upload"), 0);
    std::vector<event_record> inform;
    transfer_inform_events(inform, 64);
    std::string download_key;
    for (auto &e : inform)
        if (std::string(e.code) == "M Download")
            download_key = e.command_key;
    EXPECT_EQ(download_key, "dl-c");
    acknowledge();
    EXPECT_EQ(queued_key(), "");
    // Nothing left to report: no TransferComplete announced next time.
    EXPECT_EQ(has_event("7 TRANSFER COMPLETE"), 0);
    EXPECT_TRUE(outcome_events().empty());
    EXPECT_EQ(has_event("M Download"), 0);
    EXPECT_EQ(has_event("M Upload"), 0);
    ASSERT_EQ(trf_state_load(&st), TRF_LOAD_OK);
    EXPECT_TRUE(st.outcomes.empty());
}

// A record of version 1 (pending entries without kind and due time, as
// the agent wrote them before transfers could wait) is read whole: each
// pending entry a download due at once; the next change writes version 2.
TEST_F(TransferState, VersionOneRecordIsReadAsDownloadsDueAtOnce)
{
    TR_download d = args("v1-dl");
    unsigned char packed[sizeof(TR_download)];
    dl_record_pack(&d, packed);
    TR_tran_comp tc = outcome("v1-up", 9011);
    trf_state with_outcome;
    trf_outcome o = {};
    o.kind = TRF_KIND_UPLOAD;
    o.tc = tc;
    with_outcome.outcomes.push_back(o);
    // The outcome bytes are the same in both versions: taken from an
    // encoded record of the current one.
    std::vector<unsigned char> cur = trf_state_encode(&with_outcome);
    std::string body;
    auto put_be = [&body](uint32_t v) {
        for (int k = 3; k >= 0; k--)
            body += static_cast<char>((v >> (8 * k)) & 0xff);
    };
    put_be(1); // one pending
    put_be(TRF_INSTALLING);
    put_be(2); // attempts
    body.append(reinterpret_cast<char *>(packed), sizeof(packed));
    body.append(reinterpret_cast<char *>(cur.data()) + 20, cur.size() - 20);
    std::string rec = "TRST";
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : body) {
        crc ^= c;
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    crc = ~crc;
    std::string head;
    for (uint32_t v : {1u, static_cast<uint32_t>(16 + body.size()), crc})
        for (int k = 3; k >= 0; k--)
            head += static_cast<char>((v >> (8 * k)) & 0xff);
    rec += head + body;
    put(TRF_STATE_ITEM, rec);

    trf_state st;
    ASSERT_EQ(trf_state_load(&st), TRF_LOAD_OK);
    ASSERT_EQ(st.pending.size(), 1u);
    EXPECT_EQ(st.pending[0].kind, static_cast<uint32_t>(TRF_KIND_DOWNLOAD));
    EXPECT_EQ(st.pending[0].phase, static_cast<uint32_t>(TRF_INSTALLING));
    EXPECT_EQ(st.pending[0].attempts, 2u);
    EXPECT_EQ(st.pending[0].due_ms, 0u);
    EXPECT_EQ(memcmp(&st.pending[0].args, &d, sizeof(d)), 0);
    ASSERT_EQ(st.outcomes.size(), 1u);
    EXPECT_EQ(memcmp(&st.outcomes[0].tc, &tc, sizeof(tc)), 0);

    ASSERT_EQ(trf_set_phase(&d, TRF_WAITING), 0);
    EXPECT_EQ(be32(item(TRF_STATE_ITEM), 4), 2u) << "rewritten in the current version";
    ASSERT_EQ(trf_state_load(&st), TRF_LOAD_OK);
    ASSERT_EQ(st.pending.size(), 1u);
    EXPECT_EQ(st.pending[0].attempts, 2u);
    EXPECT_EQ(st.outcomes.size(), 1u);
}

// Downloads and uploads queue together with their due times, up to the
// eight TR-069 asks for (counting those waiting elsewhere); the next one is
// refused with the store unchanged.
TEST_F(TransferState, QueueHoldsEightTransfersOfBothKindsWithTheirTimes)
{
    for (size_t others : {0u, 1u}) {
        SCOPED_TRACE(others);
        int h = open_tavel(0, 0);
        delete_tavel(h, TRF_STATE_ITEM);
        close_tavel(h);
        size_t room = TRF_MAX_QUEUED - others;
        for (size_t i = 0; i < room; i++) {
            trf_pending p = {};
            p.phase = TRF_WAITING;
            p.kind = i % 2 ? TRF_KIND_UPLOAD : TRF_KIND_DOWNLOAD;
            p.due_ms = 0x1234500000000ull + i;
            p.args = args(("t-" + std::to_string(i)).c_str());
            ASSERT_EQ(trf_queue(&p, others), 0) << i;
        }
        std::string before = item(TRF_STATE_ITEM);
        trf_pending more = {};
        more.phase = TRF_WAITING;
        more.args = args("one-too-many");
        EXPECT_EQ(trf_queue(&more, others), TRF_QUEUE_FULL);
        EXPECT_EQ(item(TRF_STATE_ITEM), before);
        EXPECT_EQ(trf_pending_count(), static_cast<int>(room));
        trf_state st;
        ASSERT_EQ(trf_state_load(&st), TRF_LOAD_OK);
        ASSERT_EQ(st.pending.size(), room);
        for (size_t i = 0; i < room; i++) {
            EXPECT_STREQ(st.pending[i].args.command_key, ("t-" + std::to_string(i)).c_str());
            EXPECT_EQ(st.pending[i].kind,
                      static_cast<uint32_t>(i % 2 ? TRF_KIND_UPLOAD : TRF_KIND_DOWNLOAD));
            EXPECT_EQ(st.pending[i].due_ms, 0x1234500000000ull + i);
        }
    }
}

// The scheduler's choice: the earliest due of the waiting ones, the first
// queued on a tie; one being installed is never taken; a due time further
// off than its own delay (the clock went back) counts from now.
TEST(TransferSchedule, NextDueIsTheEarliestWaitingOne)
{
    const uint64_t now = 1700000000000ull;
    auto entry = [](const char *key, uint32_t phase, uint64_t due, uint32_t delay) {
        trf_pending p = {};
        p.phase = phase;
        p.due_ms = due;
        p.args = args(key);
        p.args.delay_seconds = delay;
        return p;
    };
    struct order_case {
        const char *what;
        std::vector<trf_pending> pending;
        int index;
        uint64_t wait_ms;
    };
    const order_case cases[] = {
        {"nothing queued", {}, -1, 0},
        {"one later", {entry("a", TRF_WAITING, now + 5000, 5)}, 0, 5000},
        {"the earlier of two",
         {entry("a", TRF_WAITING, now + 60000, 60), entry("b", TRF_WAITING, now + 5000, 5)},
         1,
         5000},
        {"past ones at once, the first queued first",
         {entry("a", TRF_WAITING, now - 10, 1), entry("b", TRF_WAITING, 0, 0)},
         1,
         0},
        {"one being installed is not taken",
         {entry("a", TRF_INSTALLING, 0, 0), entry("b", TRF_WAITING, now + 100, 1)},
         1,
         100},
        {"a clock gone back: from now", {entry("a", TRF_WAITING, now + 86400000, 30)}, 0, 30000},
    };
    for (const order_case &c : cases) {
        SCOPED_TRACE(c.what);
        trf_state st;
        st.pending = c.pending;
        uint64_t wait = 99;
        EXPECT_EQ(trf_next_due(&st, now, &wait), c.index);
        EXPECT_EQ(wait, c.wait_ms);
    }
}

} // namespace
