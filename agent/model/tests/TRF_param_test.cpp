// The parameter tree: loading param.xml, path resolution, list order,
// instance creation and removal, the device function list.
#include "model/TRF_param.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Each test gets a fresh fixture object and so its own temporary directory, but the tree is
// global: root, settings such as manu_dev_func and the tr181 switch are shared by the whole
// program. SetUp and TearDown therefore both clear the tree, and load() writes a model to a file,
// names that file in param_conf_path and builds from it. Tests then reach nodes by path or by
// following the next_layer, params and next links.
class TreeTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        def_level = 0; // the faults under test would only clutter the output
        tr181 = 0;
        // Without a library handle the device cannot be asked for its instances, so a table holds
        // just what the file declares. BASIC_MODEL's WANDevice names wlist as its instance
        // function and still starts with its template alone; tests that need an instance call
        // add_object_tree themselves.
        handle = nullptr;
        // The build applies the attribute store: keep it and its store copy here.
        COPY_FIELD(attri_conf_path, (dir_.path() + "attri.conf").c_str());
        // The final 1 makes setenv replace a value left by an earlier test; with 0 the first
        // test's directory would stay in force for the whole program.
        setenv("TAVEL_DIR", dir_.sub("store").c_str(), 1);
        free_object_tree();
    }
    // Runs before dir_ is destroyed and leaves no nodes behind for the next test or suite, which
    // shares the same global root.
    void TearDown() override { free_object_tree(); }

    // Writes param.xml with the given model and device function list and
    // builds the tree from it.
    int load(const std::string &model, const std::string &funcs = default_funcs())
    {
        std::string path = dir_.path() + "param.xml";
        // The XML comment starting with Param.xml has to be there: FileFramingFaults shows that a
        // file without such a marker fails. The opened but unclosed tag at the very end shows that
        // nothing after the closing TR069 tag is parsed, because an unclosed object inside the
        // model fails the build.
        write_file(path, "<?xml version=\"1.0\"?>\n<!--Param.xml test model-->\n<TR069>\n<model>" +
                             model + "</model>\n<functions>" + funcs +
                             "</functions>\n</TR069>\ntrailing text is ignored <obj>");
        // init_object_tree takes no argument and reads the file named here, so the path must be in
        // place first. Freeing the old tree before building lets one test call load() many times,
        // as the tables of faulty files do.
        COPY_FIELD(param_conf_path, path.c_str());
        free_object_tree();
        return init_object_tree();
    }
    // The function list has to be led by lib or the build fails, so even models whose test does
    // not care about functions carry this default.
    static std::string default_funcs() { return "<lib name=\"libdev.so\"/>\n<manu name=\"m\"/>"; }

    // Names come out in link order, which differs from file order after a load, so comparing the
    // result also checks where each node was inserted.
    static std::vector<std::string> param_names(const TRFObject *obj)
    {
        std::vector<std::string> names;
        for (const TRFParam *p = obj->params; p; p = p->next)
            names.push_back(p->name);
        return names;
    }
    // The template "0" is included, so a table without instances yields {"0"} and not an empty
    // list.
    static std::vector<std::string> child_names(const TRFObject *obj)
    {
        std::vector<std::string> names;
        for (const TRFObject *c = obj->next_layer; c; c = c->next)
            names.push_back(c->name);
        return names;
    }
    // All LOCATE_NUM slots are copied, so a comparison also proves that the unused ones are zero:
    // {2, 0, 0, 0} means instance 2 of the outermost table and no further level.
    static std::vector<int> locate_of(const TRFObject *obj)
    {
        return std::vector<int>(obj->locate, obj->locate + LOCATE_NUM);
    }

    TempDir dir_;
};

// Builds one complete parameter element. The name is inserted unescaped and reused in dev_func
// behind f_, so a 59-character name gives a 61-character function name, still below the 150 that
// the loader refuses. Text passed in extra lands before the closing slash and must bring its own
// leading space.
std::string param(const std::string &name, const std::string &extra = "")
{
    return "<param name=\"" + name + "\" type=\"s\" rw=\"0\" dev_func=\"f_" + name + "\"" + extra +
           "/>";
}

