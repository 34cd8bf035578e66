// The transfer records as the device stores them (big-endian, byte for
// byte), the transfer-state store's flag life cycle, and the TransferComplete
// request and its response in the request list.
#include "runtime/global_res.h"
#include "session/cpe_req_list.h"
#include "session/event.h"
#include "session/soaparser.h"
#include "session/soap_fault.h"
#include "session/soapgen.h"
#include "transfer/dl_conf.h"
#include "transfer/download.h"
#include "transfer/transfercomplete.h"

#include "testdir.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tavel.h>
#include <vector>

namespace
{

// The Inform's events for the outcomes not yet acknowledged: code and key.
std::vector<std::pair<std::string, std::string>> outcome_events()
{
    // The vector starts empty, so transfer_inform_events puts "7 TRANSFER COMPLETE" first as soon
    // as one outcome is pending; with none it adds nothing. The 64 caps the list's total size.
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
    // The comparison adds 0 or 1, so n counts the events carrying this code, whatever their
    // command key.
    for (auto &e : outcome_events())
        n += e.first == code;
    return n;
}

// Gives each case a store directory of its own and newly initialised request and event lists.
// TAVEL_DIR has to be set before the first store access, and register_transfer_complete also drops
// a parked request and the unstored outcomes that an earlier case left in the module's static
// state.
struct TransferRecords : ::testing::Test {
    void SetUp() override
    {
        setenv("TAVEL_DIR", dir.path().c_str(), 1);
        // The name is joined without a separator, so the directory path has to end in one for
        // dl.conf to lie inside it.
        snprintf(dl_conf_path, PATH_BUF, "%sdl.conf", dir.path().c_str());
        init_request();
        init_event_list();
        register_transfer_complete();
    }
    void TearDown() override
    {
        // The list is circular: it is empty once the head points to itself, and each del_req must
        // unlink the first node or this loop would not end.
        while (cpe_req_list_head.next != &cpe_req_list_head)
            del_req(cpe_req_list_head.next);
        unsetenv("TAVEL_DIR");
    }
    std::string item(unsigned id)
    {
        std::string buf(4096, '\0');
        int h = open_tavel(0, 0);
        int n = read_tavel(h, id, buf.data(), static_cast<int>(buf.size()), 0);
        close_tavel(h);
        // A failed read (negative n) becomes an empty string, so a missing item shows up as a size
        // or content mismatch.
        buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return buf;
    }
    TempDir dir;
};

TEST_F(TransferRecords, DownloadRecordIsStoredByteForByteBigEndian)
{
    // These offsets fix the in-memory layout that the substr checks below rely on. success_url
    // spans 1140 to 1397, 257 bytes; a failure_url of the same length ends at 1654, which 4-byte
    // alignment rounds up to the 1656 bytes expected of the stored record.
    static_assert(offsetof(TR_download, file_size) == 872);
    static_assert(offsetof(TR_download, target_file_name) == 876);
    static_assert(offsetof(TR_download, delay_seconds) == 1136);
    static_assert(offsetof(TR_download, success_url) == 1140);
    static_assert(offsetof(TR_download, failure_url) == 1397);
    static_assert(offsetof(TR_tran_comp, fault_code) == 36);
    static_assert(offsetof(TR_tran_comp, start_time) == 300);

    // Zeroed as a whole because the memcmp further down compares every byte, including unused
    // string tails and padding.
    TR_download rec = {};
    strcpy(rec.command_key, "key-1");
    strcpy(rec.file_type, "1 Firmware Upgrade Image");
    strcpy(rec.url, "http://files.example/fw.bin");
    strcpy(rec.username, "u");
    strcpy(rec.password, "p");
    // Four different bytes in each number make any swapped byte order visible.
    rec.file_size = 0x01020304;
    rec.delay_seconds = 0x0a0b0c0d;
    strcpy(rec.failure_url, "http://f/");
    ASSERT_EQ(write_dl_conf(dl_conf_path, DL_FLAG_DOWNLOAD, &rec), 0);

    std::string stored = item(DL_CONF_RECORD_ITEM);
    ASSERT_EQ(stored.size(), 1656u);
    // The explicit length keeps the terminating NUL in the expected string; a plain literal would
    // stop before it.
    EXPECT_EQ(stored.substr(0, 6), std::string("key-1\0", 6));
    EXPECT_EQ(stored.substr(33, 24), "1 Firmware Upgrade Image");
    EXPECT_EQ(stored.substr(98, 27), "http://files.example/fw.bin");
    EXPECT_EQ(stored.substr(355, 2), std::string("u\0", 2));
    EXPECT_EQ(stored.substr(612, 2), std::string("p\0", 2));
    EXPECT_EQ(stored.substr(872, 4), "\x01\x02\x03\x04");
    EXPECT_EQ(stored.substr(1136, 4), "\x0a\x0b\x0c\x0d");
    EXPECT_EQ(stored.substr(1397, 9), "http://f/");
    // The flag is stored as text with its NUL, unlike the binary numbers in the record.
    EXPECT_EQ(item(DL_CONF_FLAG_ITEM), std::string("0\0", 2));

    // Peeking leaves the download pending; reading empties the store.
    TR_download back = {};
    ASSERT_EQ(peek_dl_conf(dl_conf_path, &back), 0);
    EXPECT_EQ(memcmp(&back, &rec, sizeof(rec)), 0);
    EXPECT_EQ(flag_dl_conf(dl_conf_path), DL_FLAG_DOWNLOAD);
    memset(&back, 0, sizeof(back));
    ASSERT_EQ(read_dl_conf(dl_conf_path, &back), 0);
    EXPECT_EQ(back.file_size, 0x01020304u);
    EXPECT_STREQ(back.failure_url, "http://f/");
    EXPECT_EQ(flag_dl_conf(dl_conf_path), DL_FLAG_NONE);
    EXPECT_EQ(read_dl_conf(dl_conf_path, &back), -1) << "read back at most once";
    EXPECT_EQ(write_dl_conf(dl_conf_path, 2, &rec), -1);
}

// The four bytes of v, highest first: 9010 is 0x2332 and gives 00 00 23 32.
std::string be(uint32_t v)
{
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// Serialises the current xmlroot and frees it, so it works once per generated message; clearing
// the pointer keeps later code from using the freed tree. A failed save gives "", which no find
// below matches.
std::string envelope()
{
    std::vector<char> buf(8192);
    int n = save_soap_string(xmlroot, buf.data(), buf.size());
    mxmlDelete(xmlroot);
    xmlroot = nullptr;
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : "";
}

// The store holds a download's outcome until the ACS acknowledges it; a
// wrong header ID is refused and the request stays; a fault parks it until
// the next session's InformResponse.
TEST_F(TransferRecords, OutcomeIsReportedUntilAcknowledged)
{
    EXPECT_EQ(flag_dl_conf(dl_conf_path), -2) << "never written";
    EXPECT_EQ(init_download_phase2(), 0);
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 0);

    TR_tran_comp tc = {};
    // With its NUL this key fills exactly the 32 bytes expected of the record item below.
    strcpy(tc.command_key, "0123456789012345678901234567890"); // 31 characters
    tc.fault_code = 9010;
    strcpy(tc.fault_string, "Download failure");
    tc.start_time = 0x5f000001;
    tc.complete_time = 0x5f000002;
    ASSERT_EQ(write_dl_conf(dl_conf_path, DL_FLAG_TRANSFER, &tc), 0);
    EXPECT_EQ(item(DL_CONF_FLAG_ITEM), std::string("1\0", 2));
    EXPECT_EQ(item(DL_CONF_RECORD_ITEM).size(), 32u);
    EXPECT_EQ(item(DL_CONF_START_ITEM), be(0x5f000001));
    EXPECT_EQ(item(DL_CONF_COMPLETE_ITEM), be(0x5f000002));
    EXPECT_EQ(item(DL_CONF_FAULT_CODE_ITEM), be(9010));
    // The item has a fixed width: the 16 characters of "Download failure" do not shorten it.
    EXPECT_EQ(item(DL_CONF_FAULT_STRING_ITEM).size(), 256u);

    // Start-up: queued with its events, the store untouched until the answer.
    ASSERT_EQ(init_download_phase2(), 0);
    // offer_next returns 0 at once when a TransferComplete is already queued, before it looks at
    // the store.
    ASSERT_EQ(init_download_phase2(), 0) << "a second start-up pass queues nothing twice";
    ASSERT_EQ(count_req_list(&cpe_req_list_head), 1);
    EXPECT_EQ(has_event("7 TRANSFER COMPLETE"), 1);
    // This event is not in the event list: transfer_inform_events derives it from the stored
    // outcome, naming anything but an upload "M Download".
    EXPECT_EQ(outcome_events_of("M Download"), 1);
    EXPECT_EQ(flag_dl_conf(dl_conf_path), DL_FLAG_TRANSFER);

    ASSERT_TRUE(gen_xml_header());
    // Building the request runs gen_tran_comp_method, which also sets header_id_val to the ID
    // expected in the envelope.
    ASSERT_EQ(insert_request(search_req_node("TransferComplete"), xmlroot), 0);
    std::string env = envelope();
    EXPECT_NE(env.find("<cwmp:ID SOAP-ENV:mustUnderstand=\"1\">transfercomplete</cwmp:ID>"),
              std::string::npos)
        << env;
    // 0x5f000001 is 1593835521 seconds after the epoch, which is 04:05:21 UTC on 2020-07-04.
    EXPECT_NE(
        env.find("<cwmp:TransferComplete><CommandKey>0123456789012345678901234567890"
                 "</CommandKey><FaultStruct><FaultCode>9010</FaultCode><FaultString>"
                 "Download "
                 "failure</FaultString></FaultStruct><StartTime>2020-07-04T04:05:21Z</StartTime>"),
        std::string::npos)
        << env;
    EXPECT_NE(env.find("<CompleteTime>2020-07-04T04:05:22Z</CompleteTime>"), std::string::npos)
        << env;

    // Any non-empty ID other than "transfercomplete" is refused before the request is looked up;
    // an empty one would be accepted.
    COPY_FIELD(header_id_val, "inform");
    EXPECT_EQ(process_tran_comp_resp(nullptr), -1);
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 1) << "a wrong ID leaves the request queued";

