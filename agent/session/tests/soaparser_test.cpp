// Incoming SOAP: the filter, locating header and method, header values,
// dispatch with fault 9000, the containment search rule, and malformed
// or hostile bodies.
#include "runtime/global_res.h"
#include "session/soapgen.h"
#include "session/soaparser.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// The Envelope element is left open here; envelope() closes it. Only the soap and cwmp prefixes
// are declared, so any other prefix in a test body is undeclared unless the body declares it
// itself.
const char ENV_OPEN[] = "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                        "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">";

// Both arguments go in as raw markup with nothing escaped. The header must be a complete
// soap:Header element, or an empty string for a message without one; the body is what stands
// between the soap:Body tags.
std::string envelope(const std::string &header, const std::string &body)
{
    return std::string(ENV_OPEN) + header + "<soap:Body>" + body + "</soap:Body></soap:Envelope>";
}

// Puts an HTTP response head before the body, with Content-Length counted from the bytes actually
// passed. Tests use it to show that parsing skips everything up to the markup.
std::string http(const std::string &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string text_of(mxml_node_t *n)
{
    const char *t = n ? mxmlGetOpaque(n) : nullptr;
    return t ? t : "<none>";
}

// The parser works on globals: xmltop holds the incoming tree, xmlroot the outgoing one, and p the
// header and method found by the last load(). The fixture owns both trees between tests, so a test
// must call load() or answer() before it reads p.
class SoapParser : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        pthread_mutex_init(&tree_lock, nullptr);
        xmltop = nullptr;
        cpe_env_num = 0;
        have_soap_head = 0;
        hold_req_val = 0;
        header_id_val[0] = '\0';
        // Handlers live in a table that outlives a test. Clearing them keeps a recording_handler
        // wired by one test from answering in the next, where these methods are expected to have
        // no handler.
        for (const char *m :
             {"GetRPCMethods", "GetParameterValues", "InformResponse", "Download", "Fault"})
            set_method_handler(m, nullptr);
    }
    void TearDown() override
    {
        if (xmltop)
            mxmlDelete(xmltop);
        xmltop = nullptr;
        if (xmlroot)
            mxmlDelete(xmlroot);
        xmlroot = nullptr;
    }
    // Parses one message and returns the result of get_head_method. It can be called repeatedly in
    // a test: the previous tree is freed first, so node pointers kept from an earlier load() must
    // not be used afterwards.
    int load(const std::string &text)
    {
        if (xmltop)
            mxmlDelete(xmltop);
        xmltop = nullptr;
        // get_head_method takes a writable, NUL-terminated buffer, so the text is copied and
        // terminated here. A second copy, terminator included, lets the check below notice a
        // change of even one byte, also when parsing fails.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        std::vector<char> before = buf;
        int rc = get_head_method(buf.data());
        EXPECT_EQ(buf, before) << "the receive buffer was changed";
        return rc;
    }
    // Parses, takes the header and answers on a fresh outgoing tree.
    std::string answer(const std::string &text, int *rc = nullptr)
    {
        // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning
        // void.
        EXPECT_EQ(load(text), 0);
        // The header is taken before the method is processed because the answer echoes its ID, and
        // carries no header when none came in. The previous outgoing tree is then freed so that
        // the text holds this answer alone.
        process_soap_head(p[0].header);
        if (xmlroot)
            mxmlDelete(xmlroot);
        gen_xml_header();
        int r = process_method(p[0].method);
        if (rc)
            *rc = r;
        // The buffer is 65536 bytes and its size goes to save_soap_string. Returning out.data()
        // builds the std::string up to the first NUL before the vector is destroyed.
        std::vector<char> out(1 << 16);
        save_soap_string(xmlroot, out.data(), out.size());
        return out.data();
    }
};