// WANDevice and the WANConnectionDevice inside it are both tables with a "0" child as template,
// and Stats is an ordinary object beside the inner table. That covers the three kinds of content
// that making an instance has to handle: parameters, plain child objects and nested tables.
const char BASIC_MODEL[] = "<obj name=\"InternetGatewayDevice\" rw=\"0\">"
                           "  <param name=\"X\" type=\"u\" rw=\"0\" dev_func=\"fx\"/>"
                           "  <obj name=\"DeviceInfo\" rw=\"0\">"
                           "    <param name=\"Manufacturer\" type=\"s\" rw=\"0\" dev_func=\"fm\" "
                           "noti=\"2\" noti_rw=\"0\"/>"
                           "  </obj>"
                           "  <obj name=\"WANDevice\" rw=\"1\" max=\"4\" obj_dev_func=\"wadd\" "
                           "obj_instance_func=\"wlist\">"
                           "    <obj name=\"0\" rw=\"0\">"
                           "      <param name=\"Enable\" type=\"b\" rw=\"2\" dev_func=\"fe\"/>"
                           "      <obj name=\"WANConnectionDevice\" rw=\"1\" max=\"4\">"
                           "        <obj name=\"0\" rw=\"0\">"
                           "          <param name=\"Status\" type=\"s\" rw=\"0\" dev_func=\"fs\"/>"
                           "        </obj>"
                           "      </obj>"
                           "      <obj name=\"Stats\" rw=\"0\">"
                           "        <param name=\"Bytes\" type=\"u\" rw=\"0\" dev_func=\"fb\"/>"
                           "      </obj>"
                           "    </obj>"
                           "  </obj>"
                           "</obj>";

TEST_F(TreeTest, LoadsRecordsWithTheirAttributes)
{
    ASSERT_EQ(load(BASIC_MODEL), 0);
    EXPECT_STREQ(root.name, "InternetGatewayDevice");
    EXPECT_EQ(root.parent, nullptr);
    // Manufacturer sets noti to 2 and noti_rw to 0, both different from the defaults checked on X
    // below, so a loader that ignored the attributes would fail here.
    TRFParam *m = search_param("InternetGatewayDevice.DeviceInfo.Manufacturer");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, 's');
    EXPECT_EQ(m->noti, 2);
    EXPECT_EQ(m->noti_rw, 0);
    EXPECT_STREQ(m->dev_func, "fm");
    EXPECT_STREQ(m->access_list, "Subscriber");
    EXPECT_STREQ(m->parent->name, "DeviceInfo");
    TRFParam *x = search_param("InternetGatewayDevice.X");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->noti, 0);    // absent: off
    EXPECT_EQ(x->noti_rw, 1); // absent: the ACS may change it
    TRFObject *wan = search_object("InternetGatewayDevice.WANDevice.");
    ASSERT_NE(wan, nullptr);
    EXPECT_EQ(wan->rw, 1);
    EXPECT_EQ(wan->max, 4);
    EXPECT_STREQ(wan->obj_dev_func, "wadd");
    EXPECT_STREQ(wan->obj_instance_func, "wlist");
    EXPECT_STREQ(manu_dev_func, "m");
    EXPECT_STREQ(dev_lib_path, "libdev.so");
    EXPECT_STREQ(serial_dev_func, ""); // absent entries stay empty
}

