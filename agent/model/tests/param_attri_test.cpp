// The attribute store: attri.conf byte layout, its store copy, the changes
// of SetParameterAttributes and instance removal, and its use at start-up.
#include "model/TRF_param.h"
#include "model/param_attri.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "testdir.h"

#include <tavel.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

// One decoded record in plain C++ types, so the tests can compare what is in the file without
// going through the code that wrote it.
struct Rec {
    std::string name;
    int noti;
    std::string access;
};

// Gives each test its own directory for both attri.conf and the store, and starts it with no
// object tree. The paths and the tree are globals that outlive a fixture object, so SetUp has to
// set them again for every test. No attri.conf exists after SetUp: a test either calls init_attr,
// writes the file itself, or relies on its absence.
class AttriTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        def_level = 0;
        tr181 = 0;
        handle = nullptr;
        path_ = dir_.path() + "attri.conf";
        COPY_FIELD(attri_conf_path, path_.c_str());
        setenv("TAVEL_DIR", dir_.sub("store").c_str(), 1);
        free_object_tree();
    }
    void TearDown() override { free_object_tree(); }

    // The count and the notification are stored in network byte order. Copying through memcpy
    // avoids an unaligned read, and the caller must make sure that off + 4 bytes exist.
    static uint32_t be32(const std::string &b, size_t off)
    {
        uint32_t v;
        memcpy(&v, b.data() + off, 4);
        return ntohl(v);
    }

    // Decodes attri.conf from its bytes, checking the layout on the way.
    std::vector<Rec> records()
    {
        std::string b = read_file(path_);
        EXPECT_GE(b.size(), 4u);
        // EXPECT_GE only records the failure and carries on, so this return is what keeps be32
        // from reading past a short buffer.
        if (b.size() < 4)
            return {};
        uint32_t n = be32(b, 0);
        // A record takes 332 bytes: 260 for the path, 4 for the notification, 68 for the access
        // list. Two records therefore need a file of exactly 4 + 664 = 668 bytes.
        EXPECT_EQ(b.size(), 4 + 332 * n) << "the file ends after the last counted record";
        std::vector<Rec> out;
        // The second condition bounds the loop by the real size, so a count larger than the file
        // fails the check above but is never read out of bounds.
        for (uint32_t i = 0; i < n && 4 + 332 * (i + 1) <= b.size(); i++) {
            const char *r = b.data() + 4 + 332 * i;
            // Both text fields need a NUL inside their own bytes, because the std::string
            // constructors below read up to the first one.
            EXPECT_NE(memchr(r, 0, 260), nullptr);
            EXPECT_NE(memchr(r + 264, 0, 68), nullptr);
            out.push_back({std::string(r), static_cast<int>(be32(b, 4 + 332 * i + 260)),
                           std::string(r + 264)});
        }
        return out;
    }

    // The store copy: chunks from 0x300031 up to the end mark, concatenated.
    static std::string store_copy(bool *ended = nullptr)
    {
        std::string all;
        int h = open_tavel(0, 0);
        if (ended)
            *ended = false;
        // At 1024 bytes a chunk, 64 ids cover 65536 bytes, enough for 197 records. A larger store
        // needs its own loop, as in the test of the record limit.
        for (unsigned id = ATTR_STORE_BASE; id < ATTR_STORE_BASE + 64; id++) {
            char buf[2048];
            int n = read_tavel(h, id, buf, sizeof(buf), 0);
            if (n <= 0) {
                // A read of 0 is the end mark and a negative one a missing record. Both stop the
                // loop, and only this flag tells the caller which it was.
                if (ended)
                    *ended = n == 0;
                break;
            }
            // The buffer is twice the allowed chunk size so that an oversized chunk would arrive
            // whole and be caught here.
            EXPECT_LE(n, 1024);
            all.append(buf, static_cast<size_t>(n));
        }
        close_tavel(h);
        return all;
    }

    // Detects whether attri.conf was replaced: a write puts a new file at the path, so an equal
    // inode before and after a call means that no write took place. The file must exist, since a
    // failed stat gives 0 both times.
    ino_t inode()
    {
        struct stat st = {};
        stat(path_.c_str(), &st);
        return st.st_ino;
    }

    // Builds a parameter as it would stand in memory. handle_conf compares requests with these
    // values and updates them, so a test that reuses the object carries its state from one call to
    // the next.
    static TRFParam make_param(int noti, const char *access = "Subscriber")
    {
        TRFParam p = {};
        strcpy(p.name, "P");
        p.type = 's';
        p.rw = 2;
        p.noti = noti;
        p.noti_rw = 1;
        COPY_FIELD(p.access_list, access);
        return p;
    }
    // The two change flags decide which values count: with nc or ac at 0 the matching value is
    // carried in the request but must be ignored.
    static SetParamAttr req(const char *name, int nc, int noti, int ac = 0, const char *acc = "")
    {
        SetParamAttr r = {};
        COPY_FIELD(r.name, name);
        r.notification_change = nc;
        r.notification = noti;
        r.access_list_change = ac;
        COPY_FIELD(r.access_list, acc);
        return r;
    }

    TempDir dir_;
    std::string path_;
};

