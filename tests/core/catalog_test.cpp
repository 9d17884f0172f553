/*
 * Pins the built-in fork table, the JSON settings attached to an item and the ordering of a
 * harvester list. The table is read through forkCatalog for its size, name uniqueness and order,
 * and through findFork for chosen records, so a changed default fails under that fork's name.
 * ExtJson is parsed and written from strings, then passed through both directions to show that
 * nothing is lost. The list is built in memory, sorted, and only then examined by index and name.
 */
#include "catalog/fork_catalog.h"
#include "catalog/harvester_item.h"

#include <QSet>

#include <gtest/gtest.h>

namespace pw {
namespace {

TEST(ForkCatalogTest, HasTheSeventySixForksWithTheirDefaults) {
    const auto forks = forkCatalog();
    ASSERT_EQ(forks.size(), 76u);
    // A set drops duplicates, so reaching the same 76 as the list proves that no two forks share a
    // name.
    QSet<QString> names;
    for (const ForkInfo& f : forks)
        names.insert(f.name);
    EXPECT_EQ(names.size(), 76);

    struct Expect {
        const char* name;
        qint64 sort;
        qint64 port;
    };
    const Expect samples[] = {{"chia", 1, 8447},         {"greenbtc", 2, 23332},
                              {"chives", 2, 9647},       {"spare", 11, 9447},
                              {"bpxV3", 22, 6204},       {"stai", 103, 1692},
                              {"petroleum", 132, 33347}, {"moon", 132, 26882}};
    for (const Expect& e : samples) {
        const ForkInfo* f = findFork(e.name);
        // A fatal assertion, because the pointer is dereferenced on the next lines.
        ASSERT_NE(f, nullptr) << e.name;
        EXPECT_EQ(f->sort, e.sort) << e.name;
        EXPECT_EQ(f->port, e.port) << e.name;
    }
    EXPECT_EQ(findFork("nosuchfork"), nullptr);
    // Listed by default order.
    for (size_t i = 1; i < forks.size(); ++i)
        EXPECT_LE(forks[i - 1].sort, forks[i].sort);
}

TEST(ForkCatalogTest, OverridesAndDefaults) {
    struct Expect {
        const char* name;
        const char* dir;
        const char* exe;
        const char* network;
        bool eth;
    };
    // The flax row is the plain case, where folder and program both repeat the name. The others
    // differ somewhere: rose lives in chiarose but runs chia, and bpxV3 departs from its name,
    // from mainnet and from the false eth value at once.
    const Expect cases[] = {
        {"rose", "chiarose", "chia", "mainnet", false},
        {"spare", "spare-blockchain", "spare", "mainnet", false},
        {"goji", "goji-blockchain", "goji", "mainnet", false},
        {"seno", "seno2", "seno", "mainnet", false},
        {"beer", "beernetwork", "beer", "mainnet", false},
        {"bpxV3", "bpx", "bpx", "beacon", true},
        {"chinilla", "chinilla", "chinilla", "vanillanet", false},
        {"flax", "flax", "flax", "mainnet", false},
    };
    for (const Expect& e : cases) {
        const ForkInfo* f = findFork(e.name);
        ASSERT_NE(f, nullptr) << e.name;
        EXPECT_EQ(f->dirName, e.dir) << e.name;
        EXPECT_EQ(f->exeName, e.exe) << e.name;
        EXPECT_EQ(f->network, e.network) << e.name;
        EXPECT_EQ(f->eth, e.eth) << e.name;
    }
}

TEST(ExtJsonTest, ReadsOverDefaults) {
    struct Case {
        const char* text;
        QStringList paths;
        bool use;
    };
    // Empty text, malformed text and a JSON array all yield the defaults: no paths, use true. A
    // key that is absent keeps its default, and an unknown key such as "other" is ignored.
    const Case cases[] = {
        {"", {}, true},
        {"not json", {}, true},
        {"[1,2]", {}, true},
        {R"({"plot_path_use":false})", {}, false},
        {R"({"plot_path":["D:\\plots","/mnt/p"]})", {"D:\\plots", "/mnt/p"}, true},
        {R"({"plot_path":["/a"],"plot_path_use":false,"other":1})", {"/a"}, false},
    };
    for (const Case& c : cases) {
        const ExtJson ext = ExtJson::parse(QString::fromUtf8(c.text));
        EXPECT_EQ(ext.PlotPath, c.paths) << c.text;
        EXPECT_EQ(ext.PlotPathUse, c.use) << c.text;
    }
}

TEST(ExtJsonTest, WritesCompactWithFixedKeyOrder) {
    ExtJson ext;
    ext.PlotPath = {"D:\\plots"};
    ext.PlotPathUse = false;
    // Compared as text, so spacing and key order count. The single backslash in the path must come
    // out doubled, as JSON requires.
    EXPECT_EQ(ext.toJson(), R"({"plot_path":["D:\\plots"],"plot_path_use":false})");
    // Defaults are written out rather than omitted.
    EXPECT_EQ(ExtJson{}.toJson(), R"({"plot_path":[],"plot_path_use":true})");
    EXPECT_EQ(ExtJson::parse(ext.toJson()), ext);
}

TEST(HarvesterListTest, SortsAscendingByOrder) {
    HarvesterList list;
    for (auto [name, sort] : {std::pair{"c", 5}, {"a", 2}, {"b", 2}, {"d", 1}}) {
        auto item = std::make_shared<HarvesterItem>();
        item->Name = name;
        item->Sort = sort;
        list.append(item);
    }
    list.sort();
    ASSERT_EQ(list.Len(), 4);
    EXPECT_EQ(list[0]->Name, "d");
    // Equal orders: either may come first.
    EXPECT_EQ(QSet<QString>({list[1]->Name, list[2]->Name}), QSet<QString>({"a", "b"}));
    EXPECT_EQ(list[3]->Name, "c");
    // Less takes positions, not orders. Positions 1 and 2 both hold order 2, and equal orders must
    // not count as less, since a sort needs a strict comparison.
    EXPECT_FALSE(list.Less(1, 2));
    EXPECT_TRUE(list.Less(0, 3));
    list.Swap(0, 3);
    EXPECT_EQ(list[0]->Name, "c");
    // The swap has broken the order by now, so the lookup by name cannot depend on a sorted list.
    EXPECT_EQ(list.find("a")->Sort, 2);
    EXPECT_EQ(list.find("zzz"), nullptr);
}

}  // namespace
}  // namespace pw
