// The InformResponse: the envelope limit the ACS grants.
#include "model/CLI.h"
#include "runtime/global_res.h"
#include "session/inform.h"
#include "session/soapgen.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Feeds process_inform_resp small InformResponse trees and checks the envelope limit it leaves in
// ACS_MAX_ENVELOPES: 5 is taken as sent, while 0, -1, the smallest 32-bit integer and a missing
// element end as 1.
TEST(InformResponse, MaxEnvelopesBelowOneCountsAsOne)
{
    ASSERT_EQ(init_event_list(), 0);
    ASSERT_EQ(init_changed_param_name_list(), 0);
    struct {
        const char *text;
        int expected;
    } const cases[] = {
        {"<MaxEnvelopes>5</MaxEnvelopes>", 5},           {"<MaxEnvelopes>1</MaxEnvelopes>", 1},
        {"<MaxEnvelopes>0</MaxEnvelopes>", 1},           {"<MaxEnvelopes>-1</MaxEnvelopes>", 1},
        {"<MaxEnvelopes>-2147483648</MaxEnvelopes>", 1}, {"", 1},
    };
    for (const auto &c : cases) {
        std::string xml = std::string("<cwmp:InformResponse>") + c.text + "</cwmp:InformResponse>";
        mxml_node_t *tree = mxmlLoadString(nullptr, xml.c_str(), MXML_OPAQUE_CALLBACK);
        ASSERT_NE(tree, nullptr);
        COPY_FIELD(header_id_val, "inform");
        // Starting from 1 keeps the 5 granted by the first case from carrying over into the later
        // ones, which expect 1.
        ACS_MAX_ENVELOPES = 1;
        EXPECT_EQ(process_inform_resp(tree), 0) << c.text;
        EXPECT_EQ(ACS_MAX_ENVELOPES, c.expected) << c.text;
        mxmlDelete(tree);
    }
}

} // namespace