TEST_F(AttriTest, NewFileHoldsCountZeroAndOneStoreRecord)
{
    ASSERT_EQ(init_attr(), 0);
    EXPECT_EQ(read_file(path_), std::string(4, '\0'));
    int h = open_tavel(0, 0);
    char buf[16];
    EXPECT_EQ(read_tavel(h, ATTR_STORE_BASE, buf, sizeof(buf), 0), 4);
    // Creating the file stores just the 4-byte count, so the next id is missing (-1) and not an
    // end mark (0). Later writes do add the mark.
    EXPECT_EQ(read_tavel(h, ATTR_STORE_BASE + 1, buf, sizeof(buf), 0), -1) << "no end write";
    close_tavel(h);
    // An existing file is left as it is.
    write_file(path_, std::string("\0\0\0\0", 4));
    ino_t before = inode();
    ASSERT_EQ(init_attr(), 0);
    EXPECT_EQ(inode(), before);
    int count = -1;
    EXPECT_EQ(read_attr_conf(ATTR_OP_COUNT, &count), 0);
    EXPECT_EQ(count, 0);
    // Unknown operation codes are rejected with -1.
    EXPECT_EQ(write_attr_conf(7, 0), -1);
    EXPECT_EQ(edit_attri_conf(9, nullptr, 0), -1);
}

// Takes one parameter through 0, 2, 2 again, 1 and 0. The file is expected to hold a record only
// while the notification differs from 0.
TEST_F(AttriTest, NotificationChangesStoreReplaceAndRemoveRecords)
{
    ASSERT_EQ(init_attr(), 0);
    const char *path = "InternetGatewayDevice.DeviceInfo.SoftwareVersion";
    TRFParam p = make_param(0);

    SetParamAttr r = req(path, 1, 2);
    ASSERT_EQ(handle_conf(path, &p, &r), 0);
    EXPECT_EQ(p.noti, 2);
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].name, path);
    EXPECT_EQ(recs[0].noti, 2);
    // The request changed the notification only; the access list in the record comes from the
    // parameter, since a record holds both values.
    EXPECT_EQ(recs[0].access, "Subscriber");
    bool ended = false;
    EXPECT_EQ(store_copy(&ended), read_file(path_));
    EXPECT_TRUE(ended);

    // The same value again writes nothing: the file is not even replaced.
    ino_t before = inode();
    ASSERT_EQ(handle_conf(path, &p, &r), 0);
    EXPECT_EQ(inode(), before);

    // 2 -> 1 replaces the record in place.
    r = req(path, 1, 1);
    ASSERT_EQ(handle_conf(path, &p, &r), 0);
    recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].noti, 1);

    // Back to 0 removes it, access list and all.
    r = req(path, 1, 0);
    ASSERT_EQ(handle_conf(path, &p, &r), 0);
    EXPECT_EQ(p.noti, 0);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(store_copy(), std::string(4, '\0'));
    // Removing what is not stored is no error and writes nothing.
    before = inode();
    // Without this the parameter would already be at 0, and the request would end as "no change"
    // before any lookup in the file. Setting 2 by hand makes it a real change for which no record
    // exists.
    p.noti = 2;
    ASSERT_EQ(handle_conf(path, &p, &r), 0);
    EXPECT_EQ(inode(), before);
}

