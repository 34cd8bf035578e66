// Outgoing envelopes: skeleton, faults from the table, the serialised form
// (checked by xmllint and by parsing back with Mini-XML) and the CWMP time
// conversions.
#include "runtime/global_res.h"
#include "session/soapgen.h"

#include "testdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Builds SOAP envelopes and faults in a shared global tree, serialises them and checks the bytes,
// the buffer limits and the tree parsed back, then checks the conversions between seconds, device
// dates and CWMP dates. The envelope tests work through the globals xmlroot, have_soap_head and
// header_id_val, so each case starts from a fresh tree and a cleared header. The header flag and
// ID must be set after that reset and before the frame is generated. Text lookup, serialising and
// flattening are shared helpers, while the fault table and time tests need no tree.
class SoapGen : public ::testing::Test
{
  protected:
    // Clears the request header state before building the tree, so an ID set by one case cannot
    // leak into the next envelope. A test that wants a header must set both globals after this has
    // run.
    void SetUp() override
    {
        have_soap_head = 0;
        header_id_val[0] = '\0';
        ASSERT_NE(gen_xml_header(), nullptr);
    }
    // Tests also call this in the middle of their bodies, followed by SetUp, to start a new case.
    // Clearing the pointer keeps a later deletion from touching a released tree.
    void TearDown() override
    {
        mxmlDelete(xmlroot);
        xmlroot = nullptr;
    }
    // Looks below top for the first element of that name and returns its first child as text. A
    // missing element gives "<absent>" and an element without children gives "", so the two cases
    // stay distinct in a failed comparison. Names are matched with their case, so FaultCode and
    // faultcode are different lookups.
    static std::string text_of(mxml_node_t *top, const char *element)
    {
        mxml_node_t *n = mxmlFindElement(top, top, element, nullptr, nullptr, MXML_DESCEND);
        if (!n)
            return "<absent>";
        mxml_node_t *c = mxmlGetFirstChild(n);
        if (!c)
            return "";
        // A number node has no string to return, so it is formatted here and callers can compare
        // codes as text.
        if (mxmlGetType(c) == MXML_INTEGER)
            return std::to_string(mxmlGetInteger(c));
        const char *t = mxmlGetType(c) == MXML_OPAQUE ? mxmlGetOpaque(c) : mxmlGetText(c, nullptr);
        return t ? t : "";
    }
    static std::string serialise(mxml_node_t *root)
    {
        // A null buffer of size zero must be refused with -1. It is not a way to ask for the
        // length.
        int n = save_soap_string(root, nullptr, 0);
        EXPECT_EQ(n, -1);
        // One mebibyte is far more than these envelopes need, so the returned length can be
        // checked against strlen: it counts the text without its terminator.
        std::vector<char> buf(1 << 20);
        n = save_soap_string(root, buf.data(), buf.size());
        EXPECT_GT(n, 0);
        EXPECT_EQ(static_cast<size_t>(n), strlen(buf.data()));
        return buf.data();
    }
};

TEST(FaultTable, SearchAndStrings)
{
    struct {
        int code, index;
        const char *string;
    } const cases[] = {
        {9000, 0, "Method not supported"},
        {9002, 2, "Internal error"},
        {9008, 8, "Attempt to set non_writable parameter"},
        {9013, 13, "Unsupported protocol for file transfer"},
        {9800, 14, "Unknow method in envelop"},
        {9803, 17, "Not a valid time zone value"},
        {9014, -1, nullptr},
        {9799, -1, nullptr},
        {8005, -1, nullptr},
        {0, -1, nullptr},
    };
    // Every row sits where its code's name says.
    for (int i = 0; i < FAULT_NUM; i++)
        EXPECT_EQ(cwmp_fault_index(faultstruct[i].code), i) << faultstruct[i].code;
    for (const auto &c : cases) {
        EXPECT_EQ(fault_search(faultstruct, FAULT_NUM, c.code), c.index) << c.code;
        char s[FAULT_STRING_LEN] = "unchanged";
        EXPECT_EQ(get_fault_string(c.code, s), c.string ? 0 : -1) << c.code;
        if (c.string) {
            EXPECT_STREQ(s, c.string);
        }
    }
}