TEST_F(TreeTest, PathResolution)
{
    ASSERT_EQ(load(BASIC_MODEL), 0);
    // The instance has to be added by hand before the lookups, since the file declares just the
    // template and no library is loaded to list instances.
    ASSERT_EQ(add_object_tree(1, search_object("InternetGatewayDevice.WANDevice.")), 0);
    TRFObject *inst = search_object("InternetGatewayDevice.WANDevice.1.");
    ASSERT_NE(inst, nullptr);
    // A path ending in a dot asks for an object, one without it for a parameter, and the wrong
    // form finds nothing. Labels must match in full and in case, empty labels are refused, and
    // nothing at or below a template "0" can be reached. A null path yields the root while an
    // empty string yields null. The untyped expected pointer lets one table hold both kinds of
    // node.
    struct Case {
        const char *path;
        const void *expected;
    } cases[] = {
        {"InternetGatewayDevice.", &root},
        {"InternetGatewayDevice", nullptr},
        {"InternetGatewayDevice.X", root.params},
        {"InternetGatewayDevice..X", nullptr},
        {".InternetGatewayDevice.X", nullptr},
        {"InternetGatewayDevice.X.", nullptr},
        {"InternetGatewayDevice.WANDevice.0.", nullptr},
        {"InternetGatewayDevice.WANDevice.0.Enable", nullptr},
        {"InternetGatewayDevice.WANDevice.0.Stats.", nullptr},
        {"InternetGatewayDevice.WANDevice.1.", inst},
        {"InternetGatewayDevice.WANDevice.1.Enable", inst->params},
        {"InternetGatewayDevice.WANDevice.2.", nullptr},
        {"InternetGatewayDevice.DeviceInfo.Manufacturer.", nullptr},
        {"InternetGatewayDevice.deviceinfo.Manufacturer", nullptr},
        {"InternetGatewayDevice.DeviceInfo.Manufacturer.Deeper.", nullptr},
        {"InternetGatewayDevice.DeviceInfo.Nothing", nullptr},
        {"Device.", nullptr},
        {"Device.X", nullptr},
        {"InternetGatewayDeviceX.", nullptr},
        {"", nullptr},
        {nullptr, &root},
    };
    for (const Case &c : cases)
        EXPECT_EQ(param_search(c.path), c.expected) << (c.path ? c.path : "(no path)");
    EXPECT_STREQ(search_param("InternetGatewayDevice.DeviceInfo.Manufacturer")->name,
                 "Manufacturer");
    // The typed forms refuse the other kind.
    EXPECT_EQ(search_object("InternetGatewayDevice.X"), nullptr);
    EXPECT_EQ(search_param("InternetGatewayDevice."), nullptr);

    tr181 = 1; // same tree, the other top-level name
    // The tree is not rebuilt and root still bears the name InternetGatewayDevice, so the accepted
    // top-level label follows tr181 at lookup time and not the loaded name. SetUp returns the
    // switch to 0 for the next test.
    EXPECT_EQ(param_search("Device."), &root);
    EXPECT_EQ(param_search("Device"), nullptr);
    EXPECT_EQ(param_search("Device.X"), root.params);
    EXPECT_EQ(param_search("Device.WANDevice.1."), inst);
    EXPECT_EQ(param_search("InternetGatewayDevice."), nullptr);
    EXPECT_EQ(param_search("InternetGatewayDevice.X"), nullptr);
}

TEST_F(TreeTest, PathsOf255CharactersResolveLongerOnesDoNot)
{
    // Eight nested objects of 27 characters make a path long enough to
    // reach the 255-character limit with real labels.
    std::string model = "<obj name=\"InternetGatewayDevice\" rw=\"0\">", close = "</obj>";
    std::string path = "InternetGatewayDevice.";
    for (int i = 0; i < 8; i++) {
        // Each label is "L", one digit and 25 letters, 27 characters in all, which is the longest
        // object name the loader takes.
        std::string label = "L" + std::to_string(i) + std::string(25, 'a');
        model += "<obj name=\"" + label + "\" rw=\"0\">";
        close += "</obj>";
        path += label + ".";
    }
    // The prefix is 22 characters for the top-level label with its dot plus 8 times 28, so 246.
    // That leaves 9 characters for the name that just fits, 255 in total, and 10 for the one that
    // makes 256. The assertion below keeps the name inside the 59-character limit for parameters,
    // so that a failure can come from the path length alone.
    std::string fits(255 - path.size(), 'p'), too_long(256 - path.size(), 'q');
    ASSERT_LE(fits.size(), 59u);
    model += param(fits) + param(too_long) + close;
    ASSERT_EQ(load(model), 0);
    ASSERT_EQ((path + fits).size(), 255u);
    TRFParam *p = search_param((path + fits).c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name, fits);
    // This parameter does exist in the tree, because its 10-character name is valid for the
    // loader; it is the length of the path that makes the lookup fail.
    EXPECT_EQ(search_param((path + too_long).c_str()), nullptr);
    EXPECT_EQ(param_search((path + std::string(400, 'z')).c_str()), nullptr);
}

