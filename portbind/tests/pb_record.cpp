/*
 * pb_record: recording stand-in for brctl, vconfig, ebtables, ifconfig and
 * ethcmd, put in place of the real tools through PORTBIND_TOOLS.
 *
 * Each call appends "run: <argv>" to $PORTBIND_LOG (the file portbind writes
 * its log lines to, so the order is exact). An argument holding anything but
 * name characters is shown in single quotes, so a value that would have
 * split a shell command stands out in a transcript.
 *
 * To let a teardown find what a build made, it keeps a small model of the
 * system in $PB_RECORD_STATE: interfaces added by "vconfig add", bridges and
 * their members from brctl. "ifconfig" without arguments and "brctl show"
 * print that model in the format of the Debian tools. ethcmd calls are
 * passed on to the program named by $PB_RECORD_ETHCMD when it is set.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

struct sim {
    std::set<std::string> ifs;
    std::map<std::string, std::vector<std::string>> bridges;
};

std::string shown(const char *a)
{
    std::string s = a;
    bool plain =
        !s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789._:/!-") == std::string::npos;
    return plain ? s : "'" + s + "'";
}

void record(int argc, char **argv)
{
    const char *path = getenv("PORTBIND_LOG");
    if (!path)
        return;
    std::string line = "run:";
    for (int i = 0; i < argc; i++)
        line += " " + shown(argv[i]);
    line += "\n";
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0)
        return;
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
}

sim load(const char *path)
{
    sim s;
    FILE *f = path ? fopen(path, "r") : nullptr;
    if (!f)
        return s;
    char kind[16], a[64], b[64];
    char line[160];
    while (fgets(line, sizeof(line), f)) {
        int n = sscanf(line, "%15s %63s %63s", kind, a, b);
        if (n >= 2 && !strcmp(kind, "if"))
            s.ifs.insert(a);
        else if (n >= 2 && !strcmp(kind, "br"))
            s.bridges[a];
        else if (n == 3 && !strcmp(kind, "member"))
            s.bridges[a].push_back(b);
    }
    fclose(f);
    return s;
}

void save(const char *path, const sim &s)
{
    if (!path)
        return;
    FILE *f = fopen(path, "w");
    if (!f)
        return;
    for (const std::string &i : s.ifs)
        fprintf(f, "if %s\n", i.c_str());
    for (const auto &[br, members] : s.bridges) {
        fprintf(f, "br %s\n", br.c_str());
        std::vector<std::string> sorted = members;
        std::sort(sorted.begin(), sorted.end());
        for (const std::string &m : sorted)
            fprintf(f, "member %s %s\n", br.c_str(), m.c_str());
    }
    fclose(f);
}

int vconfig(sim &s, int argc, char **argv)
{
    if (argc == 4 && !strcmp(argv[1], "add")) {
        s.ifs.insert(std::string(argv[2]) + "." + argv[3]);
    } else if (argc == 3 && !strcmp(argv[1], "rem")) {
        if (!s.ifs.count(argv[2]))
            return 1;
        std::string name = argv[2];
        auto gone = [&name](const std::string &i) {
            return i == name || i.rfind(name + ".", 0) == 0;
        };
        for (auto it = s.ifs.begin(); it != s.ifs.end();) {
            if (gone(*it))
                it = s.ifs.erase(it);
            else
                ++it;
        }
        // a deleted interface leaves every bridge it was in
        for (auto &[br, members] : s.bridges)
            members.erase(std::remove_if(members.begin(), members.end(), gone), members.end());
    }
    return 0;
}

int brctl(sim &s, int argc, char **argv)
{
    if (argc == 2 && !strcmp(argv[1], "show")) {
        printf("bridge name\tbridge id\t\tSTP enabled\tinterfaces\n");
        for (auto &[br, members] : s.bridges) {
            std::vector<std::string> m = members;
            std::sort(m.begin(), m.end());
            printf("%s\t\t8000.000000000000\tno\t\t%s\n", br.c_str(),
                   m.empty() ? "" : m[0].c_str());
            for (size_t i = 1; i < m.size(); i++)
                printf("\t\t\t\t\t\t\t%s\n", m[i].c_str());
        }
        return 0;
    }
    if (argc == 3 && !strcmp(argv[1], "addbr")) {
        if (s.bridges.count(argv[2]))
            return 1;
        s.bridges[argv[2]];
    } else if (argc == 3 && !strcmp(argv[1], "delbr")) {
        if (!s.bridges.erase(argv[2]))
            return 1;
    } else if (argc == 4 && !strcmp(argv[1], "addif")) {
        auto it = s.bridges.find(argv[2]);
        if (it == s.bridges.end())
            return 1;
        if (std::find(it->second.begin(), it->second.end(), argv[3]) == it->second.end())
            it->second.push_back(argv[3]);
    } else if (argc == 4 && !strcmp(argv[1], "delif")) {
        auto it = s.bridges.find(argv[2]);
        if (it == s.bridges.end())
            return 1;
        auto m = std::find(it->second.begin(), it->second.end(), argv[3]);
        if (m == it->second.end())
            return 1;
        it->second.erase(m);
    }
    return 0;
}

int ifconfig(const sim &s, int argc)
{
    if (argc != 1)
        return 0;
    std::set<std::string> names = s.ifs;
    for (const auto &[br, members] : s.bridges)
        names.insert(br);
    for (const std::string &n : names)
        printf("%s: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
               "        ether 02:00:00:00:00:01  txqueuelen 1000  (Ethernet)\n\n",
               n.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    record(argc, argv);
    const char *slash = strrchr(argv[0], '/');
    std::string tool = slash ? slash + 1 : argv[0];
    const char *state = getenv("PB_RECORD_STATE");
    sim s = load(state);
    int rc = 0;
    if (tool == "vconfig") {
        rc = vconfig(s, argc, argv);
        save(state, s);
    } else if (tool == "brctl") {
        rc = brctl(s, argc, argv);
        save(state, s);
    } else if (tool == "ifconfig") {
        rc = ifconfig(s, argc);
    } else if (tool == "ethcmd") {
        const char *real = getenv("PB_RECORD_ETHCMD");
        if (real && *real) {
            argv[0] = const_cast<char *>(real);
            execv(real, argv);
            return 127;
        }
    }
    return rc;
}