TEST_F(SoapGen, MethodFaultCarriesCodeAndString)
{
    // For code 9000 the method name goes in front of the table text, and a null name leaves just
    // the leading space. The other codes give the table text alone, whatever the method is.
    struct {
        const char *method;
        int code;
        const char *string;
    } const cases[] = {
        {"Reboot", 9002, "Internal error"},       {"X_Foo", 9000, "X_Foo Method not supported"},
        {nullptr, 9000, " Method not supported"}, {"", 9004, "Resources exceeded"},
        {"Download", 9010, "Download failure"},
    };
    for (const auto &c : cases) {
        // The lookups return the first match in the tree, so without a fresh tree every later case
        // would read the fault of the first one.
        TearDown();
        SetUp();
        mxml_node_t *cf = gen_method_fault(xmlroot, c.method, c.code);
        ASSERT_NE(cf, nullptr);
        EXPECT_STREQ(mxmlGetElement(cf), "cwmp:Fault");
        EXPECT_EQ(text_of(xmlroot, "FaultCode"), std::to_string(c.code));
        EXPECT_EQ(text_of(xmlroot, "FaultString"), c.string);
        // The lower-case elements belong to the SOAP fault around the CWMP one and hold the same
        // fixed texts for each code tested.
        EXPECT_EQ(text_of(xmlroot, "faultcode"), "Client");
        EXPECT_EQ(text_of(xmlroot, "faultstring"), "CWMP fault");
        EXPECT_NE(mxmlFindElement(xmlroot, xmlroot, "detail", nullptr, nullptr, MXML_DESCEND),
                  nullptr);
    }
}

TEST_F(SoapGen, LongMethodNameIsCutToFitTheFaultString)
{
    // Of the 80 letters 50 remain; with the 21 characters of " Method not supported" that makes
    // 71. The name gives way and the explanation stays whole.
    std::string name(80, 'M');
    ASSERT_NE(gen_method_fault(xmlroot, name.c_str(), 9000), nullptr);
    EXPECT_EQ(text_of(xmlroot, "FaultString"), std::string(50, 'M') + " Method not supported");
}

TEST_F(SoapGen, UnknownFaultCodeBuildsNoFault)
{
    // The null return is not enough by itself: the tree must also be left without a half-built
    // fault element, as it could still be sent.
    EXPECT_EQ(gen_method_fault(xmlroot, "Reboot", 9100), nullptr);
    EXPECT_EQ(mxmlFindElement(xmlroot, xmlroot, "cwmp:Fault", nullptr, nullptr, MXML_DESCEND),
              nullptr);
}

TEST_F(SoapGen, ParameterFaultOnlyForSetParameterValues)
{
    mxml_node_t *cf = gen_method_fault(xmlroot, "SetParameterValues", 9003);
    ASSERT_NE(cf, nullptr);
    // Code 9007 is in the table, so this refusal comes from the method name. The next call has the
    // right method and is refused for its unknown code.
    EXPECT_EQ(gen_para_fault(cf, "GetParameterValues", "A.B", 9007), nullptr);
    EXPECT_EQ(gen_para_fault(cf, "SetParameterValues", "A.B", 9999), nullptr);
    mxml_node_t *pf = gen_para_fault(cf, "SetParameterValues", "InternetGatewayDevice.X", 9008);
    ASSERT_NE(pf, nullptr);
    EXPECT_STREQ(mxmlGetElement(pf), "SetParameterValuesFault");
    // The search starts at the parameter fault. From the root, FaultCode would find the 9003 of
    // the enclosing method fault first.
    EXPECT_EQ(text_of(pf, "ParameterName"), "InternetGatewayDevice.X");
    EXPECT_EQ(text_of(pf, "FaultCode"), "9008");
    EXPECT_EQ(text_of(pf, "FaultString"), "Attempt to set non_writable parameter");
}