TEST_F(TreeTest, ParameterListOrderFromFileAndFromTemplate)
{
    std::string model = "<obj name=\"InternetGatewayDevice\" rw=\"0\">"
                        "<obj name=\"T\" rw=\"1\" max=\"3\"><obj name=\"0\" rw=\"0\">" +
                        param("A") + param("B") + param("C") + param("D") + "</obj></obj></obj>";
    ASSERT_EQ(load(model), 0);
    TRFObject *t = search_object("InternetGatewayDevice.T.");
    ASSERT_NE(t, nullptr);
    // Loading keeps the first parameter at the head and puts each later one directly behind it: A,
    // then A B, then A C B, then A D C B. Code that relies on file order would be wrong here.
    EXPECT_EQ(param_names(t->next_layer), (std::vector<std::string>{"A", "D", "C", "B"}));
    ASSERT_EQ(add_object_tree(1, t), 0);
    TRFObject *inst = search_object("InternetGatewayDevice.T.1.");
    ASSERT_NE(inst, nullptr);
    // Copying the template A D C B by the same insertion rule reverses the tail once more: A, then
    // A D, then A C D, then A B C D. An instance therefore lists its parameters in file order
    // although its template does not.
    EXPECT_EQ(param_names(inst), (std::vector<std::string>{"A", "B", "C", "D"}));
    // A copied parameter must point to the new instance; a parent left at the template would make
    // device calls use the template's locate instead of the instance's numbers.
    for (TRFParam *p = inst->params; p; p = p->next)
        EXPECT_EQ(p->parent, inst);
}

// Writable as GetParameterNames reports an object: whether the ACS may use
// AddObject (a table) or DeleteObject (an instance) on it.
TEST_F(TreeTest, InstancesAreWritableAsTheirTableLetsThemBeDeleted)
{
    // Both templates carry rw 0 themselves, so the different answers for Open.1 and Fixed.1 can
    // come from the table alone. Inner shows that the permission is not handed down: it sits in a
    // deletable instance but cannot be deleted by itself.
    std::string model = "<obj name=\"InternetGatewayDevice\" rw=\"0\">"
                        "<obj name=\"Open\" rw=\"1\" max=\"4\"><obj name=\"0\" rw=\"0\">" +
                        param("A") + "<obj name=\"Inner\" rw=\"0\">" + param("B") +
                        "</obj></obj></obj>"
                        "<obj name=\"Fixed\" rw=\"0\" max=\"4\"><obj name=\"0\" rw=\"0\">" +
                        param("D") + "</obj></obj></obj>";
    ASSERT_EQ(load(model), 0);
    for (const char *table : {"Open.", "Fixed."})
        ASSERT_EQ(add_object_tree(
                      1, search_object(("InternetGatewayDevice." + std::string(table)).c_str())),
                  0)
            << table;
    struct {
        const char *path;
        bool writable;
    } cases[] = {
        {"InternetGatewayDevice.", false},       {"InternetGatewayDevice.Open.", true},
        {"InternetGatewayDevice.Open.1.", true}, {"InternetGatewayDevice.Open.1.Inner.", false},
        {"InternetGatewayDevice.Fixed.", false}, {"InternetGatewayDevice.Fixed.1.", false},
    };
    for (auto &c : cases) {
        TRFObject *o = search_object(c.path);
        ASSERT_NE(o, nullptr) << c.path;
        EXPECT_EQ(object_writable(o), c.writable) << c.path;
    }
    // The templates themselves are never offered.
    EXPECT_FALSE(object_writable(search_object("InternetGatewayDevice.Fixed.")->next_layer));
    // A failed search_object can be passed straight on, as null counts as not writable.
    EXPECT_FALSE(object_writable(nullptr));
}

