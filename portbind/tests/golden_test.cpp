// portbind runs against a prepared store with its tools recorded instead of
// executed: every command, log line, store write and switch VLAN entry of a
// run is compared with the transcript checked in beside the case.
//
// A case file (golden/NAME.case) holds store records and runs:
//   store ID int N | store ID hex HEX | store ID text TEXT
//   run [OPTIONS...]
// and golden/NAME.golden the expected transcript. PB_GOLDEN_UPDATE=1 rewrites
// the transcripts (review the diff before committing it).
#include "tavel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using bytes = std::vector<unsigned char>;
using store_map = std::map<unsigned int, bytes>;

// The records stay in file order and the runs share one Rig, so each run starts from the store and
// the simulated system that the previous run left behind.
struct golden_case {
    std::string name;
    std::vector<std::pair<unsigned int, bytes>> records;
    std::vector<std::vector<std::string>> runs;
};

// An unknown kind gives an empty value and no error. An odd last hex digit is dropped, so "abc"
// yields the single byte ab.
bytes parse_value(const std::string &kind, const std::string &value)
{
    bytes b;
    if (kind == "int") {
        // Base 0 accepts decimal and 0x notation. Parsing in 64 bits before the cast lets
        // 0xffffffff become -1 even where long has 32 bits and strtol would clamp it.
        int32_t v = static_cast<int32_t>(strtoll(value.c_str(), nullptr, 0));
        b.resize(4);
        memcpy(b.data(), &v, 4);
    } else if (kind == "hex") {
        for (size_t i = 0; i + 1 < value.size(); i += 2)
            b.push_back(
                static_cast<unsigned char>(strtoul(value.substr(i, 2).c_str(), nullptr, 16)));
    } else if (kind == "text") {
        b.assign(value.begin(), value.end());
        // The terminating zero is part of the record, and show_value depends on it to recognise
        // text.
        b.push_back(0);
    }
    return b;
}

// A file that cannot be opened gives a case without runs, which the golden test rejects with its
// first assertion. Lines starting with an unknown word are skipped.
golden_case load_case(const std::string &name)
{
    golden_case c;
    c.name = name;
    std::ifstream in(std::string(GOLDEN_DIR) + "/" + name + ".case");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ls(line);
        std::string word;
        ls >> word;
        if (word == "store") {
            std::string id, kind, value;
            ls >> id >> kind;
            // The rest of the line is the value, so text may contain blanks. Leading blanks go;
            // when nothing else is left, find_first_not_of returns npos and the erase empties the
            // string.
            std::getline(ls, value);
            value.erase(0, value.find_first_not_of(' '));
            // The id is read as hexadecimal with or without 0x, so 410101 and 0x410101 name the
            // same record.
            c.records.emplace_back(static_cast<unsigned int>(strtoul(id.c_str(), nullptr, 16)),
                                   parse_value(kind, value));
        } else if (word == "run") {
            // Options are split at blanks, with no quoting. A bare "run" adds an empty list, which
            // is the plain run without options.
            std::vector<std::string> args;
            while (ls >> word)
                args.push_back(word);
            c.runs.push_back(args);
        }
    }
    return c;
}

std::vector<std::string> case_names()
{
    std::vector<std::string> names;
    DIR *d = opendir(GOLDEN_DIR);
    if (!d)
        return names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 5 && n.substr(n.size() - 5) == ".case")
            names.push_back(n.substr(0, n.size() - 5));
    }
    closedir(d);
    // readdir promises no order; sorting keeps the test order the same on every host.
    std::sort(names.begin(), names.end());
    return names;
}

// A file that is missing or unreadable reads as an empty string. Tests use this to check that a
// run logged nothing, and a case without a transcript fails by comparing against "".
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void collect(unsigned int id, void *arg)
{
    static_cast<std::vector<unsigned int> *>(arg)->push_back(id);
}

