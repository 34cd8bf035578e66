// The dateTimes the agent writes: UTC with "Z", the fraction only where
// the value has one, TR-069's Unknown Time for what the device does not
// know, and the device's own texts turned into that form.
#include "runtime/cwmp_time.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(CwmpTime, SecondsAreWrittenInUtcWithZ)
{
    const struct {
        long long seconds;
        int micros;
        const char *want;
    } cases[] = {
        {0, -1, "1970-01-01T00:00:00Z"},
        {1798958689, -1, "2027-01-03T06:44:49Z"},
        {1798958689, 0, "2027-01-03T06:44:49.000000Z"},
        {1798958689, 123456, "2027-01-03T06:44:49.123456Z"},
        {1798958689, 999999, "2027-01-03T06:44:49.999999Z"},
        // Past a 32-bit clock and before 1970: computed, never wrapped.
        {4102444800LL, -1, "2100-01-01T00:00:00Z"},
        {-86400, -1, "1969-12-31T00:00:00Z"},
        {253402300799LL, -1, "9999-12-31T23:59:59Z"},
    };
    for (const auto &c : cases) {
        char out[CWMP_TIME_LEN];
        ASSERT_EQ(format_time(c.seconds, out, sizeof(out), c.micros), 0) << c.want;
        EXPECT_STREQ(out, c.want);
    }
    char out[CWMP_TIME_LEN];
    EXPECT_EQ(format_time(253402300800LL, out, sizeof(out)), -1) << "year 10000";
    char small[20];
    EXPECT_EQ(format_time(0, small, sizeof(small)), -1) << "no room for the Z";
    EXPECT_STREQ(small, "");
}

TEST(CwmpTime, AnUnknownTimeIsTr069s)
{
    char out[CWMP_TIME_LEN];
    ASSERT_EQ(format_cwmp_time(0, out), 0);
    EXPECT_STREQ(out, "0001-01-01T00:00:00Z");
    ASSERT_EQ(format_cwmp_time(1, out), 0);
    EXPECT_STREQ(out, "1970-01-01T00:00:01Z");
}

// What the device library or the store holds, as it goes out.
TEST(CwmpTime, DeviceTextsGoOutInUtcWithZ)
{
    const struct {
        const char *held, *want;
    } cases[] = {
        {"2027-01-03T06:44:49", "2027-01-03T06:44:49Z"},
        {"2027-01-03T06:44:49Z", "2027-01-03T06:44:49Z"},
        {"2027-01-03T06:44:49.5", "2027-01-03T06:44:49.5Z"},
        {"2027-01-03T06:44:49.123456", "2027-01-03T06:44:49.123456Z"},
        {"2027-01-03T06:44:49.123456789", "2027-01-03T06:44:49.123456Z"},
        {"2027-01-03T06:44:49.939Z", "2027-01-03T06:44:49.939Z"},
        {"2027-01-03T07:44:49+01:00", "2027-01-03T06:44:49Z"},
        {"2027-01-03T00:30:00.25-05:30", "2027-01-03T06:00:00.25Z"},
        {"2027-01-01T00:30:00+01:00", "2026-12-31T23:30:00Z"},
        {"0000-00-00T00:00:00", "0001-01-01T00:00:00Z"},
        {"0000-00-00T00:00:00.000000", "0001-01-01T00:00:00Z"},
        {"0001-01-01T00:00:00", "0001-01-01T00:00:00Z"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {"0001-01-01T00:00:00.000Z", "0001-01-01T00:00:00Z"},
        {"", "0001-01-01T00:00:00Z"},
        // Not a dateTime: what the device holds, unchanged.
        {"yesterday", "yesterday"},
    };
    for (const auto &c : cases) {
        char out[CWMP_TIME_LEN];
        ASSERT_EQ(datetime_to_cwmp(c.held, out, sizeof(out)), 0) << c.held;
        EXPECT_STREQ(out, c.want) << c.held;
    }
    char small[21];
    EXPECT_EQ(datetime_to_cwmp("2027-01-03T06:44:49.123", small, sizeof(small)), -1);
    ASSERT_EQ(datetime_to_cwmp("2027-01-03T06:44:49", small, sizeof(small)), 0);
    EXPECT_STREQ(small, "2027-01-03T06:44:49Z");
}

TEST(CwmpTime, TheReaderTakesXsdDateTimesOnly)
{
    xsd_datetime t;
    ASSERT_TRUE(parse_xsd_datetime("2026-12-16T10:00:00.123-05:30\r\n", &t));
    EXPECT_EQ(t.year, 2026);
    EXPECT_STREQ(t.fraction, "123");
    EXPECT_TRUE(t.zone);
    EXPECT_EQ(t.offset, -(5 * 3600 + 30 * 60));
    EXPECT_EQ(xsd_datetime_seconds(&t), 1797435000);
    for (const char *bad : {"2026-12-16T10:00:00.", "2026-12-16T10:00:00+1", "2026-12-16T10:00:00X",
                            "2026-12-16 10:00:00", " 2026-12-16T10:00:00", "2026-1-16T10:00:00",
                            "2026-12-16T24:00:00", "2026-13-16T10:00:00", "+026-12-16T10:00:00"})
        EXPECT_FALSE(parse_xsd_datetime(bad, &t)) << bad;
}

} // namespace
