/*
 * soap_bench: how long the agent needs to build and serialise a
 * GetParameterValuesResponse of 1,000 and 10,000 parameters, and to parse
 * (filter, load, locate) a GetParameterValues request of the same number
 * of names. Prints figures; asserts nothing. Each figure is the median of
 * several runs on this host.
 *
 *   soap_bench [runs]
 */
#include "runtime/logger.h"
#include "session/soapgen.h"
#include "session/soaparser.h"
#include "transport/httpgen.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t0)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// Takes the vector by value so that sorting leaves the caller's samples in run order. An even
// count yields the upper of the two middle values: {1, 2, 3, 4} gives v[2] = 3. The vector must
// hold at least one sample.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string param_name(int i)
{
    return "InternetGatewayDevice.LANDevice.1.Hosts.Host." + std::to_string(i + 1) + ".HostName";
}

/* The response as an RPC handler builds it. */
void build_response(int n)
{
    // The header comes first, since the frame is built into the tree it starts. The finished tree
    // is reached through the global xmlroot, which main serialises and deletes.
    gen_xml_header();
    mxml_node_t *m = gen_soap_frame("GetParameterValuesResponse");
    mxml_node_t *list = mxmlNewElement(m, "ParameterList");
    char type[64];
    // The declared array size must equal the number of structs the loop adds. For 10000 the text
    // is 32 characters, well inside the 64 bytes.
    snprintf(type, sizeof(type), "cwmp:ParameterValueStruct[%d]", n);
    mxmlElementSetAttr(list, "SOAP-ENC:arrayType", type);
    for (int i = 0; i < n; i++) {
        mxml_node_t *pv = mxmlNewElement(list, "ParameterValueStruct");
        // Mini-XML copies the string into the node, so the temporary returned by param_name may
        // die at the end of this statement.
        mxmlNewText(mxmlNewElement(pv, "Name"), 0, param_name(i).c_str());
        mxml_node_t *v = mxmlNewElement(pv, "Value");
        mxmlElementSetAttr(v, "xsi:type", "xsd:string");
        mxmlNewText(v, 0, ("host-" + std::to_string(i)).c_str());
    }
}

std::string request_text(int n)
{
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">\n"
                       "  <soap:Header><cwmp:ID soap:mustUnderstand=\"1\">bench</cwmp:ID>"
                       "</soap:Header>\n  <soap:Body>\n    <cwmp:GetParameterValues>\n"
                       "      <ParameterNames soap:arrayType=\"xsd:string[" +
                       std::to_string(n) + "]\">\n";
    for (int i = 0; i < n; i++)
        body += "        <string>" + param_name(i) + "</string>\n";
    body += "      </ParameterNames>\n    </cwmp:GetParameterValues>\n  </soap:Body>\n"
            "</soap:Envelope>\n";
    // A CPE receives the RPCs of its ACS in HTTP responses, hence the status line on a request.
    // Content-Length counts the body alone, so the body has to be complete before the head is put
    // together.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace

int main(int argc, char **argv)
{
    def_level = 0; /* figures only */
    install_soap_writer();
    int runs = argc > 1 ? atoi(argv[1]) : 7;
    // median needs at least one sample. atoi turns a non-numeric argument into 0, which also ends
    // up as one run.
    if (runs < 1)
        runs = 1;
    std::vector<char> out(8 << 20);
    std::vector<char> sendbuf(HTTP_SEND_BUF_SIZE);
    printf("%-8s %10s %13s %10s %13s %18s %10s %10s\n", "params", "build ms", "serialise ms",
           "bytes", "send ms", "sent as", "parse ms", "req bytes");
    for (int n : {1000, 10000}) {
        std::vector<double> build, save, send, parse;
        std::string sent_as;
        int bytes = 0;
        // Built once per size and outside the timed parts, so making the text costs none of the
        // figures anything.
        std::string req = request_text(n);
        for (int r = 0; r < runs; r++) {
            auto t0 = clock_type::now();
            build_response(n);
            build.push_back(ms_since(t0));
            t0 = clock_type::now();
            bytes = save_soap_string(xmlroot, out.data(), out.size());
            save.push_back(ms_since(t0));
            // Freeing the tree falls between two timed sections and is charged to neither. The
            // pointer is cleared so that the next build does not start from a deleted tree.
            mxmlDelete(xmlroot);
            xmlroot = nullptr;

            /* What the session does: headers and body into one send buffer. */
            build_response(n);
            // The clock starts after the second build: "send ms" covers serialising and framing
            // into the send buffer, without the cost of making the tree.
            t0 = clock_type::now();
            int len =
                save_to_sendbuf(xmlroot, sendbuf.data(), sendbuf.size(), "/cwmp", "127.0.0.1");
            send.push_back(ms_since(t0));
            // The length is tested first, so the buffer is searched only after a successful write.
            // A response replaced by a fault would make the time meaningless as a figure for n
            // parameters, so the table names what was really written. The column shows the last
            // run.
            sent_as = len < 0                                     ? "failed"
                      : strstr(sendbuf.data(), "<FaultCode>9004") ? "fault 9004"
                                                                  : "response";

            t0 = clock_type::now();
            // The timed parse has two steps: get_head_method fills p[0] from the whole HTTP
            // message, then process_soap_head works on the header found there. A message without a
            // method ends the program, as its time would measure nothing.
            int rc = get_head_method(req.c_str());
            if (rc != 0 || !p[0].method) {
                fprintf(stderr, "request did not parse\n");
                return 1;
            }
            process_soap_head(p[0].header);
            parse.push_back(ms_since(t0));
            // The parsed tree hangs on the global xmltop. It is deleted after the time is taken
            // and the pointer cleared before the next run parses again.
            mxmlDelete(xmltop);
            xmltop = nullptr;
        }
        printf("%-8d %10.2f %13.2f %10d %13.2f %18s %10.2f %10zu\n", n, median(build), median(save),
               bytes, median(send), sent_as.c_str(), median(parse), req.size());
    }
    return 0;
}