TEST_F(AttriTest, AccessListChanges)
{
    ASSERT_EQ(init_attr(), 0);
    const char *path = "InternetGatewayDevice.X";
    TRFParam p = make_param(1);
    ino_t before = inode();
    SetParamAttr same = req(path, 0, 0, 1, "Subscriber");
    ASSERT_EQ(handle_conf(path, &p, &same), 0);
    EXPECT_EQ(inode(), before) << "an unchanged access list writes nothing";

    // An empty list is a value of its own: it differs from "Subscriber" and is stored as a record
    // with an empty field, not treated as "nothing given".
    SetParamAttr empty = req(path, 0, 0, 1, "");
    ASSERT_EQ(handle_conf(path, &p, &empty), 0);
    EXPECT_STREQ(p.access_list, "");
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].noti, 1) << "the current notification goes with it";
    EXPECT_EQ(recs[0].access, "");

    // Neither change: success, nothing written.
    before = inode();
    // Both flags are 0, so neither the 2 nor the "x" may reach the parameter or the file.
    SetParamAttr none = req(path, 0, 2, 0, "x");
    ASSERT_EQ(handle_conf(path, &p, &none), 0);
    EXPECT_EQ(inode(), before);
    EXPECT_EQ(p.noti, 1);
}

// Uses the record functions directly, without a parameter. Records are addressed by their
// zero-based position, so a deletion moves the later ones down: with A, B, C stored, deleting
// index 1 leaves C at index 1.
TEST_F(AttriTest, EditsKeepOrderAndExactLength)
{
    ASSERT_EQ(init_attr(), 0);
    TR_param_attr a = {"InternetGatewayDevice.A", 1, "Subscriber"};
    TR_param_attr b = {"InternetGatewayDevice.B", 2, ""};
    TR_param_attr c = {"InternetGatewayDevice.C", 1, "Subscriber"};
    TR_param_attr d = {"InternetGatewayDevice.D", 2, "Subscriber"};
    for (const TR_param_attr *r : {&a, &b, &c})
        ASSERT_EQ(edit_attri_conf(ATTR_EDIT_ADD, r, 0), 0);
    EXPECT_EQ(param_in_attri_conf("InternetGatewayDevice.B"), 1);
    // -2 means that the file was read but holds no such path; an unreadable file gives -1 instead.
    EXPECT_EQ(param_in_attri_conf("InternetGatewayDevice."), -2) << "exact paths only";

    ASSERT_EQ(edit_attri_conf(ATTR_EDIT_DEL, nullptr, 1), 0);
    EXPECT_EQ(read_file(path_).size(), 4u + 2 * 332);
    ASSERT_EQ(edit_attri_conf(ATTR_EDIT_ADD, &d, 0), 0);
    auto recs = records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].name, "InternetGatewayDevice.A");
    EXPECT_EQ(recs[1].name, "InternetGatewayDevice.C");
    EXPECT_EQ(recs[2].name, "InternetGatewayDevice.D");
    EXPECT_EQ(recs[2].noti, 2);

    // A change takes the notification and access list from the argument but keeps the stored path,
    // so this name must not show up in the file.
    TR_param_attr change = {"ignored", 0, "Everybody"};
    ASSERT_EQ(edit_attri_conf(ATTR_EDIT_CHANGE, &change, 1), 0);
    recs = records();
    EXPECT_EQ(recs[1].name, "InternetGatewayDevice.C");
    EXPECT_EQ(recs[1].noti, 0);
    EXPECT_EQ(recs[1].access, "Everybody");
    EXPECT_EQ(edit_attri_conf(ATTR_EDIT_DEL, nullptr, 3), -1) << "index past the end";

    // 1000 bytes of records: the store copy spans two chunks and an end mark.
    bool ended = false;
    EXPECT_EQ(store_copy(&ended), read_file(path_));
    EXPECT_TRUE(ended);
    // A fourth record brings the file to 4 + 4 * 332 = 1332 bytes, which the copy has to split
    // into chunks of at most 1024.
    ASSERT_EQ(edit_attri_conf(ATTR_EDIT_ADD, &a, 0), 0);
    EXPECT_EQ(read_file(path_).size(), 4u + 4 * 332);
    EXPECT_EQ(store_copy(&ended), read_file(path_));
    EXPECT_TRUE(ended);
    EXPECT_FALSE(file_exists(path_ + ".tmp")) << "no temporary file is left behind";
}

