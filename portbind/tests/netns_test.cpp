// portbind on a real system: in a network namespace made for the test, with
// veth pairs standing in for eth0, the DSL PVC interfaces nas0/nas1 and the
// wireless interfaces kx0..kx2, portbind runs with Debian's brctl, ebtables,
// ifconfig and vconfig (only ethcmd is the host stand-in). The results are
// read back with the system's own tools. The namespace is deleted at the end
// of every test, passed or failed.
#include "tavel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// Commands run through a fork-and-exec helper that returns exit code and output, and the namespace
// wrapper puts "ip netns exec NAME" in front of them. Before a test body runs, the fixture creates
// the interfaces, points the environment at a temporary directory and fills the store, so the
// portbind process started later finds its configuration there. The tests then parse what ip,
// ebtables and ethcmd print into sorted lists or strings and compare those. Teardown drops the
// namespace first and the directory second.
struct result {
    int rc;
    std::string out;
};

// Runs argv (no shell) and collects its standard output.
result exec(const std::vector<std::string> &argv)
{
    // The result has rc -1 when the pipe cannot be made or the child dies from a signal; 127 means
    // the program could not be executed.
    int fds[2];
    if (pipe(fds) < 0)
        return {-1, ""};
    // These pointers refer to the strings in argv, which outlive the call; execvp needs the
    // closing null pointer to find the end of the list.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its write end, or the read loop below would never see end of file.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    // Output is drained before waitpid: a child that prints more than the pipe holds would block
    // on its write while the parent waited for it to exit.
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Splits on runs of white space, so column padding in tool output gives no empty words; an empty
// string gives an empty list.
std::vector<std::string> words(const std::string &s)
{
    std::istringstream in(s);
    std::vector<std::string> w;
    std::string x;
    while (in >> x)
        w.push_back(x);
    return w;
}

bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

// Stores the int as its four bytes in host order.
void put_int(int h, unsigned int id, int v)
{
    write_tavel(h, id, &v, 4, 0);
}

void put_hex(int h, unsigned int id, const std::vector<unsigned char> &b)
{
    write_tavel(h, id, b.data(), static_cast<int>(b.size()), 0);
}

// Opens the store anew for each call. The zeroed buffer and the byte held back from the read keep
// the text terminated, which limits a value to 63 characters.
std::string get_text(unsigned int id)
{
    int h = open_tavel(0, 0);
    char buf[64] = {};
    read_tavel(h, id, buf, sizeof(buf) - 1, 0);
    close_tavel(h);
    return buf;
}

// A network namespace owned by one test; deleted however the test ends.
class Namespace
{
  public:
    explicit Namespace(std::string name) : name_(std::move(name))
    {
        // A failed add, for instance because the name is taken, leaves ok_ false, and the
        // destructor then leaves that other namespace alone.
        ok_ = exec({"ip", "netns", "add", name_}).rc == 0;
    }
    ~Namespace()
    {
        if (ok_)
            exec({"ip", "netns", "del", name_});
    }
    // A copy would delete the same namespace a second time, so copying is ruled out.
    Namespace(const Namespace &) = delete;
    Namespace &operator=(const Namespace &) = delete;
    bool ok() const { return ok_; }
    // Runs a command inside the namespace.
    result in(std::vector<std::string> argv) const
    {
        // {"ip", "link"} becomes ip netns exec NAME ip link. The exit code that comes back is that
        // of the inner command, since ip replaces itself with it.
        argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
        return exec(argv);
    }

  private:
    std::string name_;
    bool ok_ = false;
};

// Each name gets a veth peer with "p" appended, such as eth0p. The restart test goes through the
// same list to check that a clear leaves these interfaces in place.
const char *const kInterfaces[] = {"eth0", "nas0", "nas1", "kx0", "kx1", "kx2"};

class NetnsRun : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/portbind_netns.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The process id keeps test programs running at the same time apart. Tests within one
        // process reuse the name, which works because TearDown deletes the namespace before the
        // next SetUp.
        ns_ = std::make_unique<Namespace>("portbind_test_" + std::to_string(getpid()));
        // A skip here still leads to TearDown, so the directory made above is removed.
        if (!ns_->ok())
            GTEST_SKIP() << "network namespaces cannot be created here (ip netns add failed)";
        for (const char *ifname : kInterfaces) {
            ASSERT_EQ(ns_->in({"ip", "link", "add", ifname, "type", "veth", "peer", "name",
                               std::string(ifname) + "p"})
                          .rc,
                      0)
                << ifname;
            ASSERT_EQ(ns_->in({"ip", "link", "set", ifname, "up"}).rc, 0);
        }
        // Creates a VLAN interface just to learn whether the kernel supports them. It is deleted
        // at once because later checks expect an empty VLAN list after a clear.
        vlan_ok_ = ns_->in({"ip", "link", "add", "link", "eth0", "name", "eth0.4093", "type",
                            "vlan", "id", "4093"})
                       .rc == 0;
        if (vlan_ok_)
            ns_->in({"ip", "link", "del", "eth0.4093"});
        vconfig_ok_ = access("/sbin/vconfig", X_OK) == 0;

        mkdir((dir_ + "/tools").c_str(), 0755);
        ASSERT_EQ(symlink(ETHCMD_BIN, (dir_ + "/tools/ethcmd").c_str()), 0);
        // These variables are set in the test process itself, so portbind and ethcmd inherit them
        // through fork and exec, inside the namespace or outside it.
        setenv("TAVEL_DIR", (dir_ + "/store").c_str(), 1);
        setenv("PORTBIND_TOOLS", (dir_ + "/tools").c_str(), 1);
        setenv("ETHCMD_STATE", (dir_ + "/switch").c_str(), 1);
        unsetenv("PORTBIND_LOG");
        // Comes after TAVEL_DIR is set, so that the records go to this test's store. A failed
        // assertion in the helper returns only from the helper, but googletest still sees the
        // fatal failure and does not run the test body.
        prepare_store();
    }
    void TearDown() override
    {
        // Deleting the namespace also removes the veth pairs and whatever portbind built in it.
        ns_.reset();
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << dir_;
    }

    // ADSL with two PVCs: PVC 0 bridged (it joins br0), PVC 1 routed. Switch
    // ports 2, 3 and 5 form LAN group 0 (VLAN 1); port 4 is bound to PVC 1
    // with LAN VLAN 40. kx0 and kx2 are unbound on LAN VLANs 1 and 2, kx1 is
    // bound to PVC 1 like port 4.
    void prepare_store()
    {
        int h = open_tavel(0, 0);
        ASSERT_GE(h, 0);
        put_int(h, 0x10086, 1);
        put_hex(h, 0x80004230, {0x00, 0x11, 0x22, 0x33, 0x44, 0x50});
        // This address, ending in 51, is the one expected on br0 and eth0.1; the one above, ending
        // in 50, is expected on eth0.40.
        put_hex(h, 0x8000f341, {0x00, 0x11, 0x22, 0x33, 0x44, 0x51});
        put_hex(h, 0x10004, {192, 168, 1, 1});
        put_int(h, 0x410101, 1);
        put_int(h, 0x410111, 1);
        put_int(h, 0x10003, 2);
        put_int(h, 0x932034, 1);
        put_int(h, 0x932054, 5);
        put_int(h, 0x932014, 40);
        put_int(h, 0x190002, 3);
        put_int(h, 0x932101, 1);
        put_int(h, 0x932102, 2);
        put_int(h, 0x932151, 1);
        put_int(h, 0x932141, 5);
        close_tavel(h);
    }

    // An empty list builds, {"-r"} rebuilds and {"-c"} clears. Only the exit code is kept.
    int portbind(const std::vector<std::string> &opts)
    {
        std::vector<std::string> argv = {PORTBIND_BIN};
        argv.insert(argv.end(), opts.begin(), opts.end());
        return ns_->in(argv).rc;
    }

    // Reads one line per link, such as "7: nas0@if6: ...", and cuts the second word at the first
    // ':' or '@', leaving nas0. A missing bridge gives an empty list just as an empty bridge does,
    // so tests that need the difference also check bridges().
    std::vector<std::string> members(const std::string &br) const
    {
        std::vector<std::string> m;
        std::istringstream in(ns_->in({"ip", "-o", "link", "show", "master", br}).out);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> w = words(line);
            if (w.size() > 1) {
                std::string name = w[1].substr(0, w[1].find_first_of(":@"));
                m.push_back(name);
            }
        }
        std::sort(m.begin(), m.end());
        return m;
    }
    bool exists(const std::string &ifname) const
    {
        return ns_->in({"ip", "link", "show", "dev", ifname}).rc == 0;
    }
    // The brief listing has name, state and address as its first three columns; an unknown
    // interface prints nothing there and gives "".
    std::string mac_of(const std::string &ifname) const
    {
        std::vector<std::string> w =
            words(ns_->in({"ip", "-br", "link", "show", "dev", ifname}).out);
        return w.size() > 2 ? w[2] : "";
    }
    std::vector<std::string> bridges() const
    {
        std::vector<std::string> b;
        std::istringstream in(ns_->in({"ip", "-o", "link", "show", "type", "bridge"}).out);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> w = words(line);
            if (w.size() > 1)
                b.push_back(w[1].substr(0, w[1].find(':')));
        }
        std::sort(b.begin(), b.end());
        return b;
    }
    std::string rules() const { return ns_->in({"ebtables", "-L"}).out; }
    std::vector<std::string> vlan_links() const
    {
        std::vector<std::string> v;
        std::istringstream in(ns_->in({"ip", "-o", "link", "show", "type", "vlan"}).out);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> w = words(line);
            // VLAN links are listed with their parent, as in "eth0.1@eth0:", so the cut is at '@'.
            if (w.size() > 1)
                v.push_back(w[1].substr(0, w[1].find('@')));
        }
        std::sort(v.begin(), v.end());
        return v;
    }
    // Prints a note without skipping the test; the remaining checks still run.
    void say_vlan_skip()
    {
        if (!vlan_ok_)
            printf("[ NOTE     ] this kernel has no 802.1Q VLAN sub-interfaces: the eth0/nas VLAN "
                   "checks are skipped (the recorded transcripts cover those commands)\n");
    }

    std::string dir_;
    std::unique_ptr<Namespace> ns_;
    bool vlan_ok_ = false;
    bool vconfig_ok_ = false;
};

