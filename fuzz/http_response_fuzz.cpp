// The ACS's HTTP responses: status line, headers, cookies (Set-Cookie and
// Set-Cookie2) and Basic/Digest challenges, as the session classifies them.
#include "fuzz_util.h"
#include "runtime/logger.h"
#include "transport/auth.h"
#include "transport/httparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    def_level = 0;
    std::string text = fuzz_text(data, size);
    clear_session_cookies();
    parse_http_header(text.c_str(), "/acs");
    /* the header value readers also get the whole input as one value */
    clear_session_cookies();
    parse_cookie(text.c_str());
    clear_session_cookies();
    parse_Set_Cookie2(text.c_str());
    clear_session_cookies();
    return 0;
}