// Blanks between an opening tag and its own closing tag are a value and stay; blanks between other
// tags are indentation and go. So "<a> </a>\n<b/>" becomes "<a> </a><b/>". A ">" inside a quoted
// attribute does not end the tag, and text after the last complete tag is dropped, as
// "<a>unterminated <b" gives "<a>".
TEST(Filter, DropsIndentationAndKeepsValuesExactlyAsSent)
{
    struct {
        const char *in, *out;
        int rc;
    } const cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n<a>\n  <b>x</b>\n</a>\r\n", "<a><b>x</b></a>", 0},
        {"<a>abc </a>", "<a>abc </a>", 0},
        {"<a> abc</a>", "<a> abc</a>", 0},
        {"<a>x\ty\r</a>", "<a>x\ty\r</a>", 0},
        {"<a>\v</a><b>\f</b>", "<a>\v</a><b>\f</b>", 0},
        {"<a> </a>\n<b/>\n<c>\n  <d>  </d>\n</c>", "<a> </a><b/><c><d>  </d></c>", 0},
        {"<a/> <b>x</b> </a>", "<a/><b>x</b></a>", 0},
        {"<a x=\"1 > 2\">v</a>", "<a x=\"1 > 2\">v</a>", 0},
        {"<?xml version=\"1.0\"?>\n<a/> trailing", "<?xml version=\"1.0\"?><a/>", 0},
        {"no tags at all", "", 0},
        {"<a>unterminated <b", "<a>", 0},
        {"text > then <", nullptr, -1},
    };
    for (const auto &c : cases) {
        // filter() edits in place, so each literal is copied to writable memory; the + 1 takes the
        // terminator along.
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        EXPECT_EQ(filter(buf.data()), c.rc) << c.in;
        // A null out marks input that is refused. What the buffer holds then is not part of the
        // contract tested here.
        if (c.out) {
            EXPECT_STREQ(buf.data(), c.out) << c.in;
        }
    }
}