// Removal goes by path prefix, and the final dot matters: "WANDevice.1." matches the first and
// third names at any depth but not "WANDevice.11.", which plain "WANDevice.1" would also match.
TEST_F(AttriTest, DeletingAnInstanceDropsOnlyItsRecords)
{
    ASSERT_EQ(init_attr(), 0);
    const char *names[] = {
        "InternetGatewayDevice.WANDevice.1.WANConnectionDeviceNumberOfEntries",
        "InternetGatewayDevice.WANDevice.11.WANConnectionDeviceNumberOfEntries",
        "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.Enable",
        "InternetGatewayDevice.DeviceInfo.SoftwareVersion",
    };
    for (const char *n : names) {
        TR_param_attr r = {};
        COPY_FIELD(r.name, n);
        r.notification = 2;
        ASSERT_EQ(edit_attri_conf(ATTR_EDIT_ADD, &r, 0), 0);
    }
    ino_t before = inode();
    EXPECT_EQ(del_attri_conf("InternetGatewayDevice.LANDevice.1.", nullptr), 0);
    EXPECT_EQ(inode(), before) << "nothing to remove, nothing written";

    ASSERT_EQ(del_attri_conf("InternetGatewayDevice.WANDevice.1.", nullptr), 0);
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].name, names[1]);
    EXPECT_EQ(recs[1].name, names[3]);
    EXPECT_EQ(store_copy(), read_file(path_));
}

// init_attr is not called, so the first reads find no file at all. Every damaged form has to give
// -1 and not a partial list.
TEST_F(AttriTest, DamagedFilesAreReadErrors)
{
    int count = 0;
    TR_param_attr *recs = nullptr;
    EXPECT_EQ(read_attr_conf(ATTR_OP_RECORDS, &count, &recs), -1) << "missing file";
    EXPECT_EQ(param_in_attri_conf("InternetGatewayDevice.A"), -1);
    // The lengths are passed explicitly because the strings contain NUL bytes. The last count,
    // 0x7fffffff, is positive, but multiplied by 332 it no longer fits in 32 bits.
    const std::string bad[] = {
        std::string("\0\0", 2),                                  // short count
        std::string("\0\0\0\x02", 4) + std::string(332, 'a'),    // count beyond the file
        std::string("\xff\xff\xff\xff", 4),                      // negative count
        std::string("\x7f\xff\xff\xff", 4) + std::string(10, 0), // absurd count
    };
    for (const std::string &b : bad) {
        write_file(path_, b);
        EXPECT_EQ(read_attr_conf(ATTR_OP_RECORDS, &count, &recs), -1);
        TRFParam p = make_param(0);
        SetParamAttr r = req("InternetGatewayDevice.A", 1, 2);
        EXPECT_EQ(handle_conf("InternetGatewayDevice.A", &p, &r), -1);
        // The parameter is updated even though storing failed with -1. A full store behaves
        // differently: ATTR_FULL leaves the parameter as it was.
        EXPECT_EQ(p.noti, 2) << "the in-memory value changes all the same";
    }
    // A path filling its field is read back terminated.
    std::string full = std::string("\0\0\0\x01", 4) + std::string(332, 'x');
    write_file(path_, full);
    ASSERT_EQ(read_attr_conf(ATTR_OP_RECORDS, &count, &recs), 0);
    ASSERT_EQ(count, 1);
    // The last byte of each field gives way to the terminator: 259 characters remain of the
    // 260-byte path, and 65 of the access list.
    EXPECT_EQ(strlen(recs[0].name), 259u);
    EXPECT_EQ(strlen(recs[0].access_list), 65u);
    // After a successful read the record array belongs to the caller, who releases it with free.
    free(recs);
}