TEST_F(TreeTest, AddingAndDeletingInstances)
{
    ASSERT_EQ(load(BASIC_MODEL), 0);
    TRFObject *wan = search_object("InternetGatewayDevice.WANDevice.");
    for (int n : {1, 2, 3})
        ASSERT_EQ(add_object_tree(n, wan), 0);
    // A number already in use is refused, and the child list checked next shows that the failed
    // call added nothing.
    EXPECT_EQ(add_object_tree(3, wan), -1);
    EXPECT_EQ(child_names(wan), (std::vector<std::string>{"0", "1", "2", "3"}));

    // An instance copies the template's content with its own locate; the
    // nested table gets its template but no instance.
    TRFObject *two = search_object("InternetGatewayDevice.WANDevice.2.");
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->parent, wan);
    EXPECT_EQ(locate_of(two), (std::vector<int>{2, 0, 0, 0}));
    // A table's locate holds the numbers of the instances above it and adds none of its own, so
    // this one equals that of instance 2.
    TRFObject *wcd = search_object("InternetGatewayDevice.WANDevice.2.WANConnectionDevice.");
    ASSERT_NE(wcd, nullptr);
    EXPECT_EQ(child_names(wcd), (std::vector<std::string>{"0"}));
    EXPECT_EQ(locate_of(wcd), (std::vector<int>{2, 0, 0, 0}));
    TRFObject *stats = search_object("InternetGatewayDevice.WANDevice.2.Stats.");
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->parent, two);
    EXPECT_EQ(locate_of(stats), (std::vector<int>{2, 0, 0, 0}));
    ASSERT_NE(search_param("InternetGatewayDevice.WANDevice.2.Stats.Bytes"), nullptr);
    // Instance 7 fills the next free slot behind its parent's number, and the gap from 1 to 6 does
    // not matter. It also gives WANDevice 2 nested content that a later copy must not pick up.
    ASSERT_EQ(add_object_tree(7, wcd), 0);
    EXPECT_EQ(locate_of(search_object("InternetGatewayDevice.WANDevice.2.WANConnectionDevice.7.")),
              (std::vector<int>{2, 7, 0, 0}));

    // Instances of a nested table are not copied into a new instance: an
    // instance is always made from the template.
    ASSERT_EQ(add_object_tree(4, wan), 0);
    EXPECT_EQ(child_names(search_object("InternetGatewayDevice.WANDevice.4.WANConnectionDevice.")),
              (std::vector<std::string>{"0"}));

    // After this call two, wcd and stats refer to nodes of the removed subtree, so the rest of the
    // test looks everything up by path again.
    del_object(wan, two);
    EXPECT_EQ(child_names(wan), (std::vector<std::string>{"0", "1", "3", "4"}));
    EXPECT_EQ(search_object("InternetGatewayDevice.WANDevice.2."), nullptr);
    ASSERT_EQ(add_object_tree(2, wan), 0);
    // Instances are appended in the order they are added and not sorted by number, which is why 2
    // now follows 4.
    EXPECT_EQ(child_names(wan), (std::vector<std::string>{"0", "1", "3", "4", "2"}));
    // The re-added instance starts afresh from the template.
    EXPECT_EQ(child_names(search_object("InternetGatewayDevice.WANDevice.2.WANConnectionDevice.")),
              (std::vector<std::string>{"0"}));

    // Only a table whose first child is the template "0" takes instances.
    EXPECT_EQ(add_object_tree(1, search_object("InternetGatewayDevice.DeviceInfo.")), -1);
    // WANDevice.1 is itself an instance whose first child is WANConnectionDevice, so it cannot
    // take instances although the table above it can.
    EXPECT_EQ(add_object_tree(1, search_object("InternetGatewayDevice.WANDevice.1.")), -1);
}