TEST_F(SoapParser, BodyWithOrWithoutDeclarationParsesTheSame)
{
    std::string body = envelope("", "<cwmp:GetParameterNames><ParameterPath>A.</ParameterPath>"
                                    "<NextLevel>1</NextLevel></cwmp:GetParameterNames>");
    // Three forms of the same message: behind an HTTP head, with an XML declaration as well, and
    // as the bare envelope.
    for (const std::string &text :
         {http(body), http("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body), body}) {
        ASSERT_EQ(load(text), 0);
        ASSERT_NE(p[0].method, nullptr);
        EXPECT_STREQ(mxmlGetElement(p[0].method), "cwmp:GetParameterNames");
        EXPECT_EQ(text_of(xml_search_element(p[0].method, "ParameterPath")), "A.");
        EXPECT_EQ(text_of(xml_search_element(p[0].method, "NextLevel")), "1");
        EXPECT_EQ(p[0].header, nullptr);
        // One envelope fills only p[0]; the next entry has to stay empty.
        EXPECT_EQ(p[1].header, nullptr);
        EXPECT_EQ(p[1].method, nullptr);
    }
}

TEST_F(SoapParser, ValuesWithLeadingOrTrailingBlanksStayAsSent)
{
    ASSERT_EQ(load(http(envelope("", "<cwmp:SetParameterValues><ParameterList>\n"
                                     "  <Value>abc </Value>\n  <Value> abc</Value>\n"
                                     "</ParameterList></cwmp:SetParameterValues>"))),
              0);
    mxml_node_t *list = xml_search_element(p[0].method, "ParameterList");
    ASSERT_NE(list, nullptr);
    // Indentation is gone: the list's children are the two elements only.
    mxml_node_t *v1 = mxmlGetFirstChild(list);
    ASSERT_NE(v1, nullptr);
    mxml_node_t *v2 = mxmlGetNextSibling(v1);
    ASSERT_NE(v2, nullptr);
    EXPECT_EQ(mxmlGetNextSibling(v2), nullptr);
    EXPECT_EQ(mxmlGetType(v1), MXML_ELEMENT);
    EXPECT_EQ(text_of(v1), "abc ");
    EXPECT_EQ(text_of(v2), " abc");
}

TEST_F(SoapParser, LocatingEnvelopeHeaderAndMethod)
{
    // A null header or method means none may be found. In the "body of no namespace" case the 11
    // characters of "<soap:Body>" are replaced by an unprefixed Body holding a Reboot, followed by
    // the real opening tag. The SOAP body therefore stays empty, and the Reboot before it must not
    // be picked up.
    struct {
        const char *name;
        std::string text;
        const char *header, *method;
    } const cases[] = {
        {"header and method",
         envelope("<soap:Header><cwmp:ID>1</cwmp:ID></soap:Header>",
                  "<cwmp:Reboot><CommandKey>k</CommandKey></cwmp:Reboot>"),
         "soap:Header", "cwmp:Reboot"},
        {"another envelope prefix",
         "<SOAP-ENV:Envelope><SOAP-ENV:Body><cwmp:GetRPCMethods/></SOAP-ENV:Body>"
         "</SOAP-ENV:Envelope>",
         nullptr, "cwmp:GetRPCMethods"},
        // The method is the Body's first element, whatever its namespace
        // (dispatch tells a CWMP one from any other).
        {"method without prefix", envelope("", "<GetRPCMethods><x:Arg>1</x:Arg></GetRPCMethods>"),
         nullptr, "GetRPCMethods"},
        {"method in a default namespace",
         envelope("", "<GetRPCMethods xmlns=\"urn:dslforum-org:cwmp-1-0\"/>"), nullptr,
         "GetRPCMethods"},
        {"envelope, header and body in a default namespace",
         "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Header><ID "
         "xmlns=\"urn:dslforum-org:cwmp-1-0\">7</ID></Header><Body><c:Reboot "
         "xmlns:c=\"urn:dslforum-org:cwmp-1-0\"/></Body></Envelope>",
         "Header", "c:Reboot"},
        {"envelope of another namespace",
         "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><cwmp:Reboot/>"
         "</s:Body></s:Envelope>",
         nullptr, nullptr},
        {"body of no namespace is no SOAP body",
         envelope("", "").replace(envelope("", "").find("<soap:Body>"), 11,
                                  "<Body><cwmp:Reboot/></Body><soap:Body>"),
         nullptr, nullptr},
        {"text before the method", envelope("", "x<cwmp:Reboot/>"), nullptr, "cwmp:Reboot"},
        {"empty body", envelope("", ""), nullptr, nullptr},
        {"no envelope", "<a:Body><cwmp:Reboot/></a:Body>", nullptr, nullptr},
        {"only the first method counts", envelope("", "<cwmp:Reboot/><cwmp:FactoryReset/>"),
         nullptr, "cwmp:Reboot"},
    };
    for (const auto &c : cases) {
        // Loading succeeds even when no envelope or method is found, so a return of 0 only says
        // the text was parsed; callers have to check p[0].method for null.
        ASSERT_EQ(load(http(c.text)), 0) << c.name;
        if (c.header) {
            ASSERT_NE(p[0].header, nullptr) << c.name;
            EXPECT_STREQ(mxmlGetElement(p[0].header), c.header) << c.name;
        } else {
            EXPECT_EQ(p[0].header, nullptr) << c.name;
        }
        if (c.method) {
            ASSERT_NE(p[0].method, nullptr) << c.name;
            EXPECT_STREQ(mxmlGetElement(p[0].method), c.method) << c.name;
        } else {
            EXPECT_EQ(p[0].method, nullptr) << c.name;
        }
    }
}

TEST_F(SoapParser, HeaderValues)
{
    // have is 1 for any header element, even one with nothing usable in it, and 0 only without a
    // header. The long ID of 1000 characters keeps its first 256.
    struct {
        const char *name;
        std::string header;
        short have;
        std::string id;
        short hold;
    } const cases[] = {
        {"no header", "", 0, "", 0},
        {"ID", "<soap:Header><cwmp:ID soap:mustUnderstand=\"1\">1234</cwmp:ID></soap:Header>", 1,
         "1234", 0},
        {"HoldRequests 1",
         "<soap:Header><cwmp:ID>a</cwmp:ID><cwmp:HoldRequests>1</cwmp:HoldRequests>"
         "<cwmp:NoMoreRequests>1</cwmp:NoMoreRequests></soap:Header>",
         1, "a", 1},
        {"HoldRequests 0", "<soap:Header><cwmp:HoldRequests>0</cwmp:HoldRequests></soap:Header>", 1,
         "", 0},
        // An xsd:boolean: "true" holds as "1" does.
        {"HoldRequests true",
         "<soap:Header><cwmp:HoldRequests>true</cwmp:HoldRequests>"
         "</soap:Header>",
         1, "", 1},
        {"HoldRequests false",
         "<soap:Header><cwmp:HoldRequests>false</cwmp:HoldRequests></soap:Header>", 1, "", 0},
        {"HoldRequests TRUE is no xsd:boolean",
         "<soap:Header><cwmp:HoldRequests>TRUE</cwmp:HoldRequests></soap:Header>", 1, "", 0},
        {"HoldRequests 2 is no xsd:boolean",
         "<soap:Header><cwmp:HoldRequests>2</cwmp:HoldRequests></soap:Header>", 1, "", 0},
        {"ID without text is skipped", "<soap:Header><cwmp:ID></cwmp:ID></soap:Header>", 1, "", 0},
        {"ID in a default namespace",
         "<soap:Header><ID xmlns=\"urn:dslforum-org:cwmp-1-0\">d1</ID></soap:Header>", 1, "d1", 0},
        {"an ID of another namespace is not CWMP's",
         "<soap:Header><x:ID xmlns:x=\"urn:example:other\">z</x:ID></soap:Header>", 1, "", 0},
        {"long ID is cut to its field",
         "<soap:Header><cwmp:ID>" + std::string(1000, 'i') + "</cwmp:ID></soap:Header>", 1,
         std::string(256, 'i'), 0},
    };
    for (const auto &c : cases) {
        // Values no case expects, left as if by an earlier message. Each case thereby proves that
        // process_soap_head resets all three, including the first one, where it is given a null
        // header.
        have_soap_head = 5;
        hold_req_val = 5;
        COPY_FIELD(header_id_val, "stale");
        ASSERT_EQ(load(envelope(c.header, "<cwmp:Reboot/>")), 0) << c.name;
        process_soap_head(p[0].header);
        EXPECT_EQ(have_soap_head, c.have) << c.name;
        EXPECT_EQ(std::string(header_id_val), c.id) << c.name;
        EXPECT_EQ(hold_req_val, c.hold) << c.name;
    }
}

TEST_F(SoapParser, UnknownMethodIsAnsweredWithFault9000EchoingTheId)
{
    int rc = -1;
    std::string out = answer(http(envelope("<soap:Header><cwmp:ID>1234</cwmp:ID></soap:Header>",
                                           "<cwmp:Kicked><Command>x</Command></cwmp:Kicked>")),
                             &rc);
    // Answering with a fault is a successful dispatch: it returns 0 and counts as one envelope,
    // just like a normal response.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(cpe_env_num, 1);
    EXPECT_NE(out.find("<SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand=\"1\">1234</cwmp:ID>"
                       "</SOAP-ENV:Header>"),
              std::string::npos)
        << out;
    // The fault text names the method without its prefix: cwmp:Kicked is reported as "Kicked".
    EXPECT_NE(out.find("<FaultCode>9000</FaultCode><FaultString>Kicked Method not supported"
                       "</FaultString>"),
              std::string::npos)
        << out;
}

TEST_F(SoapParser, MethodWithoutHandlerIsAnsweredAsUnknownAndNamesAreCaseSensitive)
{
    // The first two names are wired to null by SetUp; the third differs from GetRPCMethods only in
    // case. All get the same fault.
    for (const char *m : {"Download", "InformResponse", "getrpcmethods"}) {
        cpe_env_num = 0;
        std::string out = answer(envelope("", std::string("<cwmp:") + m + "/>"));
        EXPECT_NE(out.find(std::string("<FaultString>") + m + " Method not supported"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("SOAP-ENV:Header"), std::string::npos) << "no header in, none out";
    }
}

// Records what the dispatcher handed over and whether tree_lock was held.
struct seen {
    int calls = 0;
    std::string element;
    bool locked = false;
    // Set by the test before the call and returned by the handler; the other fields are filled in
    // by the handler.
    int result = 0;
} last;

int recording_handler(mxml_node_t *method)
{
    last.calls++;
    last.element = mxmlGetElement(method);
    // The handler runs on the dispatching thread, where a plain lock would hang if the dispatcher
    // already held the mutex. trylock reports EBUSY instead, and a lock it did obtain is given
    // back at once.
    int rc = pthread_mutex_trylock(&tree_lock);
    last.locked = rc == EBUSY;
    if (rc == 0)
        pthread_mutex_unlock(&tree_lock);
    // Drops the five characters of "cwmp:", so cwmp:GetRPCMethods is answered by
    // GetRPCMethodsResponse. An element name shorter than five characters would make substr throw.
    // With a failing result no response frame is made.
    if (last.result == 0)
        gen_soap_frame((last.element.substr(5) + "Response").c_str());
    return last.result;
}

TEST_F(SoapParser, DispatchCallsTheWiredHandlerUnderTheTableRules)
{
    // Whether tree_lock is held depends on the method: GetParameterValues runs under it, the other
    // two do not. The handler's result is passed through as rc. InformResponse is not counted as
    // an envelope even on success, nor is a failed call.
    struct {
        const char *method;
        int result;
        bool locked;
        int rc, counted;
    } const cases[] = {
        {"GetRPCMethods", 0, false, 0, 1},
        {"GetParameterValues", 0, true, 0, 1},
        {"InformResponse", 0, false, 0, 0},
        {"GetParameterValues", -1, true, -1, 0},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(set_method_handler(c.method, recording_handler), 0);
        // The reset must come before the result is set, as it clears that field too.
        last = seen{};
        last.result = c.result;
        cpe_env_num = 0;
        // Starts at a value no case expects, so an rc that was never written is noticed.
        int rc = 1;
        answer(envelope("", std::string("<cwmp:") + c.method + "><A>1</A></cwmp:" + c.method + ">"),
               &rc);
        EXPECT_EQ(last.calls, 1) << c.method;
        EXPECT_EQ(last.element, std::string("cwmp:") + c.method);
        EXPECT_EQ(last.locked, c.locked) << c.method;
        EXPECT_EQ(rc, c.rc) << c.method;
        EXPECT_EQ(cpe_env_num, c.counted) << c.method;
        // Also holds after the handler returned -1: the failure path has to release the lock as
        // well.
        EXPECT_EQ(pthread_mutex_trylock(&tree_lock), 0) << "tree_lock released";
        pthread_mutex_unlock(&tree_lock);
    }
    // A handler can only be wired to a method name the table already knows.
    EXPECT_EQ(set_method_handler("NoSuchMethod", recording_handler), -1);
}

TEST_F(SoapParser, MissingMethodFailsDispatch)
{
    // This is what p[0].method holds after an empty body, so the dispatcher must take null and
    // report failure.
    EXPECT_EQ(process_method(nullptr), -1);
}

// A method is known by its namespace and local name, not by its prefix:
// CWMP's namespace under any prefix or as the default is dispatched; one
// outside it (or in no namespace) is a method the agent does not support.
TEST_F(SoapParser, MethodsAreKnownByNamespaceNotPrefix)
{
    ASSERT_EQ(set_method_handler("GetRPCMethods", recording_handler), 0);
    // The last case redeclares cwmp on the method itself, which overrides the envelope's binding.
    // An undeclared prefix is still accepted, while a name with no prefix and no default namespace
    // is refused.
    struct {
        const char *name;
        std::string body;
        bool dispatched;
    } const cases[] = {
        {"cwmp prefix", "<cwmp:GetRPCMethods/>", true},
        {"default namespace", "<GetRPCMethods xmlns=\"urn:dslforum-org:cwmp-1-0\"/>", true},
        {"another prefix", "<c:GetRPCMethods xmlns:c=\"urn:dslforum-org:cwmp-1-0\"/>", true},
        {"a later CWMP version", "<GetRPCMethods xmlns=\"urn:dslforum-org:cwmp-1-2\"/>", true},
        {"a prefix nobody declared", "<u:GetRPCMethods/>", true},
        {"no namespace", "<GetRPCMethods/>", false},
        {"another namespace", "<x:GetRPCMethods xmlns:x=\"urn:example:other\"/>", false},
        {"the cwmp prefix bound elsewhere",
         "<cwmp:GetRPCMethods xmlns:cwmp=\"urn:example:other\"/>", false},
    };
    for (const auto &c : cases) {
        last = seen{};
        cpe_env_num = 0;
        int rc = -1;
        std::string out =
            answer(envelope("<soap:Header><cwmp:ID>n1</cwmp:ID></soap:Header>", c.body), &rc);
        EXPECT_EQ(rc, 0) << c.name;
        // Dispatched and refused methods alike produce one envelope, so the count does not tell
        // them apart; last.calls does.
        EXPECT_EQ(cpe_env_num, 1) << c.name;
        EXPECT_EQ(last.calls, c.dispatched ? 1 : 0) << c.name;
        EXPECT_STREQ(header_id_val, "n1") << c.name;
        if (!c.dispatched) {
            EXPECT_NE(out.find("<FaultCode>9000</FaultCode><FaultString>GetRPCMethods Method not "
                               "supported"),
                      std::string::npos)
                << c.name << out;
        }
    }
    set_method_handler("GetRPCMethods", nullptr);
}

// xml_search_element and xml_search_attr accept the first name that contains the given text.
// Searching the whole tree for "Value" therefore stops at cwmp:SetParameterValues, the outermost
// name containing it; callers need a narrower starting node or a longer text.
TEST_F(SoapParser, SearchRuleIsContainment)
{
    ASSERT_EQ(load(envelope("", "<cwmp:SetParameterValues><ParameterList "
                                "SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[1]\">"
                                "<ParameterValueStruct><Name>A.B</Name>"
                                "<Value xsi:type=\"xsd:int\">5</Value></ParameterValueStruct>"
                                "</ParameterList></cwmp:SetParameterValues>")),
              0);
    EXPECT_STREQ(mxmlGetElement(xml_search_element(xmltop, ":Envelope")), "soap:Envelope");
    // "Value" is found first inside "ParameterValueStruct" in document order.
    EXPECT_STREQ(mxmlGetElement(xml_search_element(xmltop, "Value")), "cwmp:SetParameterValues");
    mxml_node_t *list = xml_search_element(xmltop, "List");
    EXPECT_STREQ(xml_search_attr(list, ":arrayType"), "cwmp:ParameterValueStruct[1]");
    // Stored names have no bracket, so "Value>" cannot serve to force an exact match.
    // mxmlFindElement compares the whole name and so passes over ParameterValueStruct to reach
    // Value.
    mxml_node_t *value = xml_search_element(list, "Value>");
    EXPECT_EQ(value, nullptr);
    value = mxmlFindElement(list, list, "Value", nullptr, nullptr, MXML_DESCEND);
    EXPECT_STREQ(xml_search_attr(value, ":type"), "xsd:int");
    EXPECT_EQ(xml_search_attr(value, ":nothing"), nullptr);
    EXPECT_EQ(xml_search_element(list, "Absent"), nullptr);
}

TEST_F(SoapParser, MalformedAndHostileBodies)
{
    std::string deep;
    for (int i = 0; i < 5000; i++)
        deep += "<d:x>";
    // Copied before the closing tags are added, so deep itself remains 5000 unclosed elements.
    std::string deep_closed = deep;
    for (int i = 0; i < 5000; i++)
        deep_closed += "</d:x>";
    // The unterminated element is cut at 150 characters, which falls inside the closing Envelope
    // tag and leaves Reboot open. Depth and size alone are no reason to refuse: the closed nesting
    // and the 200000-character values must parse with 0.
    struct {
        const char *name;
        std::string text;
        int rc;
    } const cases[] = {
        {"no < at all", "HTTP/1.1 200 OK\r\n\r\nplain text", -1},
        {"empty text", "", -1},
        {"< but no >", "HTTP/1.1 200 OK\r\n\r\n<soap:Envelope", -1},
        {"unterminated element", envelope("", "<cwmp:Reboot>").substr(0, 150), -1},
        {"mismatched close tag", "<a:Envelope><a:Body></a:Envelope>", -1},
        // Mini-XML gives up on this one with nodes made at its top level.
        {"declaration after a lone <", "< <?xml>", -1},
        {"deeply nested, unterminated", deep, -1},
        {"deeply nested, closed", envelope("", deep_closed), 0},
        // As large as a message can be: one receive buffer.
        {"huge attribute value",
         envelope("", "<cwmp:Reboot a=\"" + std::string(200000, 'v') + "\"/>"), 0},
        {"huge text",
         envelope("", "<cwmp:Reboot><K>" + std::string(200000, 't') + "</K></cwmp:Reboot>"), 0},
    };
    // load() also checks that a refused message leaves the receive buffer unchanged, and frees
    // whatever tree the previous case left in xmltop.
    for (const auto &c : cases)
        EXPECT_EQ(load(c.text), c.rc) << c.name;
    // get_head_method(nullptr) is refused the same way.
    EXPECT_EQ(get_head_method(nullptr), -1);
}

} // namespace