// Each free_object_tree and init_object_tree pair stands for a restart: values in memory are lost,
// and only param.xml and attri.conf carry over.
TEST_F(AttriTest, StartupAppliesRecordsAndDropsUnknownPaths)
{
    std::string xml = dir_.path() + "param.xml";
    write_file(xml, "<!--Param.xml--><TR069><m><obj name=\"InternetGatewayDevice\" rw=\"0\">"
                    "<param name=\"A\" type=\"s\" rw=\"0\" dev_func=\"f\" noti=\"1\"/>"
                    "<param name=\"B\" type=\"s\" rw=\"0\" dev_func=\"f\"/>"
                    "</obj></m><f><lib name=\"l\"/></f></TR069>");
    COPY_FIELD(param_conf_path, xml.c_str());
    unlink(path_.c_str());
    ASSERT_EQ(init_object_tree(), 0) << "a missing attri.conf is created";
    EXPECT_EQ(read_file(path_), std::string(4, '\0'));
    EXPECT_EQ(search_param("InternetGatewayDevice.A")->noti, 1);

    TR_param_attr a = {"InternetGatewayDevice.A", 0, "Nobody"};
    TR_param_attr b = {"InternetGatewayDevice.B", 2, "Subscriber"};
    ASSERT_EQ(edit_attri_conf(ATTR_EDIT_ADD, &a, 0), 0);
    ASSERT_EQ(edit_attri_conf(ATTR_EDIT_ADD, &b, 0), 0);
    free_object_tree();
    ASSERT_EQ(init_object_tree(), 0);
    // param.xml gives A a notification of 1, so this shows that a stored 0 overrides the default
    // and is not taken for "not set".
    EXPECT_EQ(search_param("InternetGatewayDevice.A")->noti, 0);
    EXPECT_STREQ(search_param("InternetGatewayDevice.A")->access_list, "Nobody");
    EXPECT_EQ(search_param("InternetGatewayDevice.B")->noti, 2);

    // A record naming no parameter (an instance deleted meanwhile, another
    // data model) is dropped from the file; the others still apply.
    TR_param_attr gone = {"InternetGatewayDevice.C", 2, "Subscriber"};
    ASSERT_EQ(edit_attri_conf(ATTR_EDIT_ADD, &gone, 0), 0);
    free_object_tree();
    ASSERT_EQ(init_object_tree(), 0);
    EXPECT_EQ(search_param("InternetGatewayDevice.B")->noti, 2);
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].name, "InternetGatewayDevice.A");
    EXPECT_EQ(recs[1].name, "InternetGatewayDevice.B");
    EXPECT_EQ(store_copy(), read_file(path_));
}