TEST_F(SoapGen, HeaderOnlyWhenTheRequestHadOne)
{
    gen_soap_frame("GetRPCMethodsResponse");
    EXPECT_EQ(mxmlFindElement(xmlroot, xmlroot, "SOAP-ENV:Header", nullptr, nullptr, MXML_DESCEND),
              nullptr);
    // The first frame has to go before the second is built, and the header globals are set after
    // SetUp because it clears them.
    TearDown();
    SetUp();
    have_soap_head = 1;
    COPY_FIELD(header_id_val, "1234");
    mxml_node_t *m = gen_soap_frame("GetRPCMethodsResponse");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(mxmlGetElement(m), "cwmp:GetRPCMethodsResponse");
    mxml_node_t *id = mxmlFindElement(xmlroot, xmlroot, "cwmp:ID", nullptr, nullptr, MXML_DESCEND);
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(mxmlElementGetAttr(id, "SOAP-ENV:mustUnderstand"), "1");
    EXPECT_EQ(text_of(xmlroot, "cwmp:ID"), "1234");
    // Checks the parent as well, since the ID would be found by name even if it had been placed
    // outside the header.
    EXPECT_STREQ(mxmlGetElement(mxmlGetParent(id)), "SOAP-ENV:Header");
}

TEST_F(SoapGen, SerialisedFormHasTheDeclarationLineAndNoAddedWhitespace)
{
    have_soap_head = 1;
    COPY_FIELD(header_id_val, "7");
    mxml_node_t *m = gen_soap_frame("Inform");
    mxmlNewInteger(mxmlNewElement(m, "MaxEnvelopes"), 1);
    std::string s = serialise(xmlroot);
    // Searching backwards from position 0 can match just at the start, so this tests a prefix:
    // nothing may precede the declaration, and the envelope begins right after its newline.
    EXPECT_EQ(s.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope ", 0), 0u)
        << s;
    // One line for the declaration, one for everything else, however long.
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 2);
    EXPECT_EQ(s.back(), '\n');
    // Two checks for padding: no run of two spaces, and no single space between one tag and the
    // next.
    EXPECT_EQ(s.find("  "), std::string::npos);
    EXPECT_EQ(s.find("> <"), std::string::npos);
    EXPECT_NE(s.find("<MaxEnvelopes>1</MaxEnvelopes>"), std::string::npos);
}

TEST_F(SoapGen, TooSmallBufferReportsTheNeededLengthAndStaysInside)
{
    gen_soap_frame("Inform");
    std::string whole = serialise(xmlroot);
    // The declaration is 38 characters long. Size 38 holds 37 of them and cuts its last character,
    // size 39 holds it whole without the newline, and size 1 has room for the terminator alone. A
    // size equal to the full length still loses the last character to the terminator.
    for (size_t size : {size_t(1), size_t(10), size_t(38), size_t(39), whole.size()}) {
        // Eight marker bytes behind the stated size reveal any write past the end.
        std::vector<char> buf(size + 8, '#');
        // The result is the full length even when the text was cut, so a caller detects a cut by
        // comparing it with the buffer size and knows to allocate one byte more.
        EXPECT_EQ(save_soap_string(xmlroot, buf.data(), size), static_cast<int>(whole.size()));
        EXPECT_EQ(std::string(buf.data()), whole.substr(0, size - 1)) << size;
        for (size_t i = size; i < buf.size(); i++)
            ASSERT_EQ(buf[i], '#') << size;
    }
}

