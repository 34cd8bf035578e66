// The Digest answer built from a challenge the ACS (or a file server) sent,
// and the Basic line from configured credentials: fields are the input's
// lines, cut to the record's widths as the challenge reader cuts them.
#include "fuzz_util.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "transport/auth.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    def_level = 0;
    std::string text = fuzz_text(data, size);
    std::vector<std::string> f;
    size_t start = 0;
    while (f.size() < 13) {
        size_t nl = text.find('\n', start);
        f.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    f.resize(13);
    digest_auth_rec rec{};
    COPY_FIELD(rec.nonce, f[0].c_str());
    COPY_FIELD(rec.cnonce, f[1].c_str());
    COPY_FIELD(rec.username, f[2].c_str());
    COPY_FIELD(rec.realm, f[3].c_str());
    COPY_FIELD(rec.password, f[4].c_str());
    COPY_FIELD(rec.algorithm, f[5].c_str());
    COPY_FIELD(rec.nc, f[6].c_str());
    COPY_FIELD(rec.method, f[7].c_str());
    COPY_FIELD(rec.qop, f[8].c_str());
    COPY_FIELD(rec.uri, f[9].c_str());
    COPY_FIELD(rec.opaque, f[10].c_str());
    char line[AUTH_LINE_SIZE];
    get_digest_auth_info(&rec, line, sizeof(line));
    get_digest_auth_info(&rec, line, 64); /* a line that does not fit */
    get_basic_auth_info(line, sizeof(line), f[11].c_str(), f[12].c_str());
    return 0;
}