TEST_F(TreeTest, FiveInstanceLevelsRecordTheFirstFour)
{
    std::string model = "<obj name=\"InternetGatewayDevice\" rw=\"0\">", close = "</obj>";
    // Each round opens a table and its template, nesting the next level inside that template, and
    // the matching closing tags pile up in close. Adding an instance at one level therefore
    // creates the table needed for the next.
    for (int level = 1; level <= 5; level++) {
        model += "<obj name=\"T" + std::to_string(level) +
                 "\" rw=\"1\" max=\"9\"><obj name=\"0\" rw=\"0\">";
        close += "</obj></obj>";
    }
    model += param("Leaf") + close;
    ASSERT_EQ(load(model), 0);
    std::string path = "InternetGatewayDevice.";
    for (int level = 1; level <= 5; level++) {
        path += "T" + std::to_string(level) + ".";
        TRFObject *table = search_object(path.c_str());
        ASSERT_NE(table, nullptr) << path;
        // The instance numbers are 2 to 6, one more than the level, so a locate filled with levels
        // instead of instance numbers would be noticed.
        ASSERT_EQ(add_object_tree(level + 1, table), 0) << path;
        path += std::to_string(level + 1) + ".";
    }
    TRFObject *deepest = search_object(path.c_str());
    ASSERT_NE(deepest, nullptr) << path;
    // The fifth number, 6, has no slot: locate keeps the four outermost numbers and the deeper
    // instance is still built and found by its path.
    EXPECT_EQ(locate_of(deepest), (std::vector<int>{2, 3, 4, 5}));
    TRFParam *leaf = search_param((path + "Leaf").c_str());
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(locate_of(leaf->parent), (std::vector<int>{2, 3, 4, 5}));
}

// Parameters have to come before the first object child. From that child on, the loader builds an
// object from whatever element follows, so both the param and the unknown element become objects
// and can be found with a trailing dot.
TEST_F(TreeTest, ElementsAfterAnObjectChildAreObjects)
{
    std::string model = "<obj name=\"InternetGatewayDevice\" rw=\"0\">" + param("Before") +
                        "<obj name=\"First\" rw=\"0\"/>" + param("After") +
                        "<other name=\"Other\" rw=\"0\"/>"
                        "</obj>";
    ASSERT_EQ(load(model), 0);
    EXPECT_EQ(param_names(&root), (std::vector<std::string>{"Before"}));
    EXPECT_EQ(child_names(&root), (std::vector<std::string>{"First", "After", "Other"}));
    EXPECT_NE(search_object("InternetGatewayDevice.After."), nullptr);
    EXPECT_EQ(search_param("InternetGatewayDevice.After"), nullptr);
}

// Before any object child the rule is different: an element that is neither param nor obj ends the
// list. The load still returns 0, and B and Lost are silently absent.
TEST_F(TreeTest, ChildrenStopAtAnUnknownElement)
{
    std::string model = "<obj name=\"InternetGatewayDevice\" rw=\"0\">" + param("A") +
                        "<note name=\"N\"/>" + param("B") + "<obj name=\"Lost\" rw=\"0\"/></obj>";
    ASSERT_EQ(load(model), 0);
    EXPECT_EQ(param_names(&root), (std::vector<std::string>{"A"}));
    EXPECT_EQ(root.next_layer, nullptr);
}

TEST_F(TreeTest, ObjectsInsideInstancesGetTheInstanceNumbers)
{
    // Instances declared in the file itself (not through a template) record
    // their numbers in locate like enumerated ones.
    std::string model = "<obj name=\"InternetGatewayDevice\" rw=\"0\">"
                        "<obj name=\"T\" rw=\"1\" max=\"2\"><obj name=\"0\" rw=\"0\"/>"
                        "<obj name=\"5\" rw=\"0\"><obj name=\"Sub\" rw=\"0\">" +
                        param("P") + "</obj></obj></obj></obj>";
    ASSERT_EQ(load(model), 0);
    TRFObject *sub = search_object("InternetGatewayDevice.T.5.Sub.");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(locate_of(sub), (std::vector<int>{5, 0, 0, 0}));
    // A number declared in the file counts as taken, just like one added at run time.
    EXPECT_EQ(add_object_tree(5, search_object("InternetGatewayDevice.T.")), -1);
}

