/*
 * Checks how a client's YAML configuration is parsed, written, saved and watched. The
 * ConfigTreeTest cases turn text into a tree, query it by dotted key and write it out again, using
 * this program's own parser and, for two fixtures, PyYAML as the judge. The ForkConfigFileTest
 * cases open a Client on a file under a test home and compare what the file holds with what the
 * client has in memory. An Error tests true when something failed, so ASSERT_FALSE around a set or
 * a save means that it must succeed. The watch works in the background, so expected changes are
 * polled for through eventually(), while changes that must not happen are checked after a fixed
 * sleep.
 */
#include "forkconfig/fork_config.h"
#include "client/command.h"
#include "common/paths.h"
#include "platform/platform.h"
#include "support/temp_home.h"
#include "support/test_platform.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace pw {
namespace {

// A file that cannot be opened is recorded as a failure, but the function still returns, with an
// empty array. An empty text parses without error, so the caller goes on and its own checks of
// values fail as well.
QByteArray fixture(const char* name) {
    QFile f(QStringLiteral(PW_TEST_DATA "/config/") + name);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
    return f.readAll();
}

// Uses EXPECT and not ASSERT because gtest's fatal checks return without a value, which a function
// returning a tree cannot do. After a parse error the caller still gets whatever tree came with
// it.
ConfigTree parsed(const QByteArray& yaml) {
    auto [tree, err] = ConfigTree::parse(yaml);
    EXPECT_FALSE(err) << err.text().toStdString();
    return tree;
}

TEST(ConfigTreeTest, ReadsARealClientFileWithAnchorsExpanded) {
    // Both fixtures must give the same answers to the same questions; the trace adds the file's
    // name to a failure inside the loop.
    for (const char* name : {"fresh.yaml", "rewritten.yaml"}) {
        SCOPED_TRACE(name);
        const ConfigTree tree = parsed(fixture(name));
        EXPECT_EQ(tree.getInt("farmer.port"), 8447);
        // The same integer node can be read as a number or as text, so the typed getters convert
        // and do not demand a matching kind.
        EXPECT_EQ(tree.getString("farmer.port"), "8447");
        EXPECT_EQ(tree.find("harvester.use_gpu_harvesting")->kind(), ConfigNode::Kind::Bool);
        EXPECT_FALSE(tree.getBool("harvester.use_gpu_harvesting"));
        EXPECT_EQ(tree.getString("harvester.logging.log_filename"), "log/debug.log");
        EXPECT_EQ(tree.getInt("harvester.logging.log_maxfilesrotation"), 7);
        EXPECT_TRUE(tree.exists("harvester.parallel_decompressor_count"));
        EXPECT_EQ(tree.find("farmer.xch_target_address")->kind(), ConfigNode::Kind::Text);
        EXPECT_EQ(tree.find("network_overrides.constants.mainnet.alias")->kind(),
                  ConfigNode::Kind::Text);
        // The leading zero shows that the value stayed text: YAML 1.1 takes a plain 0123 for an
        // octal number, and its digits would be lost.
        EXPECT_EQ(tree.getString("network_overrides.constants.mainnet.alias"), "0123");
        EXPECT_EQ(tree.find("network_overrides.constants.mainnet.flag_text")->kind(),
                  ConfigNode::Kind::Text);
        EXPECT_EQ(tree.getString("network_overrides.constants.mainnet.version_text"), "2.4");
        EXPECT_EQ(tree.getString("self_hostname"), "localhost");
        EXPECT_TRUE(tree.find("farmer.pool_public_keys")->isMap());
        // Missing keys read as empty, 0 and false.
        EXPECT_EQ(tree.getString("farmer.nope"), "");
        EXPECT_EQ(tree.getInt("farmer.nope.deeper"), 0);
        EXPECT_FALSE(tree.getBool("nope"));
        EXPECT_FALSE(tree.exists("harvester.farmer_peers.host"));
    }
}

TEST(ConfigTreeTest, TypedReads) {
    // Floats are cut towards zero: 2.7 gives 2 and -3.9 gives -3, where rounding down would give
    // -4. Quoted text is converted if it spells a value, so '12' reads as 12 and 'True' as true,
    // while abc reads as 0.
    const ConfigTree tree =
        parsed("a:\n  f: 2.7\n  t: '12'\n  x: abc\n  b: 'True'\n  n: 1\n  neg: -3.9\n");
    EXPECT_EQ(tree.getInt("a.f"), 2);
    EXPECT_EQ(tree.getInt("a.t"), 12);
    EXPECT_EQ(tree.getInt("a.x"), 0);
    EXPECT_EQ(tree.getInt("a.neg"), -3);
    EXPECT_TRUE(tree.getBool("a.b"));
    EXPECT_FALSE(tree.getBool("a.n"));  // an integer is not a boolean
    EXPECT_EQ(tree.getString("a.f"), "2.7");
}

TEST(ConfigTreeTest, WritingAndReadingBackKeepsTheTreeAndItsTypes) {
    for (const char* name : {"fresh.yaml", "rewritten.yaml"}) {
        SCOPED_TRACE(name);
        const ConfigTree tree = parsed(fixture(name));
        const QByteArray yaml = tree.toYaml();
        EXPECT_EQ(parsed(yaml), tree) << yaml.toStdString();
        // Neither comments nor anchors may appear in the output. Searching for the bare characters
        // works as long as no value in these two fixtures contains a '#' or '&' itself.
        EXPECT_FALSE(yaml.contains('#'));
        EXPECT_FALSE(yaml.contains('&'));  // written out at each place of use
        EXPECT_TRUE(yaml.contains("!!set {}"));
        EXPECT_TRUE(yaml.contains("\n    use_gpu_harvesting: false"));  // four-space indent
        // Keys sorted.
        EXPECT_LT(yaml.indexOf("farmer:"), yaml.indexOf("harvester:"));
        // The leading line break ties each match to a top-level key. The harvester section has an
        // indented logging key of its own, which a plain search would find first.
        EXPECT_LT(yaml.indexOf("\nlogging:"), yaml.indexOf("\nself_hostname:"));
    }
    // Values whose plain spelling would read back as something else. 1.0 written as 1 would be an
    // integer, 1e300 without a dot is text in YAML 1.1, bare null and an empty scalar mean null,
    // ": " starts a mapping and " #" a comment. The tree starts empty, so set() also has to create
    // the map "a".
    ConfigTree odd;
    ASSERT_FALSE(odd.set("a.float", ConfigNode::number(1.0)));
    ASSERT_FALSE(odd.set("a.big", ConfigNode::number(1e300)));
    ASSERT_FALSE(odd.set("a.null", ConfigNode::text("null")));
    ASSERT_FALSE(odd.set("a.empty", ConfigNode::text("")));
    ASSERT_FALSE(odd.set("a.colon", ConfigNode::text("x: y # z")));
    ASSERT_FALSE(odd.set("a.unicode", ConfigNode::text("农场 plots")));
    EXPECT_EQ(parsed(odd.toYaml()), odd) << odd.toYaml().toStdString();
}

TEST(ConfigTreeTest, StrictSetRefusesAnotherType) {
    // The quotes make 'False' a text node, which is why a boolean is refused below even though
    // getBool() could read that text.
    ConfigTree tree =
        parsed("harvester:\n  use_gpu_harvesting: 'False'\n  parallel_decompressor_count: 0\n");
    // A copy to compare with, since a refused set() must leave the tree as it was, with no
    // half-made path in it.
    const ConfigTree before = tree;
    const Error err = tree.set("harvester.use_gpu_harvesting", ConfigNode::boolean(true));
    ASSERT_TRUE(err);
    // The message gives the kind of the new value first and the kind already in the tree second.
    EXPECT_EQ(err.text(),
              "incorrect types at key harvester.use_gpu_harvesting, type boolean != text");
    EXPECT_EQ(tree, before);
    // The path runs through a number. An existing scalar is not turned into a map to make room for
    // a child key.
    EXPECT_TRUE(tree.set("harvester.parallel_decompressor_count.x", ConfigNode::integer(1)));
    EXPECT_EQ(tree, before);

    ASSERT_FALSE(tree.set("harvester.parallel_decompressor_count", ConfigNode::integer(3)));
    // Missing steps are different: "new" and "deep" do not exist yet, and set() creates both maps
    // on the way to the key.
    ASSERT_FALSE(tree.set("harvester.new.deep.key", ConfigNode::integer(4)));
    EXPECT_EQ(tree.getInt("harvester.parallel_decompressor_count"), 3);
    EXPECT_EQ(tree.getInt("harvester.new.deep.key"), 4);
}

TEST(ConfigTreeTest, BrokenYamlIsAnError) {
    // Three cases: a list that is never closed is bad syntax, a top-level list is valid YAML but
    // no map of keys, and an empty text is accepted.
    EXPECT_TRUE(ConfigTree::parse("a: [1, 2\n").error);
    EXPECT_TRUE(ConfigTree::parse("- just\n- a list\n").error);
    EXPECT_FALSE(ConfigTree::parse("").error);
}

// Writes `text` and the tree's own writing of it side by side and has the
// clients' loader (PyYAML) compare every value's type and value.
void expectSameForPyYaml(const QByteArray& original, const ConfigTree& tree) {
    // GTEST_SKIP and the ASSERT macros return from this helper alone, not from the test that
    // called it. Statements after the call still run, so they must not rely on the comparison
    // having taken place.
    if (const QString why = test::unixToolsUnreachable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    QTemporaryDir dir;
    const QString before = dir.filePath("before.yaml"), after = dir.filePath("after.yaml");
    const QByteArray written = tree.toYaml();
    // Each QFile is closed at the end of its round, which flushes the text to disk before Python
    // opens it. The directory object lives until the function returns, so both files are there
    // while the script runs.
    for (const auto& [path, text] : {std::pair{before, original}, std::pair{after, written}}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    QProcess python;
    // Merging the channels puts a Python traceback into the text that readAll() prints when the
    // exit code is not 0.
    python.setProcessChannelMode(QProcess::MergedChannels);
    python.start("/usr/bin/python3",
                 {QStringLiteral(PW_TEST_DATA "/config/yaml11_compare.py"), before, after});
    ASSERT_TRUE(waitForProcessEnd(python, 30000)) << "python3 with PyYAML (python3-yaml) is needed";
    EXPECT_EQ(python.exitCode(), 0) << python.readAll().toStdString() << "\n"
                                    << written.toStdString();
    // Our own reader reads it back the same, and writing again changes nothing.
    const ConfigTree again = parsed(written);
    EXPECT_EQ(again, tree);
    // The writer has to be stable: writing the tree that was read from its own output gives the
    // same bytes, so repeated saves do not make the file drift.
    EXPECT_EQ(again.toYaml(), written);
}

TEST(ConfigTreeTest, WrittenFileReadsTheSameForTheClientsYaml11Loader) {
    const QByteArray original = fixture("pool.yaml");
    const ConfigTree tree = parsed(original);
    // Plain scalars resolve as YAML 1.1 does.
    struct Kind {
        const char* key;
        ConfigNode::Kind kind;
        const char* text;
    };
    // In YAML 1.1 a float needs a dot, so 12e34 stays text. Colons mean base 60 (1:30 is 1*60+30 =
    // 90), a leading 0 means octal (010 is 8), and underscores in numbers are dropped. The
    // 30-digit number does not fit into 64 bits and is kept as text with all its digits. A list
    // has no text of its own and gives "".
    const Kind kinds[] = {
        {"numbers.bare_sci", ConfigNode::Kind::Text, "12e34"},
        {"numbers.bare_clock", ConfigNode::Kind::Int, "90"},
        {"numbers.bare_octal", ConfigNode::Kind::Int, "8"},
        {"numbers.bare_hex", ConfigNode::Kind::Int, "31"},
        {"numbers.underscored", ConfigNode::Kind::Int, "1000"},
        {"numbers.bare_long", ConfigNode::Kind::Text, "123456789012345678901234567890"},
        {"words.answer", ConfigNode::Kind::Text, "yes"},
        {"pool.pool_list", ConfigNode::Kind::List, ""},
    };
    for (const Kind& k : kinds) {
        const ConfigNode* n = tree.find(k.key);
        // Stops here on a missing key, because the next checks dereference the pointer.
        ASSERT_TRUE(n) << k.key;
        EXPECT_EQ(n->kind(), k.kind) << k.key;
        EXPECT_EQ(n->toText(), k.text) << k.key;
    }
    expectSameForPyYaml(original, tree);
    EXPECT_TRUE(tree.toYaml().contains("!!binary"));
}

// CR, DEL, C1 controls, NEL, LS and PS in keys and values; keys that look like
// document markers; a key that is short raw but long once escaped; !!float.
TEST(ConfigTreeTest, TextALoaderWouldRefuseOrFoldIsWrittenEscaped) {
    const QByteArray original = fixture("escapes.yaml");
    const ConfigTree tree = parsed(original);
    EXPECT_EQ(tree.getString("cr"), "a\rb");
    EXPECT_EQ(tree.getString("trailing_cr"), "t\r");
    // Built from a QChar so that the invisible character can be seen in the source. YAML 1.1
    // counts NEL, LS and PS as line breaks, so a loader would fold them if they stood raw in the
    // file.
    EXPECT_EQ(tree.getString("nel"), QString("n") + QChar(0x85) + "z");
    EXPECT_EQ(tree.getString("py_breaks"), QString("one") + QChar(0x85) + "two" + QChar(0x2028) +
                                               "three" + QChar(0x2029) + "four" + QChar(0xA0) +
                                               "five");
    EXPECT_EQ(tree.getString(QString("key") + QChar(0x85)), "nel");
    // The tag has to win over the look of the value: it must stay a float, even where the number
    // is whole.
    EXPECT_EQ(tree.find("float_one")->kind(), ConfigNode::Kind::Float);
    EXPECT_EQ(tree.find("float_one")->floatValue(), 1.0);
    const QByteArray written = tree.toYaml();
    // The search is by bytes, so characters above ASCII are given in UTF-8: c2 80 is U+0080, c2 85
    // is NEL and e2 80 a8 is LS. In the output they may appear as escapes but not raw.
    for (const char* raw : {"\r", "\x7f", "\xc2\x80", "\xc2\x85", "\xe2\x80\xa8"})
        EXPECT_FALSE(written.contains(raw)) << raw;
    // At the start of a line, "--- " opens a new document and "... " ends the current one. A key
    // written plainly in that form would cut the file in two for a loader.
    EXPECT_FALSE(written.contains("\n--- x")) << written.toStdString();
    EXPECT_FALSE(written.contains("\n... y")) << written.toStdString();
    expectSameForPyYaml(original, tree);
}

TEST(ConfigTreeTest, AliasesThatNeverEndAreRefused) {
    // An alias inside its own anchor.
    auto [cyclic, err] = ConfigTree::parse("a: &x [1, *x]\n");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.text().contains("alias")) << err.text().toStdString();
    // "Billion laughs": a few hundred bytes that expand to 10^9 values.
    QByteArray bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    // Each letter is a list of ten aliases to the letter before it, c - 1. So a holds 10 values, b
    // 100, c 1000, and after the eight rounds from b to i the last one stands for 10^9.
    for (char c = 'b'; c <= 'i'; ++c) {
        const QByteArray prev = QByteArray(1, c - 1);
        bomb += QByteArray(1, c) + ": &" + QByteArray(1, c) + " [*" + prev + ", *" + prev + ", *" +
                prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
                ", *" + prev + ", *" + prev + "]\n";
    }
    auto [big, bigErr] = ConfigTree::parse(bomb);
    // The refusal has to come from the limit on expansion, as the message shows, and before the
    // values are built in memory.
    ASSERT_TRUE(bigErr);
    EXPECT_TRUE(bigErr.text().contains("aliases expand")) << bigErr.text().toStdString();
    // Shared mappings as clients write them stay fine.
    EXPECT_FALSE(ConfigTree::parse("l: &l {a: 1}\nh: {logging: *l}\nf: {logging: *l}\n").error);
}

// Asks every 20 ms, 250 times, which is about 5 seconds, and once more after the last sleep. It
// returns as soon as the answer is true, so a generous limit costs time only when a test is about
// to fail. The predicate may run many times and must bear being repeated.
bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 250; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// A client's own replace of its config by rename. Windows refuses it for the
// moment our watcher looks at the file (it opens it for its identity), so a
// client there tries again a moment later, as our own save does.
Error replaceAsAClientDoes(const QString& from, const QString& to) {
    Error e;
    // The predicate does the work itself: each round tries the replace and stores its result in e.
    // After a success e is empty and the loop stops, which it must, since the source file has been
    // renamed away. After a timeout e holds the error of the last attempt.
    eventually([&] { return !(e = platform::replaceFile(from, to)); });
    return e;
}

class ForkConfigFileTest : public test::TempHomeTest {
  protected:
    // The tests write the file through writeFile() with the relative path root/config/config.yaml,
    // so this path has to name the same place.
    QString configPath() const { return homePath("root/config/config.yaml"); }
};

TEST_F(ForkConfigFileTest, LoadErrorsNameTheFile) {
    // Nothing has been written yet, so this is the case of the missing file. No client is
    // returned, and the error text starts with the path.
    auto [none, err] = Client::NewClient(homePath("root"), configPath());
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(err.text(), shownPath(configPath()) + "config file not found");

    writeFile("root/config/config.yaml", "a: [1, 2\n");
    auto [bad, badErr] = Client::NewClient(homePath("root"), configPath());
    EXPECT_EQ(bad, nullptr);
    // Compares the beginning only, because the parser's own words about the broken text follow it.
    EXPECT_TRUE(badErr.text().startsWith(shownPath(configPath()) + "error loading config: "))
        << badErr.text().toStdString();
}

TEST_F(ForkConfigFileTest, SaveWritesTheWholeTreeAndKeepsPermissions) {
    writeFile("root/config/config.yaml", fixture("fresh.yaml"));
    QFile::setPermissions(configPath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    // Reads the permissions back instead of using the requested flags, since a platform may not be
    // able to represent each of them. The save replaces the file by a rename, so the new file has
    // to be given the old one's permissions.
    const QFile::Permissions perms = QFile::permissions(configPath());
    auto [client, err] = Client::NewClient(homePath("root"), configPath());
    ASSERT_TRUE(client) << err.text().toStdString();
    ASSERT_FALSE(
        client->SaveForkConfig({{"harvester.parallel_decompressor_count", ConfigNode::integer(2)},
                                {"harvester.use_gpu_harvesting", ConfigNode::boolean(true)}}));

    // Reads the file afresh from disk, so the comparison shows that the client's memory and the
    // saved file agree in the whole tree and not just in the two changed keys.
    auto [reread, rerr] = GetForkConfig(configPath());
    ASSERT_FALSE(rerr);
    EXPECT_EQ(reread, client->Config());
    EXPECT_EQ(reread.getInt("harvester.parallel_decompressor_count"), 2);
    EXPECT_TRUE(reread.getBool("harvester.use_gpu_harvesting"));
    EXPECT_EQ(QFile::permissions(configPath()), perms);

    // Our own reload of what was just saved may be reading the file: that
    // must not keep anyone from deleting it (Windows waits for the last
    // reader before the name goes).
    ASSERT_TRUE(QFile::remove(configPath()));
    ASSERT_TRUE(eventually([&] { return !QFile::exists(configPath()); }));
    // Saving is a change to an existing file. With the file gone it must fail without creating a
    // new one, and the value in memory stays true, as the write of false did not happen.
    const Error saveErr =
        client->SaveForkConfig({{"harvester.use_gpu_harvesting", ConfigNode::boolean(false)}});
    EXPECT_EQ(saveErr.text(), shownPath(configPath()) + "config file not found");
    EXPECT_FALSE(QFile::exists(configPath()));
    EXPECT_TRUE(client->getBool("harvester.use_gpu_harvesting"));
}

// A client reading its file as we save it: Windows replaces no file held
// open, so the save waits for it a moment instead of failing.
TEST_F(ForkConfigFileTest, AFileAClientIsReadingIsReplacedOnceItLetsGo) {
    writeFile("root/config/config.yaml", fixture("fresh.yaml"));
    auto [client, err] = Client::NewClient(homePath("root"), configPath());
    ASSERT_TRUE(client) << err.text().toStdString();
    // Held by pointer so that the other thread can close the file at a chosen moment, while this
    // thread is inside the save.
    auto reader = std::make_unique<QFile>(configPath());
    ASSERT_TRUE(reader->open(QIODevice::ReadOnly));
    std::thread letGo([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        reader.reset();
    });
    const Error saveErr =
        client->SaveForkConfig({{"harvester.parallel_decompressor_count", ConfigNode::integer(3)}});
    // Joined before the first ASSERT after the thread's start: a failed ASSERT returns from the
    // test, and destroying a thread that is still joinable ends the whole program.
    letGo.join();
    ASSERT_FALSE(saveErr) << saveErr.text().toStdString();
    auto [reread, rerr] = GetForkConfig(configPath());
    ASSERT_FALSE(rerr);
    EXPECT_EQ(reread.getInt("harvester.parallel_decompressor_count"), 3);
}

// The tree in memory may be older than the file (a client's init replaced
// it, the watch ended); a change must land on what the file holds now, and
// become the value in memory only once the file holds it.
TEST_F(ForkConfigFileTest, ChangesGoOntoTheFileAsItIsAndMemoryFollowsOnlyAWrite) {
    writeFile("root/config/config.yaml",
              "harvester:\n  parallel_decompressor_count: 1\n  use_gpu_harvesting: false\n");
    auto [client, err] = Client::NewClient(homePath("root"), configPath());
    ASSERT_TRUE(client) << err.text().toStdString();
    // Removed, then written anew: the watch has ended with the removal.
    QFile::remove(configPath());
    // Waits until the watch has really ended. Otherwise it could load the new file by itself, and
    // the client's tree would no longer be the outdated one this test needs.
    EXPECT_TRUE(eventually([&] { return !client->watching(); }));
    writeFile("root/config/config.yaml",
              "fresh: here\nharvester:\n  parallel_decompressor_count: 0\n"
              "  use_gpu_harvesting: false\n");
    // Memory still says 1 decompressor and knows no "fresh" key, while the file says 0 and has it.
    // A save that wrote out the tree in memory would bring back the 1 and lose the key; the checks
    // below would show both.
    ASSERT_FALSE(
        client->SaveForkConfig({{"harvester.use_gpu_harvesting", ConfigNode::boolean(true)}}));
    auto [onDisk, diskErr] = GetForkConfig(configPath());
    ASSERT_FALSE(diskErr);
    EXPECT_EQ(onDisk.getString("fresh"), "here");
    EXPECT_EQ(onDisk.getInt("harvester.parallel_decompressor_count"), 0);
    EXPECT_TRUE(onDisk.getBool("harvester.use_gpu_harvesting"));
    EXPECT_EQ(client->Config(), onDisk);

    // A change refused half-way (the second has the wrong type) writes nothing.
    const QByteArray before = [&] {
        QFile f(configPath());
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    // The order matters: the first change is valid by itself and would set 4, and the second then
    // fails. Neither the file nor memory may show the 4.
    EXPECT_TRUE(
        client->SaveForkConfig({{"harvester.parallel_decompressor_count", ConfigNode::integer(4)},
                                {"harvester.use_gpu_harvesting", ConfigNode::integer(1)}}));
    EXPECT_EQ(client->getInt("harvester.parallel_decompressor_count"), 0);

    // A write that fails (the file system takes no more bytes).
    if (test::canLimitFileSize()) {
        Error failed;
        {
            // The inner braces end the limit before the checks run. The result is declared outside
            // them so that it outlives the limit.
            const test::FileSizeLimit full(16);
            failed = client->SaveForkConfig(
                {{"harvester.parallel_decompressor_count", ConfigNode::integer(4)}});
        }
        EXPECT_TRUE(failed);
        EXPECT_EQ(client->getInt("harvester.parallel_decompressor_count"), 0);
    }
    QFile f(configPath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Covers both refused saves at once: the file must be the same byte for byte, neither changed
    // nor cut short.
    EXPECT_EQ(f.readAll(), before);
}

TEST_F(ForkConfigFileTest, WatchReloadsChangesAndKeepsTheTreeOnBadText) {
    writeFile("root/config/config.yaml", "farmer:\n  port: 8447\n");
    auto [client, err] = Client::NewClient(homePath("root"), configPath());
    ASSERT_TRUE(client) << err.text().toStdString();

    // Started before the first change so that no message of the watch is missed, and after the
    // ASSERT on the client, so that an early return cannot leave the capture running into the next
    // test.
    testing::internal::CaptureStdout();
    writeFile("root/config/config.yaml", "farmer:\n  port: 9000\n");
    // Each step uses a port of its own (9000, then 9100), so a wait cannot be satisfied by an
    // earlier reload.
    EXPECT_TRUE(eventually([&] { return client->getInt("farmer.port") == 9000; }));

    // A rewrite by rename (as clients and our own save do) is followed too.
    writeFile("root/config/new.yaml", "farmer:\n  port: 9100\n");
    const Error replaced = replaceAsAClientDoes(homePath("root/config/new.yaml"), configPath());
    EXPECT_FALSE(replaced) << replaced.text().toStdString();
    EXPECT_TRUE(eventually([&] { return client->getInt("farmer.port") == 9100; }));

    writeFile("root/config/config.yaml", "farmer: [broken\n");
    // Nothing visible should change here, so there is no condition to poll for. The sleep gives
    // the watch time to read the broken text, and the port must then still be 9100.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(client->getInt("farmer.port"), 9100);

    // Removing the file ends the watch with an error message, but the last good tree stays
    // readable.
    QFile::remove(configPath());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("config changed. Reloading ..."), std::string::npos) << out;
    EXPECT_NE(out.find("watch error: "), std::string::npos) << out;
    EXPECT_EQ(client->getInt("farmer.port"), 9100);
    client.reset();  // ends cleanly after the watch ended
}

TEST_F(ForkConfigFileTest, WatchIgnoresOtherFilesOfTheFolder) {
    writeFile("root/config/config.yaml", "farmer:\n  port: 8447\n");
    auto [client, err] = Client::NewClient(homePath("root"), configPath());
    ASSERT_TRUE(client) << err.text().toStdString();
    testing::internal::CaptureStdout();
    // Writes next to the config file and in a subfolder, spread over about 300 ms, so that the
    // watch has time to react to them if it is going to.
    for (int i = 0; i < 5; ++i) {
        writeFile("root/config/other.yaml", QByteArray::number(i));
        writeFile("root/config/ssl/x.crt", QByteArray::number(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    QFile::remove(homePath("root/config/other.yaml"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string out = testing::internal::GetCapturedStdout();
    // The output is what counts here. A needless reload would read the same port again, so the
    // value could not reveal it.
    EXPECT_EQ(out.find("config changed"), std::string::npos) << out;

    // Its own file replaced by rename is still noticed.
    testing::internal::CaptureStdout();
    writeFile("root/config/config.yaml.tmp", "farmer:\n  port: 9300\n");
    // Replaced in one step, as clients do (the old name never missing).
    // (Checked after the capture, which would swallow a failure's words.)
    const Error replaced =
        replaceAsAClientDoes(homePath("root/config/config.yaml.tmp"), configPath());
    const bool seen = eventually([&] { return client->getInt("farmer.port") == 9300; });
    out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(replaced) << replaced.text().toStdString();
    EXPECT_TRUE(seen);
    EXPECT_NE(out.find("config changed"), std::string::npos) << out;
}

TEST_F(ForkConfigFileTest, ManyClientsComeAndGoWhileTheFileChanges) {
    writeFile("root/config/config.yaml", "farmer:\n  port: 1\n");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            // Truncating and then writing leaves moments when the file is empty or incomplete, and
            // the clients below are meant to meet them.
            QFile f(configPath());
            if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                f.write(QStringLiteral("farmer:\n  port: %1\n").arg(i).toUtf8());
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    testing::internal::CaptureStdout();
    // Each client is destroyed at the end of its round, often while its watch has a change to
    // handle. The test passes if no load, reload or shutdown crashes or hangs.
    for (int i = 0; i < 40; ++i) {
        auto [client, err] = Client::NewClient(homePath("root"), configPath());
        // A load may fail when it catches the file half-written, so a missing client is accepted
        // and the port's value is not checked.
        if (client) client->getInt("farmer.port");
    }
    // The writer uses the flag by reference, so it has to be stopped and joined before the flag
    // goes out of scope.
    stop = true;
    writer.join();
    testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace pw