    // A fault: parked (nothing queued for the rest of this session), the
    // event raised again, and back at the next InformResponse.
    mxml_node_t *fault = mxmlLoadString(
        nullptr, "<Fault><FaultCode>8005</FaultCode><FaultString>Retry</FaultString></Fault>",
        MXML_OPAQUE_CALLBACK);
    ASSERT_NE(fault, nullptr);
    COPY_FIELD(header_id_val, "transfercomplete");
    // Removed first, so that finding the event after the fault proves the fault handler raised it
    // again.
    del_event("7 TRANSFER COMPLETE");
    EXPECT_EQ(process_soap_fault(fault), 0);
    mxmlDelete(fault);
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 0);
    EXPECT_EQ(has_event("7 TRANSFER COMPLETE"), 1);
    method_handler inform_resp = get_method_handler("InformResponse");
    ASSERT_NE(inform_resp, nullptr);
    // The registered handler wraps the earlier InformResponse handler: it runs that one first, if
    // there is one, then queues the parked record again.
    inform_resp(nullptr);
    ASSERT_EQ(count_req_list(&cpe_req_list_head), 1);
    EXPECT_EQ(flag_dl_conf(dl_conf_path), DL_FLAG_TRANSFER);

    COPY_FIELD(header_id_val, "transfercomplete");
    // Parking left the note of the outcome in flight unchanged, so this answer still removes the
    // right one from the store. Nothing is left to offer after it.
    EXPECT_EQ(process_tran_comp_resp(nullptr), 0);
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 0);
    EXPECT_EQ(flag_dl_conf(dl_conf_path), DL_FLAG_NONE) << "acknowledged: the store is empty";
    EXPECT_EQ(init_download_phase2(), 0);
    EXPECT_EQ(count_req_list(&cpe_req_list_head), 0);
}

} // namespace
