// SetParameterValues pieces that need no device: the value checks per type
// and the malformed argument lists that get no answer at all.
#include "rpc/set_param_val.h"

#include "session/soapgen.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Two guards refuse texts here. The digit scan stops "+5", "5 " and "0x10", which strtoll or
// strtoull would take in whole or in part; the range check stops 2147483648, which still fits a
// long long.
TEST(SetParamValue, TextChecksPerType)
{
    struct {
        char type;
        const char *text;
        int rc;
        // Unsigned results travel in an int, so 4294967295 passes the UINT_MAX limit and comes
        // back as -1.
        int number;
    } cases[] = {
        {'i', "-5", 0, -5},
        {'i', "0", 0, 0},
        {'i', "2147483647", 0, 2147483647},
        {'i', "-2147483648", 0, -2147483647 - 1},
        {'i', "2147483648", 9007, 0},
        {'i', "+5", 9007, 0},
        {'i', "5 ", 9007, 0},
        {'i', "", 9007, 0},
        {'i', "--5", 9007, 0},
        {'u', "4294967295", 0, -1},
        {'u', "4294967296", 9007, 0},
        {'u', "-5", 9007, 0},
        {'u', "0x10", 9007, 0},
        {'b', "true", 0, 1},
        {'b', "1", 0, 1},
        {'b', "false", 0, 0},
        {'b', "0", 0, 0},
        {'b', "TRUE", 9007, 0},
        {'b', "2", 9007, 0},
        {'d', "2024-02-29T12:00:00", 0, 0},
        {'d', "tomorrow", 9007, 0},
        {'s', "", 0, 0},
        {'B', "QUJD", 0, 0},
        {'x', "1", 9002, 0},
    };
    for (auto &c : cases) {
        int n = 0;
        EXPECT_EQ(convert_param_value(c.type, c.text, &n), c.rc) << c.type << " '" << c.text << "'";
        // The number is written only for i, u and b, and only on success; otherwise n keeps its 0.
        if (c.rc == 0 && c.type != 's' && c.type != 'd' && c.type != 'B') {
            EXPECT_EQ(n, c.number) << c.type << " '" << c.text << "'";
        }
    }
}

// Gives back the handler's result. 0 also covers a request answered with a fault, so only -1 shows
// that no answer was built.
int run(const std::string &method_xml)
{
    std::string text = "<?xml version=\"1.0\"?>" + method_xml;
    mxml_node_t *doc = mxmlLoadString(nullptr, text.c_str(), MXML_OPAQUE_CALLBACK);
    EXPECT_NE(doc, nullptr) << method_xml;
    mxml_node_t *method = mxmlGetFirstChild(doc);
    while (method && mxmlGetType(method) != MXML_ELEMENT)
        method = mxmlGetNextSibling(method);
    // The answer goes into the xmlroot tree, so the header has to be there before the handler
    // runs.
    gen_xml_header();
    int rc = process_set_param_val(method);
    mxmlDelete(xmlroot);
    xmlroot = nullptr;
    // The handler's entries and ParameterKey point into doc, so it must outlive the call.
    mxmlDelete(doc);
    return rc;
}

TEST(SetParamValue, MalformedArgumentListsGetNoAnswer)
{
    // A complete entry, so that only the array type or the count can cause the -1. A.b need not
    // exist: parsing fails before names are looked up.
    const std::string s = "<ParameterValueStruct><Name>A.b</Name><Value "
                          "xsi:type=\"xsd:string\">v</Value></ParameterValueStruct>";
    struct {
        const char *what;
        std::string xml;
    } cases[] = {
        {"no children", "<cwmp:SetParameterValues></cwmp:SetParameterValues>"},
        {"no array type", "<cwmp:SetParameterValues><ParameterList>" + s +
                              "</ParameterList></cwmp:SetParameterValues>"},
        {"no [", "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"x1]\">" + s +
                     "</ParameterList></cwmp:SetParameterValues>"},
        {"no ]", "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"x[1\">" + s +
                     "</ParameterList></cwmp:SetParameterValues>"},
        {"negative", "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"x[-1]\">" + s +
                         "</ParameterList></cwmp:SetParameterValues>"},
        {"more than declared",
         "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"x[1]\">" + s + s +
             "</ParameterList></cwmp:SetParameterValues>"},
    };
    // With x[1] and two entries, the second finds filled already equal to 1 and parsing stops.
    for (auto &c : cases)
        EXPECT_EQ(run(c.xml), -1) << c.what;
    // Declaring none is a valid, empty request.
    EXPECT_EQ(run("<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"x[0]\">"
                  "</ParameterList><ParameterKey>k</ParameterKey></cwmp:SetParameterValues>"),
              0);
}

} // namespace