// Every damaged attri.conf: the start goes on, the file becomes sound again
// (from the store copy when that is sound, else empty), and only records
// naming parameters of the tree are applied.
TEST_F(AttriTest, DamagedFilesNeverStopTheStart)
{
    std::string xml = dir_.path() + "param.xml";
    write_file(xml, "<!--Param.xml--><TR069><m><obj name=\"InternetGatewayDevice\" rw=\"0\">"
                    "<param name=\"A\" type=\"s\" rw=\"0\" dev_func=\"f\"/>"
                    "<param name=\"B\" type=\"s\" rw=\"0\" dev_func=\"f\"/>"
                    "</obj></m><f><lib name=\"l\"/></f></TR069>");
    COPY_FIELD(param_conf_path, xml.c_str());
    // Builds a raw record by hand, independent of the code under test. The zero fill supplies the
    // terminators, so the name must stay below 260 bytes and the list below 68.
    auto record = [](const char *name, int noti, const char *acl) {
        std::string r(332, '\0');
        memcpy(&r[0], name, strlen(name));
        uint32_t be = htonl(static_cast<uint32_t>(noti));
        memcpy(&r[260], &be, 4);
        memcpy(&r[264], acl, strlen(acl));
        return r;
    };
    auto count = [](uint32_t n) {
        n = htonl(n);
        return std::string(reinterpret_cast<const char *>(&n), 4);
    };
    std::string a2 = record("InternetGatewayDevice.A", 2, "Subscriber");
    std::string b1 = record("InternetGatewayDevice.B", 1, "");
    std::string random;
    // A fixed formula gives the same bytes on every run. The first four are 07 8a 0d 90, a count
    // of over 126 million records in a 997-byte file.
    for (int i = 0; i < 997; i++)
        random += static_cast<char>((i * 131 + 7) % 256);
    std::string sound = count(2) + a2 + b1;
    std::string garbled_name = record("InternetGatewayDevice.A", 2, "");
    // Fills the whole path field, leaving no terminator in it.
    memset(&garbled_name[0], 'x', 260);
    std::string bad_noti = record("InternetGatewayDevice.B", 7, "");
    struct {
        const char *what;
        std::string file;
        bool store_copy_sound;
        int a_noti, b_noti; // applied; -1: the param.xml default 0
        size_t kept;
    } cases[] = {
        {"empty", "", false, -1, -1, 0},
        {"two bytes", std::string("\0\x01", 2), false, -1, -1, 0},
        {"count beyond its records", count(3) + a2 + b1, false, -1, -1, 0},
        {"negative count", count(0xfffffffe) + a2, false, -1, -1, 0},
        {"unknown name", count(2) + record("InternetGatewayDevice.Gone.1.X", 2, "") + b1, false, -1,
         1, 1},
        {"garbled name", count(2) + garbled_name + a2, false, 2, -1, 1},
        {"notification out of range", count(2) + a2 + bad_noti, false, 2, -1, 1},
        {"random bytes", random, false, -1, -1, 0},
        {"empty, sound store copy", "", true, 2, 1, 2},
        {"random bytes, sound store copy", random, true, 2, 1, 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The store copy: the sound file, or a copy torn before its end.
        int h = open_tavel(0, 0);
        // The unsound copy skips the first byte of the sound one. Its count then reads 00 00 02
        // 49, that is 585 records in 667 bytes, so it cannot be used for recovery.
        ASSERT_EQ(write_tavel(h, ATTR_STORE_BASE,
                              c.store_copy_sound ? sound.data() : sound.data() + 1,
                              static_cast<int>(sound.size() - (c.store_copy_sound ? 0 : 1)), 0),
                  0);
        // The sound data is 668 bytes and fits one chunk, so the end mark belongs at the very next
        // id.
        ASSERT_EQ(write_tavel(h, ATTR_STORE_BASE + 1, nullptr, 0, TAVEL_FLAG_END), 0);
        close_tavel(h);
        write_file(path_, c.file);
        free_object_tree();
        ASSERT_EQ(init_object_tree(), 0);
        EXPECT_EQ(search_param("InternetGatewayDevice.A")->noti, c.a_noti < 0 ? 0 : c.a_noti);
        EXPECT_EQ(search_param("InternetGatewayDevice.B")->noti, c.b_noti < 0 ? 0 : c.b_noti);
        EXPECT_EQ(records().size(), c.kept);
        // Whatever the start kept must be in both places, so a repaired file also replaces an
        // unsound store copy.
        EXPECT_EQ(store_copy(), read_file(path_));
        int n = -1;
        EXPECT_EQ(read_attr_conf(ATTR_OP_COUNT, &n), 0);
    }
}

// The store copy ends below the transfer records: the record that would
// carry it to 0x300100 is refused and nothing changes.
TEST_F(AttriTest, StoreCopyStaysBelowTheTransferRecords)
{
    // 635 records take 4 + 635 * 332 = 210824 bytes, or 206 chunks. Starting at 0x300031, the end
    // mark lands on 0x3000ff, the last id below the limit. One more record needs 207 chunks and
    // would put the mark on 0x300100.
    ASSERT_EQ(ATTR_MAX_RECORDS, 635);
    int h = open_tavel(0, 0);
    const char mark[] = "transfer state";
    // A marker at the first id after the attribute range; it must come back unchanged after the
    // largest possible write.
    ASSERT_EQ(write_tavel(h, ATTR_STORE_LIMIT, mark, sizeof(mark), 0), 0);
    close_tavel(h);
    std::vector<TR_param_attr> recs(ATTR_MAX_RECORDS + 1);
    for (size_t i = 0; i < recs.size(); i++) {
        snprintf(recs[i].name, sizeof(recs[i].name), "InternetGatewayDevice.P%zu", i);
        recs[i].notification = 1;
    }
    EXPECT_EQ(write_attr_conf(ATTR_OP_RECORDS, ATTR_MAX_RECORDS + 1, recs.data()), ATTR_FULL);
    EXPECT_FALSE(file_exists(path_)) << "nothing written";
    ASSERT_EQ(write_attr_conf(ATTR_OP_RECORDS, ATTR_MAX_RECORDS, recs.data()), 0);
    EXPECT_EQ(edit_attri_conf(ATTR_EDIT_ADD, &recs[ATTR_MAX_RECORDS], 0), ATTR_FULL);
    TRFParam p = make_param(0);
    SetParamAttr r = req("InternetGatewayDevice.New", 1, 2);
    EXPECT_EQ(handle_conf("InternetGatewayDevice.New", &p, &r), ATTR_FULL);
    EXPECT_EQ(p.noti, 0) << "a refused attribute changes nothing";
    // A stored record may still change, and the copy is whole.
    SetParamAttr change = req("InternetGatewayDevice.P3", 1, 2);
    // P3 is already stored, so the change replaces a record and the count stays at 635. Only
    // growth is refused.
    EXPECT_EQ(handle_conf("InternetGatewayDevice.P3", &p, &change), 0);
    EXPECT_EQ(records().size(), static_cast<size_t>(ATTR_MAX_RECORDS));
    std::string copy;
    h = open_tavel(0, 0);
    char buf[1024];
    unsigned id = ATTR_STORE_BASE;
    // Reads on without the 64-chunk bound of store_copy, since this copy has 206. It stops with id
    // at the end mark, which the check below relies on.
    for (int n; (n = read_tavel(h, id, buf, sizeof(buf), 0)) > 0; id++)
        copy.append(buf, static_cast<size_t>(n));
    EXPECT_LT(id, ATTR_STORE_LIMIT) << "the end mark is below the transfer records";
    char kept[32] = {};
    EXPECT_EQ(read_tavel(h, ATTR_STORE_LIMIT, kept, sizeof(kept), 0),
              static_cast<int>(sizeof(mark)));
    EXPECT_STREQ(kept, mark);
    close_tavel(h);
    EXPECT_EQ(copy, read_file(path_));
}

// Clearing leaves a valid file with a count of 0, the same bytes as a newly created one, instead
// of deleting it.
TEST_F(AttriTest, ClearingRemovesEveryRecordAndItsCopy)
{
    ASSERT_EQ(init_attr(), 0);
    TR_param_attr a = {"InternetGatewayDevice.A", 2, "Subscriber"};
    ASSERT_EQ(edit_attri_conf(ATTR_EDIT_ADD, &a, 0), 0);
    ASSERT_EQ(clear_attr_conf(), 0);
    EXPECT_EQ(read_file(path_), std::string(4, '\0'));
    EXPECT_EQ(store_copy(), read_file(path_));
}

} // namespace