TEST_F(TreeTest, DeviceFunctionList)
{
    const std::string model = "<obj name=\"InternetGatewayDevice\" rw=\"0\"/>";
    // All 23 entries fill their settings; a repeated entry keeps the later value.
    const char *entries[][2] = {
        {"lib", "libdev.so"}, {"install", "i"},        {"manu", "m"},        {"oui", "o"},
        {"class", "c"},       {"serial", "s"},         {"paramkey", "pk"},   {"upfig", "uf"},
        {"uplog", "ul"},      {"downsys", "ds"},       {"downkil", "dk"},    {"downpar", "dp"},
        {"taskwst", "tw"},    {"taskweb", "tb"},       {"taskfla", "tf"},    {"taskreb", "tr"},
        {"ca_cert", "ca"},    {"cl_cert", "cc"},       {"cl_key", "ck"},     {"wandev", "wd"},
        {"trcmd", "tc"},      {"factory_reset", "fr"}, {"diagnostic", "dg"},
    };
    std::string funcs;
    for (auto &e : entries)
        funcs += std::string("<") + e[0] + " name=\"" + e[1] + "\"/>";
    // Repeats entry 2 of the table, so the loop below expects "later" there instead of "m".
    funcs += "<manu name=\"later\"/>";
    ASSERT_EQ(load(model, funcs), 0);
    const char *settings[] = {dev_lib_path,
                              first_install_func,
                              manu_dev_func,
                              oui_dev_func,
                              class_dev_func,
                              serial_dev_func,
                              pk_dev_func,
                              get_upfig,
                              get_uplog,
                              dev_sysflashsizeget_func,
                              dev_killallapps_func,
                              dev_parseimagedata_func,
                              dev_writestreamtoflash_func,
                              dev_writestreamtoflash_web_func,
                              dev_flashimage_func,
                              dev_reboot_func,
                              ca_cert_path,
                              client_cert_path,
                              client_key_path,
                              wan_dev_func,
                              dev_sys_cmd,
                              dev_factoryreset_func,
                              dev_diagnostic_func};
    for (size_t i = 0; i < 23; i++) {
        if (i == 2)
            EXPECT_STREQ(settings[i], "later");
        else
            EXPECT_STREQ(settings[i], entries[i][1]) << entries[i][0];
    }

    // 49 characters is the longest value that is stored; 50 makes the whole build fail instead of
    // being cut.
    std::string name49(49, 'n'), name50(50, 'n');
    ASSERT_EQ(load(model, "<lib name=\"l\"/><manu name=\"" + name49 + "\"/>"), 0);
    EXPECT_EQ(manu_dev_func, name49);

    struct Bad {
        const char *what;
        std::string funcs;
    } bad[] = {
        {"misspelt entry", "<lib name=\"l\"/><taskrb name=\"dev_reboot\"/>"},
        {"value of 50 characters", "<lib name=\"l\"/><manu name=\"" + name50 + "\"/>"},
        {"entry without a name", "<lib name=\"l\"/><manu/>"},
        {"list not led by lib", "<libs name=\"l\"/>"},
        {"no list at all", "<manu name=\"m\"/>"},
    };
    for (const Bad &b : bad)
        EXPECT_EQ(load(model, b.funcs), -1) << b.what;
}