using strings = std::vector<std::string>;

TEST_F(NetnsRun, BuildMakesTheBridgesMembersMacsAndRules)
{
    ASSERT_EQ(portbind({}), 0);
    say_vlan_skip();

    EXPECT_EQ(bridges(), (strings{"br0", "brx0"}));
    // The bridged PVC joins br0, the PVC bound to port 4 joins its binding
    // bridge; without -r no wireless interface joins a bridge.
    strings br0 = members("br0");
    strings brx0 = members("brx0");
    // Membership is looked up rather than compared as a whole list, because VLAN sub-interfaces
    // may or may not be present, depending on the kernel.
    EXPECT_NE(std::find(br0.begin(), br0.end(), "nas0"), br0.end());
    EXPECT_NE(std::find(brx0.begin(), brx0.end(), "nas1"), brx0.end());
    for (const char *kx : {"kx0", "kx1", "kx2"}) {
        EXPECT_EQ(std::find(br0.begin(), br0.end(), kx), br0.end()) << kx;
        EXPECT_EQ(std::find(brx0.begin(), brx0.end(), kx), brx0.end()) << kx;
    }
    EXPECT_EQ(mac_of("br0"), "00:11:22:33:44:51");
    // The text searched includes the flags, so an interface set up but without carrier matches
    // too.
    EXPECT_TRUE(contains(ns_->in({"ip", "-br", "link", "show", "dev", "brx0"}).out, "UP"));

    std::string r = rules();
    // The header and the jump are matched as one text, which proves that the jump is the chain's
    // single entry.
    EXPECT_TRUE(contains(r, "Bridge chain: FORWARD, entries: 1, policy: ACCEPT\n-j vlan_forward\n"))
        << r;
    EXPECT_TRUE(contains(r, "Bridge chain: OUTPUT, entries: 1, policy: ACCEPT\n-j vlan_output\n"))
        << r;
    // ebtables accepts names of interfaces that do not exist, so the eth0.1 and eth0.2 rules are
    // expected even on a kernel without VLAN support.
    for (const char *rule :
         {"-i nas0 -j ACCEPT", "-o nas0 -j ACCEPT", "-p IPv4 -o nas0 --ip-src 192.168.1.1 -j DROP",
          "-i eth0.1 -o kx0 -j ACCEPT", "-i eth0.1.1 -o kx0 -j ACCEPT", "-i kx2 -o kx0 -j DROP",
          "-i eth0.2 -o kx2 -j ACCEPT"})
        EXPECT_TRUE(contains(r, rule)) << rule << "\n" << r;
    EXPECT_FALSE(contains(r, "-i kx0 -o kx2")) << r;

    // The names portbind chose, published for the other programs.
    EXPECT_EQ(get_text(0x8000f361), "nas0");
    EXPECT_EQ(get_text(0x8000f367), "brx0");
    // These three ids read br0, brx0, br0, the same order in which kx0, kx1 and kx2 join bridges
    // under -r.
    EXPECT_EQ(get_text(0x80930050), "br0");
    EXPECT_EQ(get_text(0x80930051), "brx0");
    EXPECT_EQ(get_text(0x80930052), "br0");
    // The switch: LAN group 0 on switch ports 3, 2 and 0; port 4 on VLAN 40.
    std::string sw = exec({ETHCMD_BIN, "vlan", "show"}).out;
    // The masks have one bit per switch port: 0x0d is binary 1101, ports 3, 2 and 0, and 0x02 is
    // port 1. LAN ports 2, 3, 4 and 5 map to switch ports 3, 2, 1 and 0, so port 4 appears as
    // switch port 1.
    EXPECT_TRUE(contains(sw, "entry 0 valid 1 vid 1 members 0x0d untag 0x00")) << sw;
    EXPECT_TRUE(contains(sw, "entry 1 valid 1 vid 40 members 0x02 untag 0x00")) << sw;
    EXPECT_TRUE(contains(sw, "port 1 pvid 40")) << sw;
    EXPECT_TRUE(contains(sw, "lanchip enable")) << sw;
}