// Reads the store in the test process, so it sees the directory that TAVEL_DIR names at that
// moment. The ids are gathered first and read once the listing is done; a read that returns zero
// or less is kept as an empty record.
store_map snapshot()
{
    store_map m;
    int h = open_tavel(0, 0);
    std::vector<unsigned int> ids;
    list_tavel(h, collect, &ids);
    for (unsigned int id : ids) {
        bytes b(4096);
        int n = read_tavel(h, id, b.data(), static_cast<int>(b.size()), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        m[id] = b;
    }
    close_tavel(h);
    return m;
}

// Text is tried before int, because a four-byte record can be either. The bytes 61 62 63 00 print
// as text "abc", while int 1, stored little-endian as 01 00 00 00, fails the printable test at its
// first byte and prints as int 1. A lone zero byte is the empty text.
std::string show_value(const bytes &b)
{
    bool text = !b.empty() && b.back() == 0;
    for (size_t i = 0; text && i + 1 < b.size(); i++)
        text = b[i] >= 0x20 && b[i] < 0x7f;
    char buf[16];
    if (text)
        return "text \"" + std::string(b.begin(), b.end() - 1) + "\"";
    if (b.size() == 4) {
        int32_t v;
        memcpy(&v, b.data(), 4);
        snprintf(buf, sizeof(buf), "%d", v);
        return std::string("int ") + buf;
    }
    std::string hex = "hex ";
    for (unsigned char c : b) {
        snprintf(buf, sizeof(buf), "%02x", c);
        hex += buf;
    }
    return hex;
}

// One prepared system: a store, the recording tools, the switch state.
class Rig
{
  public:
    Rig()
    {
        char tmpl[] = "/tmp/portbind_golden.XXXXXX";
        dir_ = mkdtemp(tmpl);
        mkdir((dir_ + "/store").c_str(), 0755);
        mkdir((dir_ + "/tools").c_str(), 0755);
        // Without its recorder a tool would run for real on this host.
        for (const char *tool : {"brctl", "vconfig", "ebtables", "ifconfig", "ethcmd"}) {
            if (symlink(PB_RECORD_BIN, (dir_ + "/tools/" + tool).c_str()) != 0) {
                perror("cannot place the recording tools");
                abort();
            }
        }
        // These variables are set in the test process itself: put and snapshot run here, and
        // portbind inherits them through fork. They belong to the newest Rig, so only one may be
        // in use at a time.
        setenv("TAVEL_DIR", (dir_ + "/store").c_str(), 1);
        setenv("PORTBIND_TOOLS", (dir_ + "/tools").c_str(), 1);
        setenv("PORTBIND_LOG", log_path().c_str(), 1);
        setenv("PB_RECORD_STATE", (dir_ + "/sim").c_str(), 1);
        setenv("PB_RECORD_ETHCMD", ETHCMD_BIN, 1);
        setenv("ETHCMD_STATE", (dir_ + "/switch").c_str(), 1);
    }
    ~Rig()
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "cannot remove %s\n", dir_.c_str());
    }
    // The handle is closed after each record, so the test holds no store handle while portbind
    // runs.
    void put(unsigned int id, const bytes &b)
    {
        int h = open_tavel(0, 0);
        write_tavel(h, id, b.data(), static_cast<int>(b.size()), 0);
        close_tavel(h);
    }
    std::string log_path() const { return dir_ + "/log"; }
    std::string sim() const { return read_file(dir_ + "/sim"); }
    std::string dir() const { return dir_; }

    // Runs portbind; its standard output lands in *out when given.
    int run(const std::vector<std::string> &args, std::string *out = nullptr)
    {
        // Removing the old log makes the next one hold the commands of this run alone, and a run
        // that logs nothing reads back as "".
        unlink(log_path().c_str());
        std::string out_path = dir_ + "/stdout";
        // The pointers refer to the caller's strings, which outlive the execv. The list must end
        // with a null pointer.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(PORTBIND_BIN));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // Output still buffered at the fork would exist in both processes, and the freopen in the
        // child would write it out a second time.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            FILE *f = freopen(out_path.c_str(), "w", stdout);
            (void)f;
            execv(PORTBIND_BIN, argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and buffers copied from
            // the test process, and the run then reports 126.
            _exit(126);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        if (out)
            *out = read_file(out_path);
        // A run ended by a signal gives -1, which no normal exit can produce because exit statuses
        // are 0 to 255.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // The transcript of one run: commands and log lines, store changes, switch.
    std::string transcript(const std::vector<std::string> &args)
    {
        // The store is captured on both sides of the run, so the transcript can list just the
        // records that are new or changed. A record rewritten with the same bytes leaves no line.
        store_map before = snapshot();
        int rc = run(args);
        store_map after = snapshot();
        std::string t = "== portbind";
        for (const std::string &a : args)
            t += " " + a;
        t += "\n" + read_file(log_path());
        t += "-- store written\n";
        char id[16];
        // The map is ordered by id, which keeps the transcript stable whatever order the store
        // lists its records in.
        for (const auto &[k, v] : after) {
            auto it = before.find(k);
            if (it != before.end() && it->second == v)
                continue;
            snprintf(id, sizeof(id), "%08x ", k);
            t += id + show_value(v) + "\n";
        }
        // The switch file is shown whole and is not reset between runs, so this section is the
        // state reached so far, not the changes of this run.
        t += "-- switch\n" + read_file(dir_ + "/switch");
        t += "-- exit " + std::to_string(rc) + "\n";
        return t;
    }

  private:
    std::string dir_;
};

// What a teardown removes, a build must have made: after -c no binding
// bridge, no eth0/nas/kx VLAN interface is left; after -r the system is the
// one the build before it made, plus the wireless interfaces in their bridges.
std::string without_wireless(const std::string &sim)
{
    std::istringstream in(sim);
    std::string line, out;
    while (std::getline(in, line)) {
        // Only a restart makes configure call add_ap_br, so lines naming a kx interface may differ
        // between a plain run and -r and are left out of the comparison.
        if (line.find(" kx") == std::string::npos)
            out += line + "\n";
    }
    return out;
}

// The simulated state shows what is left, and the log shows that both ebtables chains were
// deleted. The checks are EXPECTs, so one failure reports every leftover line.
void expect_cleared(const std::string &sim, const std::string &log)
{
    std::istringstream in(sim);
    std::string line;
    while (std::getline(in, line)) {
        EXPECT_EQ(line.find("brx"), std::string::npos) << line;
        EXPECT_EQ(line.find("if eth0."), std::string::npos) << line;
        EXPECT_EQ(line.find("if nas"), std::string::npos) << line;
        EXPECT_EQ(line.find("if kx"), std::string::npos) << line;
    }
    for (const char *chain : {"vlan_forward", "vlan_output"})
        EXPECT_NE(log.find(std::string("run: ebtables -X ") + chain), std::string::npos);
}

// The last matching option wins, as in main's option loop, and 0 stands for a plain run. Only the
// exact short words count, so a case that needs the teardown check must say -c rather than
// --clear.
char run_mode(const std::vector<std::string> &args)
{
    char mode = 0;
    for (const std::string &a : args) {
        if (a == "-r" || a == "-c" || a == "-w")
            mode = a[1];
    }
    return mode;
}

class Golden : public ::testing::TestWithParam<std::string>
{
};

TEST_P(Golden, RunMatchesTranscript)
{
    golden_case c = load_case(GetParam());
    ASSERT_FALSE(c.runs.empty()) << "case has no run";
    Rig rig;
    for (const auto &[id, b] : c.records)
        rig.put(id, b);
    std::string got;
    // Holds the system state after the latest build. With the runs plain, -c, -r, the first sets
    // it, the teardown leaves it alone, and the restart is compared with the first. A restart that
    // comes first has nothing to compare with.
    std::string built;
    for (const auto &args : c.runs) {
        got += rig.transcript(args);
        std::string sim = rig.sim();
        char mode = run_mode(args);
        if (mode == 'c')
            expect_cleared(sim, read_file(rig.log_path()));
        if (mode == 'r' && !built.empty()) {
            EXPECT_EQ(without_wireless(sim), without_wireless(built)) << "-r rebuilt otherwise";
        }
        if (mode == 0 || mode == 'r')
            built = sim;
    }

    // Every argument a tool received is a plain word: nothing from the store
    // could have split a command or smuggled in another.
    std::istringstream lines(got);
    std::string line;
    while (std::getline(lines, line)) {
        // Only command lines are tested; log lines have another prefix and may contain quotes.
        if (line.rfind("run:", 0) == 0) {
            EXPECT_EQ(line.find('\''), std::string::npos) << line;
        }
    }

    std::string path = std::string(GOLDEN_DIR) + "/" + c.name + ".golden";
    const char *update = getenv("PB_GOLDEN_UPDATE");
    // The update happens after the teardown, rebuild and quoting checks, so those can still fail
    // while transcripts are being rewritten. Only the exact value 1 turns it on.
    if (update && !strcmp(update, "1")) {
        std::ofstream(path) << got;
        return;
    }
    EXPECT_EQ(got, read_file(path)) << "transcript of " << c.name;
}

// The case file name becomes part of the test name, and GoogleTest accepts only letters, digits
// and underscores there.
INSTANTIATE_TEST_SUITE_P(Cases, Golden, ::testing::ValuesIn(case_names()),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

// Transcripts leave out standard output, so the echoed commands are checked here. The blanks at
// the start and end of the expected lines come from the echo's prefix and suffix and must match
// exactly.
TEST(Output, CommandsThatAreEchoedAppearOnStandardOutput)
{
    Rig rig;
    int one = 1, five = 5;
    rig.put(0x10086, bytes(reinterpret_cast<unsigned char *>(&one),
                           reinterpret_cast<unsigned char *>(&one) + 4));
    rig.put(0x410101, bytes(reinterpret_cast<unsigned char *>(&one),
                            reinterpret_cast<unsigned char *>(&one) + 4));
    rig.put(0x932035, bytes(reinterpret_cast<unsigned char *>(&one),
                            reinterpret_cast<unsigned char *>(&one) + 4));
    rig.put(0x932055, bytes(reinterpret_cast<unsigned char *>(&five),
                            reinterpret_cast<unsigned char *>(&five) + 4));
    std::string out;
    ASSERT_EQ(rig.run({}, &out), 0);
    for (const char *line :
         {"ethcmd vlan pvid 3 1\n", "ethcmd vlan vid 0 1 1 14 0x00\n",
          " up buf: /sbin/ifconfig eth0.1 up\n", "addbr : /usr/sbin/brctl addif brx0 nas1 \n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST(Options, PrintAndUnknownOptionsEndBeforeTheStore)
{
    Rig rig;
    std::string out;
    EXPECT_EQ(rig.run({"-p"}, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(rig.log_path()), "");
    EXPECT_TRUE(snapshot().empty());

    // An unknown option also exits with 0. The complaint of getopt_long itself goes to standard
    // error and so is not in the captured text.
    EXPECT_EQ(rig.run({"-x"}, &out), 0);
    EXPECT_EQ(out, "Usage:\n-c clear all interface\n-r restart vlantag\n-p print vlan member "
                   "info\n-w reset_wan\n");
    EXPECT_TRUE(snapshot().empty());
}

TEST(Options, SwitchPortRestartHoldsThePortsDownForTheGivenTime)
{
    Rig rig;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.run({"-s", "1"}), 0);
    auto held = std::chrono::steady_clock::now() - start;
    // Only the lower bound is tested, because a busy host can stretch the run but nothing may
    // shorten the hold.
    EXPECT_GE(held, std::chrono::seconds(1));
    EXPECT_EQ(read_file(rig.log_path()), "run: ethcmd eth0 lanchip disable\n"
                                         "run: ethcmd eth0 lanchip enable\n");
    EXPECT_TRUE(snapshot().empty());
    EXPECT_EQ(rig.run({"--p_restart", "0"}), 0);
    EXPECT_EQ(read_file(rig.log_path()), "run: ethcmd eth0 lanchip disable\n"
                                         "run: ethcmd eth0 lanchip enable\n");
}

TEST(Options, UnusableStoreEndsTheRunWithMinusOne)
{
    Rig rig;
    std::string not_a_dir = rig.dir() + "/plain_file";
    std::ofstream(not_a_dir) << "x";
    // Replaces the directory set by the Rig for the rest of this test; the next Rig sets its own
    // again.
    setenv("TAVEL_DIR", not_a_dir.c_str(), 1);
    // main returns -1, and the parent sees only the low eight bits, 255.
    EXPECT_EQ(rig.run({}), 255);
    EXPECT_EQ(read_file(rig.log_path()), "log: fail to open tavel\n");
    // -p and -s never look at the store
    EXPECT_EQ(rig.run({"-p"}), 0);
}

TEST(Options, LastOfRestartClearAndResetWanWins)
{
    Rig rig;
    std::string clear_only, both;
    rig.run({"-c"});
    clear_only = read_file(rig.log_path());
    rig.run({"-r", "-c"});
    both = read_file(rig.log_path());
    // The second run tears down a system that is already cleared, so equal logs also require that
    // a repeated teardown issues the same commands.
    EXPECT_EQ(both, clear_only);
    EXPECT_EQ(both.find("ebtables -N"), std::string::npos);
    rig.run({"--clear", "--reset_wan"});
    std::string wan = read_file(rig.log_path());
    // No bridge is deleted but the chains are created, which shows that --reset_wan replaced
    // --clear instead of adding to it.
    EXPECT_EQ(wan.find("brctl delbr"), std::string::npos);
    EXPECT_NE(wan.find("ebtables -N vlan_forward"), std::string::npos);
}

} // namespace