// Structs written straight into a fragment come out byte for byte as the
// same structs built node by node, with the header ID around them, in any
// buffer size.
TEST_F(SoapGen, FragmentIsWrittenAsTheSameNodesWould)
{
    // The values cover an empty text, markup, an entity that is already escaped, multi-byte
    // characters, line breaks and a control byte. No expected text is spelled out: both ways of
    // building must agree, whatever the escaping rules are.
    struct {
        const char *name, *type, *value;
    } cases[] = {
        {"A.B.Plain", "xsd:string", "value"},
        {"A.B.Empty", "xsd:string", ""},
        {"A.B.Marks", "xsd:string", "a < b && c > \"d\" 'e' ]]> &amp;"},
        {"A.B.Utf8", "xsd:string", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"},
        {"A.B.Lines", "xsd:string", "x\ny\tz\r"},
        {"A.B.Int", "xsd:int", "-5"},
        {"A.B.Name&<>\"", "xsd:boolean", "1"},
        {"A.B.Mark<\x01>", "xsd:string", "<\x01>"},
    };
    have_soap_head = 1;
    COPY_FIELD(header_id_val, "id <\x01> & \"q\"");
    // Builds on whatever xmlroot is current, so a new header must be generated before each use.
    // The returned list is where either the nodes or the fragment goes.
    auto frame = [] {
        mxml_node_t *m = gen_soap_frame("GetParameterValuesResponse");
        mxml_node_t *list = mxmlNewElement(m, "ParameterList");
        mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");
        return list;
    };
    mxml_node_t *list = frame();
    for (auto &c : cases) {
        mxml_node_t *st = mxmlNewElement(list, "ParameterValueStruct");
        mxmlNewOpaque(mxmlNewElement(st, "Name"), c.name);
        mxml_node_t *v = mxmlNewElement(st, "Value");
        mxmlElementSetAttr(v, "xsi:type", c.type);
        // An empty value gets no child at all, which makes the element self-closing. The
        // handwritten form below has to follow the same choice.
        if (c.value[0])
            mxmlNewOpaque(v, c.value);
    }
    std::string nodes = serialise(xmlroot);
    // The tree is replaced directly and not through SetUp, which would clear the header ID that
    // both outputs must contain.
    mxmlDelete(xmlroot);
    ASSERT_NE(gen_xml_header(), nullptr);
    // The returned string belongs to the tree and is read at serialising time, so text appended
    // after this call still goes out.
    std::string *text = gen_xml_fragment(frame());
    ASSERT_NE(text, nullptr);
    for (auto &c : cases) {
        *text += "<ParameterValueStruct><Name>";
        // The fragment takes its text as it is, so names, types and values must be escaped by the
        // writer. The tags around them are appended raw.
        xml_append_escaped(*text, c.name);
        *text += "</Name><Value xsi:type=\"";
        xml_append_escaped(*text, c.type);
        *text += c.value[0] ? "\">" : "\" />";
        xml_append_escaped(*text, c.value);
        *text += c.value[0] ? "</Value></ParameterValueStruct>" : "</ParameterValueStruct>";
    }
    std::string written = serialise(xmlroot);
    EXPECT_EQ(written, nodes);
    // The sizes cut the output early, at a fixed point, near the end and by one character; the
    // full length plus one is the first size that holds everything.
    for (size_t size : {size_t(1), size_t(300), nodes.size() - 5, nodes.size(), nodes.size() + 1}) {
        std::vector<char> buf(size + 8, '#');
        EXPECT_EQ(save_soap_string(xmlroot, buf.data(), size), static_cast<int>(nodes.size()));
        EXPECT_EQ(std::string(buf.data()), nodes.substr(0, size - 1)) << size;
        for (size_t i = size; i < buf.size(); i++)
            ASSERT_EQ(buf[i], '#') << size;
    }
    // An empty list goes out as the empty element it always was.
    mxmlDelete(xmlroot);
    ASSERT_NE(gen_xml_header(), nullptr);
    frame();
    std::string empty = serialise(xmlroot);
    EXPECT_NE(empty.find("\"SOAP-ENC:Array\" /></cwmp:GetParameterValuesResponse>"),
              std::string::npos)
        << empty;
    mxmlDelete(xmlroot);
    ASSERT_NE(gen_xml_header(), nullptr);
    list = frame();
    ASSERT_NE(gen_xml_fragment(list), nullptr);
    // After this call a list whose fragment received no text must serialise exactly like the list
    // that never had one.
    drop_empty_fragment(list);
    EXPECT_EQ(serialise(xmlroot), empty);
}

// Collects element names, attributes and texts in document order.
void flatten(mxml_node_t *top, std::vector<std::string> &out)
{
    // Passing top as the limit keeps the walk inside this subtree, including its last node.
    for (mxml_node_t *n = top; n; n = mxmlWalkNext(n, top, MXML_DESCEND)) {
        switch (mxmlGetType(n)) {
        case MXML_ELEMENT: {
            std::string e = std::string("<") + mxmlGetElement(n);
            // Attributes are joined in their stored order, so two trees that differ just in that
            // order compare as different.
            for (int i = 0; i < mxmlElementGetAttrCount(n); i++) {
                const char *name = nullptr;
                const char *v = mxmlElementGetAttrByIndex(n, i, &name);
                e += std::string(" ") + name + "=" + v;
            }
            out.push_back(e);
            break;
        }
        // A built tree holds numbers as integer nodes, but parsing returns them as text.
        // Formatting them here lets 9000 equal "9000".
        case MXML_INTEGER:
            out.push_back(std::to_string(mxmlGetInteger(n)));
            break;
        case MXML_TEXT:
            out.push_back(mxmlGetText(n, nullptr));
            break;
        case MXML_OPAQUE:
            out.push_back(mxmlGetOpaque(n));
            break;
        default:
            break;
        }
    }
}

// Writes the text to a temporary file and takes the exit status of xmllint as the verdict. Its
// error output is handed back in why for the failure message. Where the tool is not installed, the
// command fails and so does the check.
bool xmllint_accepts(const std::string &xml, std::string &why)
{
    TempDir dir;
    std::string f = dir.path() + "env.xml";
    write_file(f, xml);
    std::string cmd = "xmllint --noout '" + f + "' 2>'" + dir.path() + "err'";
    int rc = system(cmd.c_str());
    why = read_file(dir.path() + "err");
    return rc == 0;
}

TEST_F(SoapGen, EveryBuilderOutputIsWellFormedAndParsesBackToTheSameTree)
{
    const std::string awkward = "a < b && c > \"d\" 'e' \xc3\xa9t\xc3\xa9 \xe2\x82\xac";
    struct {
        const char *name;
        // Plain function pointers accept just lambdas without captures, so the builders reach the
        // tree and the header state through the globals.
        void (*build)(const std::string &);
    } const cases[] = {
        {"frame without header", [](const std::string &) { gen_soap_frame("Inform"); }},
        {"frame with header and arguments",
         [](const std::string &t) {
             // Set inside the builder because the loop runs SetUp right before it, which would
             // undo an earlier assignment.
             have_soap_head = 1;
             COPY_FIELD(header_id_val, "id & <x>");
             mxml_node_t *m = gen_soap_frame("GetParameterValuesResponse");
             mxml_node_t *list = mxmlNewElement(m, "ParameterList");
             mxmlElementSetAttr(list, "SOAP-ENC:arrayType", "cwmp:ParameterValueStruct[1]");
             mxml_node_t *pv = mxmlNewElement(list, "ParameterValueStruct");
             mxmlNewText(mxmlNewElement(pv, "Name"), 0, "InternetGatewayDevice.A");
             mxml_node_t *v = mxmlNewElement(pv, "Value");
             mxmlElementSetAttr(v, "xsi:type", "xsd:string");
             mxmlNewText(v, 0, t.c_str());
         }},
        {"method fault", [](const std::string &) { gen_method_fault(xmlroot, "X_Foo", 9000); }},
        {"parameter faults",
         [](const std::string &t) {
             mxml_node_t *cf = gen_method_fault(xmlroot, "SetParameterValues", 9003);
             gen_para_fault(cf, "SetParameterValues", t.c_str(), 9007);
             // A second parameter fault under the same parent checks that they are added side by
             // side and in order.
             gen_para_fault(cf, "SetParameterValues", "B", 9008);
         }},
    };
    for (const auto &c : cases) {
        TearDown();
        SetUp();
        c.build(awkward);
        std::string s = serialise(xmlroot);
        std::string why;
        EXPECT_TRUE(xmllint_accepts(s, why)) << c.name << ": " << why << "\n" << s;

        // Opaque loading keeps each text whole with its spaces. Loading as words would split the
        // awkward value into several nodes and the lists could not match.
        mxml_node_t *back = mxmlLoadString(nullptr, s.c_str(), MXML_OPAQUE_CALLBACK);
        ASSERT_NE(back, nullptr) << c.name;
        std::vector<std::string> want, got;
        // The envelope is the first child of the root, so the comparison starts there on the built
        // side and at the element found by name on the parsed side.
        flatten(mxmlGetFirstChild(xmlroot), want);
        mxml_node_t *env =
            mxmlFindElement(back, back, "SOAP-ENV:Envelope", nullptr, nullptr, MXML_DESCEND);
        ASSERT_NE(env, nullptr) << c.name;
        flatten(env, got);
        EXPECT_EQ(got, want) << c.name;
        mxmlDelete(back);
    }
}

TEST(Time, FormatAndParse)
{
    char out[CWMP_TIME_LEN];
    ASSERT_EQ(format_time(0, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "1970-01-01T00:00:00Z");
    ASSERT_EQ(format_time(1264982399, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "2010-01-31T23:59:59Z");
    EXPECT_EQ(strtimetosec("1970-01-01T00:00:00"), 0);
    EXPECT_EQ(strtimetosec("2001-01-01T00:00:00"), 978307200);
    EXPECT_EQ(strtimetosec("2010-01-31T23:59:59"), 1264982399);
    EXPECT_EQ(strtimetosec("2024-02-29T12:00:00"), 1709208000);
    EXPECT_EQ(strtimetosec("2038-01-19T03:14:07"), 2147483647);
    EXPECT_EQ(strtimetosec("not a time"), -1);
    EXPECT_EQ(strtimetosec("2010-13-01T00:00:00"), -1);
    EXPECT_EQ(strtimetosec(""), -1);
    // A year of five digits is no dateTime the ACS can read.
    EXPECT_EQ(format_time(300000000000LL, out, sizeof(out)), -1);
}

// Times the device sends: a known time as the Inform writes it, the
// unknown one (0) as TR-069's unknown time, never an empty text.
TEST(Time, CwmpTimeOfTransfers)
{
    const struct {
        time_t t;
        const char *want;
    } cases[] = {
        {0, "0001-01-01T00:00:00Z"},
        {1, "1970-01-01T00:00:01Z"},
        {1264982399, "2010-01-31T23:59:59Z"},
        {2147483647, "2038-01-19T03:14:07Z"},
    };
    for (auto &c : cases) {
        char out[CWMP_TIME_LEN];
        ASSERT_EQ(format_cwmp_time(c.t, out), 0) << c.want;
        EXPECT_STREQ(out, c.want);
    }
}

// The device form of dates a 32-bit time_t cannot hold, zones applied.
TEST(Time, DeviceFormOfDatesBeyondA32BitClock)
{
    // A zone offset is subtracted: 23:30 at -01:00 becomes 00:30 the next day, here also the next
    // century's year. 2400 is a leap year, so 12:00 on 29 February at +13:00 goes back to 23:00 on
    // the 28th. The last case lies 60 seconds before the epoch, where the count is negative.
    struct {
        const char *text, *device;
    } const cases[] = {
        {"2100-01-01T00:00:00Z", "2100-01-01T00:00:00"},
        {"2099-12-31T23:30:00-01:00", "2100-01-01T00:30:00"},
        {"2400-02-29T12:00:00+13:00", "2400-02-28T23:00:00"},
        {"1960-06-01T01:00:00+02:00", "1960-05-31T23:00:00"},
        {"1800-03-01T00:00:00Z", "1800-03-01T00:00:00"},
        {"1970-01-01T00:00:00+00:01", "1969-12-31T23:59:00"},
    };
    for (const auto &c : cases) {
        char dev[20];
        ASSERT_EQ(datetime_to_device(c.text, dev), 0) << c.text;
        EXPECT_STREQ(dev, c.device) << c.text;
    }
}

TEST(Time, RoundTripAgreesWithTheCalendar)
{
    for (time_t t = 0; t < 2147483647 - 86400 * 97; t += 86400 * 97 + 3661) {
        char out[CWMP_TIME_LEN];
        ASSERT_EQ(format_time(t, out, sizeof(out)), 0);
        ASSERT_EQ(strtimetosec(out), static_cast<int>(t)) << out;
    }
}

// dateTimes as ACSs write them (xsd:dateTime: fractions, zones), kept by
// the device in its own form; its unknown time goes out as TR-069's.
TEST(Time, XsdDateTimesFromTheAcs)
{
    struct {
        const char *text;
        int seconds;
        const char *device;
    } const cases[] = {
        {"2026-12-16T10:00:00", 1797415200, "2026-12-16T10:00:00"},
        {"2026-12-16T10:00:00Z", 1797415200, "2026-12-16T10:00:00"},
        {"2026-12-16T10:00:00.000Z", 1797415200, "2026-12-16T10:00:00"},
        {"2026-12-16T10:00:00.5", 1797415200, "2026-12-16T10:00:00"},
        {"2026-12-16T10:00:00+01:00", 1797411600, "2026-12-16T09:00:00"},
        {"2026-12-16T10:00:00.123-05:30", 1797435000, "2026-12-16T15:30:00"},
        {"2027-01-01T00:30:00+01:00", 1798759800, "2026-12-31T23:30:00"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(strtimetosec(c.text), c.seconds) << c.text;
        char dev[20];
        ASSERT_EQ(datetime_to_device(c.text, dev), 0) << c.text;
        EXPECT_STREQ(dev, c.device);
    }
    for (const char *bad :
         {"2026-12-16T10:00:00.", "2026-12-16T10:00:00+1", "2026-12-16T10:00:00X",
          "2026-12-16T10:00:00 junk", "2026-12-16 10:00:00", "0000-00-00T00:00:00"}) {
        EXPECT_EQ(strtimetosec(bad), -1) << bad;
        char dev[20];
        EXPECT_EQ(datetime_to_device(bad, dev), -1) << bad;
    }
    char dev[20];
    ASSERT_EQ(datetime_to_device("0001-01-01T00:00:00Z", dev), 0);
    EXPECT_STREQ(dev, "0000-00-00T00:00:00");
    char out[CWMP_TIME_LEN];
    ASSERT_EQ(datetime_to_cwmp("0000-00-00T00:00:00", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "0001-01-01T00:00:00Z");
    ASSERT_EQ(datetime_to_cwmp("0000-00-00T00:00:00.000000", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "0001-01-01T00:00:00Z");
    ASSERT_EQ(datetime_to_cwmp("2026-12-16T10:00:00", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "2026-12-16T10:00:00Z");
}

// A dateTime as the device keeps it to read back as set: the same instant,
// the fraction as written to the millisecond, "Z" for any zone.
TEST(Time, XsdDateTimesKeptAsSet)
{
    // "Z" appears in the result just when the input named a zone. A short fraction such as .5 is
    // not padded, .123456 is kept as .123, and the unknown time loses both its fraction and its
    // zone.
    struct {
        const char *text, *kept;
    } const cases[] = {
        {"1970-01-01T04:26:45.939Z", "1970-01-01T04:26:45.939Z"},
        {"2026-12-16T10:00:00", "2026-12-16T10:00:00"},
        {"2026-12-16T10:00:00Z", "2026-12-16T10:00:00Z"},
        {"2026-12-16T10:00:00.5", "2026-12-16T10:00:00.5"},
        {"2026-12-16T10:00:00.000Z", "2026-12-16T10:00:00.000Z"},
        {"2026-12-16T10:00:00.123456Z", "2026-12-16T10:00:00.123Z"},
        {"2026-12-16T10:00:00+01:00", "2026-12-16T09:00:00Z"},
        {"2027-01-01T00:30:00.25+01:00", "2026-12-31T23:30:00.25Z"},
        {"2026-12-16T10:00:00.123-05:30", "2026-12-16T15:30:00.123Z"},
        {"0001-01-01T00:00:00Z", "0000-00-00T00:00:00"},
        {"0001-01-01T00:00:00.000Z", "0000-00-00T00:00:00"},
    };
    for (const auto &c : cases) {
        char kept[32];
        ASSERT_EQ(datetime_as_set(c.text, kept, sizeof(kept)), 0) << c.text;
        EXPECT_STREQ(kept, c.kept) << c.text;
        // The device form is the first 19 characters: the schedule's second.
        char dev[20];
        // Both conversions must apply the zone alike, or the stored text and the time used for
        // scheduling would name different seconds.
        ASSERT_EQ(datetime_to_device(c.text, dev), 0);
        EXPECT_EQ(std::string(kept).substr(0, 19), dev) << c.text;
    }
    // The kept text has 24 characters and needs 25 bytes. With 20 the call must fail, although the
    // date alone would fit, so a fraction is not lost silently.
    char small[20];
    EXPECT_EQ(datetime_as_set("2026-12-16T10:00:00.939Z", small, sizeof(small)), -1)
        << "does not fit";
    for (const char *bad : {"2026-12-16T10:00:00.", "2026-12-16T10:00:00X", "yesterday", ""}) {
        char kept[32];
        EXPECT_EQ(datetime_as_set(bad, kept, sizeof(kept)), -1) << bad;
    }
}

} // namespace