TEST_F(NetnsRun, VlanSubInterfacesCarryTheLanGroupsAndBoundPorts)
{
    if (!vlan_ok_)
        GTEST_SKIP() << "this kernel cannot create 802.1Q VLAN sub-interfaces "
                        "(ip link add ... type vlan fails)";
    // The probe in SetUp used ip, so it says nothing about vconfig, which portbind needs for these
    // interfaces.
    if (!vconfig_ok_)
        GTEST_SKIP() << "/sbin/vconfig is not installed (Debian package vlan)";
    ASSERT_EQ(portbind({}), 0);
    strings br0 = members("br0");
    strings brx0 = members("brx0");
    EXPECT_NE(std::find(br0.begin(), br0.end(), "eth0.1"), br0.end());
    EXPECT_NE(std::find(brx0.begin(), brx0.end(), "eth0.40"), brx0.end());
    EXPECT_EQ(mac_of("eth0.1"), "00:11:22:33:44:51");
    EXPECT_EQ(mac_of("eth0.40"), "00:11:22:33:44:50");
    ASSERT_EQ(portbind({"-c"}), 0);
    EXPECT_EQ(vlan_links(), strings{});
}

TEST_F(NetnsRun, RestartRebuildsTheSameSystemAndClearRemovesIt)
{
    ASSERT_EQ(portbind({}), 0);
    say_vlan_skip();
    // The first build serves as the expected result, which keeps the comparison valid with or
    // without VLAN interfaces.
    strings built_bridges = bridges();
    strings built_br0 = members("br0");
    strings built_brx0 = members("brx0");
    std::string built_rules = rules();
    strings built_vlans = vlan_links();

    // -r tears down and builds again: the same bridges, members and rules,
    // now with the wireless interfaces in their bridges.
    ASSERT_EQ(portbind({"-r"}), 0);
    EXPECT_EQ(bridges(), built_bridges);
    EXPECT_EQ(rules(), built_rules);
    EXPECT_EQ(vlan_links(), built_vlans);
    strings br0 = built_br0;
    br0.insert(br0.end(), {"kx0", "kx2"});
    // members() returns sorted names, so the expected list must be sorted again: {"eth0.1",
    // "nas0"} with kx0 and kx2 added becomes eth0.1, kx0, kx2, nas0.
    std::sort(br0.begin(), br0.end());
    EXPECT_EQ(members("br0"), br0);
    strings brx0 = built_brx0;
    brx0.push_back("kx1");
    std::sort(brx0.begin(), brx0.end());
    EXPECT_EQ(members("brx0"), brx0);

    // -c removes what the build made but the LAN bridges: no binding bridge,
    // no VLAN interface, no isolation chain, nothing left in br0.
    ASSERT_EQ(portbind({"-c"}), 0);
    // Shows that br0 still exists, without which the empty member list on the next line would
    // prove nothing.
    EXPECT_EQ(bridges(), strings{"br0"});
    EXPECT_EQ(members("br0"), strings{});
    EXPECT_EQ(vlan_links(), strings{});
    std::string r = rules();
    EXPECT_FALSE(contains(r, "vlan_forward")) << r;
    EXPECT_FALSE(contains(r, "vlan_output")) << r;
    for (const char *ifname : kInterfaces)
        EXPECT_TRUE(exists(ifname)) << ifname;
}

} // namespace
