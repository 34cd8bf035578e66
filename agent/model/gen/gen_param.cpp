/*
 * gen_param: writes a large param.xml for benchmarks.
 *
 * Takes a model file (default: the starter data/conf/param.xml), keeps all
 * of it, and adds inside its top object a vendor object "X_00D0F1_Bench"
 * whose groups of parameters bring the file to the requested number of
 * parameters. The added parameters are bound to cheap read-only functions
 * of the host device library, so the agent can read every one of them.
 *
 *   gen_param [-n count] [-i model.xml] [-o out.xml]
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{

const int PARAMS_PER_GROUP = 50;

/* Type letter and host device function of the n-th added parameter. */
struct kind {
    const char *type;
    const char *func;
};
const kind KINDS[] = {
    {"s", "dev_info_spec_version"},
    {"u", "dev_info_uptime"},
    {"s", "dev_info_model_name"},
    {"b", "dev_ms_upgrades_managed"},
};

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    long total = 10000;
    std::string in = std::string(SOURCE_ROOT) + "/data/conf/param.xml", out;
    int c;
    while ((c = getopt(argc, argv, "n:i:o:")) != -1) {
        switch (c) {
        case 'n':
            total = strtol(optarg, nullptr, 10);
            break;
        case 'i':
            in = optarg;
            break;
        case 'o':
            out = optarg;
            break;
        default:
            fprintf(stderr, "usage: %s [-n count] [-i model.xml] [-o out.xml]\n", argv[0]);
            return 2;
        }
    }
    std::ifstream f(in);
    if (!f) {
        fprintf(stderr, "cannot read %s\n", in.c_str());
        return 1;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    std::string model = ss.str();
    /* The top object closes with the last "</obj>" before the end of the
     * model section, which ends before the device function list. */
    size_t list = model.find("<lib ");
    size_t close = model.rfind("</obj>", list == std::string::npos ? std::string::npos : list);
    if (close == std::string::npos) {
        fprintf(stderr, "%s has no object tree\n", in.c_str());
        return 1;
    }
    long have = static_cast<long>(count_of(model, "<param "));
    long add = total > have ? total - have : 0;
    std::string bench = "<obj name=\"X_00D0F1_Bench\" rw=\"0\">\n";
    for (long done = 0, group = 1; done < add; group++) {
        bench += " <obj name=\"Group" + std::to_string(group) + "\" rw=\"0\">\n";
        for (int i = 0; i < PARAMS_PER_GROUP && done < add; i++, done++) {
            const kind &k = KINDS[done % 4];
            bench += "  <param name=\"Param" + std::to_string(i + 1) + "\" type=\"" + k.type +
                     "\" rw=\"0\" dev_func=\"" + k.func + "\"/>\n";
        }
        bench += " </obj>\n";
    }
    bench += "</obj>\n";
    model.insert(close, bench);
    if (out.empty()) {
        std::cout << model;
    } else {
        std::ofstream o(out);
        o << model;
        if (!o) {
            fprintf(stderr, "cannot write %s\n", out.c_str());
            return 1;
        }
    }
    fprintf(stderr, "%ld parameters\n", have + add);
    return 0;
}