TEST_F(TreeTest, FaultyFilesFailTheBuild)
{
    std::string good_obj = "<obj name=\"InternetGatewayDevice\" rw=\"0\">";
    // Each case breaks one rule. The lengths are the first refused ones: 28 for an object name, 30
    // for the two object functions, 60 for a parameter name and 150 for dev_func. The sibling case
    // has a valid root, so the -1 shows that elements after it are checked too.
    struct Bad {
        const char *what;
        std::string model;
    } bad[] = {
        {"object without rw", "<obj name=\"InternetGatewayDevice\"/>"},
        {"object without name", "<obj rw=\"0\"/>"},
        {"object name of 28",
         good_obj + "<obj name=\"" + std::string(28, 'N') + "\" rw=\"0\"/></obj>"},
        {"obj_dev_func of 30", good_obj + "<obj name=\"T\" rw=\"1\" obj_dev_func=\"" +
                                   std::string(30, 'f') + "\"/></obj>"},
        {"obj_instance_func of 30", good_obj + "<obj name=\"T\" rw=\"1\" obj_instance_func=\"" +
                                        std::string(30, 'f') + "\"/></obj>"},
        {"parameter name of 60", good_obj + param(std::string(60, 'p')) + "</obj>"},
        {"parameter without type", good_obj + "<param name=\"P\" rw=\"0\" dev_func=\"f\"/></obj>"},
        {"parameter without rw", good_obj + "<param name=\"P\" type=\"s\" dev_func=\"f\"/></obj>"},
        {"parameter without dev_func", good_obj + "<param name=\"P\" type=\"s\" rw=\"0\"/></obj>"},
        {"dev_func of 150", good_obj + "<param name=\"P\" type=\"s\" rw=\"0\" dev_func=\"" +
                                std::string(150, 'f') + "\"/></obj>"},
        {"fault in a later sibling of the root", good_obj + "</obj><obj name=\"Second\"/>"},
        {"no object at all", "<thing name=\"x\"/>"},
    };
    for (const Bad &b : bad)
        EXPECT_EQ(load(b.model), -1) << b.what;

    // Limits themselves are accepted.
    std::string ok = good_obj + param(std::string(59, 'p')) + "<obj name=\"" +
                     std::string(27, 'N') + "\" rw=\"1\" obj_dev_func=\"" + std::string(29, 'f') +
                     "\" obj_instance_func=\"" + std::string(29, 'g') + "\"/></obj>";
    ASSERT_EQ(load(ok), 0);
    EXPECT_EQ(std::string(root.next_layer->obj_dev_func), std::string(29, 'f'));
}

TEST_F(TreeTest, FileFramingFaults)
{
    std::string path = dir_.path() + "param.xml";
    COPY_FIELD(param_conf_path, path.c_str());
    unlink(path.c_str());
    EXPECT_EQ(init_object_tree(), -1) << "missing file";
    // In order: an empty file, a file without the marker comment, one that stops before TR069 is
    // closed, and one whose object is left open.
    const char *bad[] = {
        "",
        "<TR069><model><obj name=\"InternetGatewayDevice\" "
        "rw=\"0\"/></model></TR069>", // no marker
        "<!--Param.xml--><TR069><model><obj name=\"InternetGatewayDevice\" "
        "rw=\"0\"/></model>", // no end
        "<!--Param.xml--><TR069><model><obj name=\"InternetGatewayDevice\" "
        "rw=\"0\"></model></TR069>",
    };
    for (const char *text : bad) {
        write_file(path, text);
        free_object_tree();
        EXPECT_EQ(init_object_tree(), -1) << text;
    }
    // Text between elements is dropped, so white space and stray words do
    // not matter, and the file may end right after "</TR069>".
    write_file(path, "junk <!--Param.xml--> words <TR069> more <model>\n<obj name=\"Device\" "
                     "rw=\"0\">\n<param name=\"A\" type=\"s\" rw=\"0\" dev_func=\"f\"/>\n</obj>"
                     "</model><x><lib name=\"l\"/></x></TR069>");
    // The loader goes by position for the function list: here it sits in an element named x and is
    // still accepted. The root takes its name from the file as well, so it is Device although
    // tr181 is 0.
    free_object_tree();
    ASSERT_EQ(init_object_tree(), 0);
    EXPECT_STREQ(root.name, "Device");
    EXPECT_STREQ(root.params->name, "A");
}

} // namespace
