// The factory-reset flag file and its copy in the store.
#include "rpc/factory_reset.h"

#include "testdir.h"

#include <tavel.h>

#include <gtest/gtest.h>

namespace
{

TEST(FrConf, MissingEmptyAndWrittenFlags)
{
    TempDir dir, store;
    setenv("TAVEL_DIR", store.path().c_str(), 1);
    std::string path = dir.path() + "fr.conf";
    EXPECT_EQ(read_fr_conf(path.c_str()), 0) << "missing: created, no reset pending";
    EXPECT_TRUE(file_exists(path));
    EXPECT_EQ(read_fr_conf(path.c_str()), -2) << "empty file";

    ASSERT_EQ(write_fr_conf(path.c_str(), 1), 0);
    EXPECT_EQ(read_file(path), std::string("1\0\0\0", 4));
    EXPECT_EQ(read_fr_conf(path.c_str()), 1);
    int h = open_tavel(0, 0), stored = -1;
    EXPECT_EQ(read_tavel(h, FR_FLAG_RECORD, &stored, 4, 0), 4);
    EXPECT_EQ(stored, 1);

    ASSERT_EQ(write_fr_conf(path.c_str(), 0), 0);
    EXPECT_EQ(read_fr_conf(path.c_str()), 0);
    read_tavel(h, FR_FLAG_RECORD, &stored, 4, 0);
    EXPECT_EQ(stored, 0);
    close_tavel(h);

    // A directory that can't take the file (full, gone) loses no reset:
    // the store holds the flag, and the store's flag is the one read.
    EXPECT_EQ(write_fr_conf((dir.path() + "no/dir/fr.conf").c_str(), 1), 0);
    h = open_tavel(0, 0);
    read_tavel(h, FR_FLAG_RECORD, &stored, 4, 0);
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(read_fr_conf(path.c_str()), 1) << "the file still says 0";
    write_tavel(h, FR_FLAG_RECORD, "\0\0\0\0", 4, 0);
    close_tavel(h);
    EXPECT_EQ(read_fr_conf(path.c_str()), 0);
    // Neither can take it: said so.
    std::string none = dir.path() + "no/dir/fr.conf";
    setenv("TAVEL_FAIL_WRITE", "1+", 1);
    EXPECT_EQ(write_fr_conf(none.c_str(), 1), -1);
    unsetenv("TAVEL_FAIL_WRITE");

    // A damaged file never stops a start: the store's copy of the flag says
    // whether a reset is pending.
    for (int flag : {1, 2, 0}) {
        ASSERT_EQ(write_fr_conf(path.c_str(), flag), 0);
        write_file(path, "garbage");
        EXPECT_EQ(read_fr_conf(path.c_str()), flag);
    }
    EXPECT_FALSE(file_exists(path + ".tmp")) << "no temporary file is left behind";
}

} // namespace
