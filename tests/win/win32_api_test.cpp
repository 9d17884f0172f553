// The Win32 part of the platform layer, with real child processes started
// from folders of their own (under wine in CI).
#include "platform/win/win32_api.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pw::win32 {
namespace {

namespace fs = std::filesystem;

// The running test program's own folder, taken from its module path and not from the working
// folder, so the child program beside it is found wherever the tests are started from. The string
// is cut by the returned length.
std::wstring selfFolder() {
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
    return fs::path(std::wstring(buf, n)).parent_path().wstring();
}

// Writes a whole file anew, as a client writes its log.
bool writeText(const fs::path& path, const char* text) {
    // Binary mode keeps "\n" one byte on disk; in text mode Windows would write two, and the file
    // sizes 5 and 10 expected further down would not hold.
    std::FILE* w = _wfopen(path.c_str(), L"wb");
    if (!w) return false;
    std::fputs(text, w);
    // The text may leave the buffer only when the file is closed, so the result of closing tells
    // whether it was written.
    return std::fclose(w) == 0;
}

// A fresh folder for one test, removed with it; children started from it are
// ended with it too.
class Win32Test : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Named after the running test, so no two tests of this fixture share a folder.
        root_ = fs::path(selfFolder()) / L"win32-test-home" / fs::path(std::string(info->name()));
        std::error_code ec;
        // Drops what an interrupted earlier run left behind; with the error code a failure here
        // does not throw.
        fs::remove_all(root_, ec);
        fs::create_directories(root_);
    }
    void TearDown() override {
        // Children are ended before the folder goes: Windows refuses to delete a program file that
        // is running. The process handle is still open when terminate() is called, so the pid
        // cannot have passed to another process by then.
        for (StartedProcess& p : started_) {
            terminate(p.pid, nullptr);
            closeHandle(p.process);
            closeHandle(p.input);
            closeHandle(p.output);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // The child program copied into root/<folder>/, as a client lies in its own folder.
    std::wstring childIn(const std::wstring& folder) {
        // The folder may have several levels, such as "blockchain\\flax". Each copy has a path of
        // its own, which is how the tests tell the children apart.
        const fs::path dir = root_ / folder;
        fs::create_directories(dir);
        const fs::path exe = dir / L"pw_win32_child.exe";
        fs::copy_file(fs::path(selfFolder()) / L"pw_win32_child.exe", exe,
                      fs::copy_options::overwrite_existing);
        return exe.wstring();
    }

    // Starts a child and records it for TearDown. The returned copy holds the same handles as the
    // record, so a test that closes one early must clear it in started_ too.
    StartedProcess start(const std::wstring& exe, const std::vector<std::wstring>& args,
                         const std::wstring& dir = L"", std::vector<std::wstring> env = {}) {
        StartedProcess p;
        std::wstring error;
        // Windows' own libraries may need SYSTEMROOT to load. A test that passes its own
        // environment must therefore name it itself.
        if (env.empty()) env = {L"SYSTEMROOT=C:\\windows"};
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method must
        // return one. A test goes on after a failed start.
        EXPECT_TRUE(startProcess(exe, args, dir, env, p, &error))
            << std::string(error.begin(), error.end());
        started_.push_back(p);
        return p;
    }

    // A failed listing counts as "not listed", so eventually() simply asks again. The image is
    // written only when the pid is found.
    static bool listed(std::uint32_t pid, std::wstring* image = nullptr) {
        std::vector<Process> all;
        if (!listProcesses(all, nullptr)) return false;
        for (const Process& p : all)
            if (p.pid == pid) {
                if (image) *image = p.image;
                return true;
            }
        return false;
    }

    // Under wine a process may still be found briefly after it ended: poll.
    static bool eventually(const std::function<bool()>& pred) {
        // A hundred tries 50 ms apart give about five seconds; the check after the loop makes use
        // of the last sleep.
        for (int i = 0; i < 100; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return pred();
    }

    fs::path root_;
    // Holds the handles until TearDown closes them, also when an ASSERT leaves the test early.
    std::vector<StartedProcess> started_;
};

TEST_F(Win32Test, TheMutexIsHeldPerNameAndRefusedToOtherProcesses) {
    // The pid in the names keeps two runs of the tests at the same time from refusing each other.
    const std::wstring a = L"pw-win32-test-a-" + std::to_wstring(GetCurrentProcessId());
    const std::wstring b = L"pw-win32-test-b-" + std::to_wstring(GetCurrentProcessId());
    EXPECT_FALSE(namedMutexTaken(a));
    ASSERT_TRUE(acquireNamedMutex(a));
    EXPECT_TRUE(acquireNamedMutex(a));  // the holder itself
    EXPECT_TRUE(namedMutexTaken(a));
    EXPECT_FALSE(namedMutexTaken(b));
    const std::wstring child = childIn(L"m");
    // 99 is none of the child's exit codes (0, 2 and 3), so a wait that reports success without
    // storing a code is noticed.
    unsigned long code = 99;
    // This process still holds the mutex, so the child's own attempt must fail and give 3; a 2
    // would mean that its arguments did not arrive.
    StartedProcess refused = start(child, {L"mutex", a});
    ASSERT_TRUE(waitForExit(refused.process, 20000, &code));
    EXPECT_EQ(code, 3u);
    // Another name is another mutex.
    StartedProcess other = start(child, {L"mutex", b});
    // So far the name b was only asked about. The child's 0 also shows that namedMutexTaken() did
    // not leave the mutex held.
    ASSERT_TRUE(waitForExit(other.process, 20000, &code));
    EXPECT_EQ(code, 0u);
}

TEST_F(Win32Test, TheListingFindsAChildByTheExactPathItWasStartedFrom) {
    // The blank in the folder's name checks that such a path survives both the start and the
    // listing.
    const std::wstring exe = childIn(L"list me");
    StartedProcess p = start(exe, {L"sleep"});
    std::wstring image;
    ASSERT_TRUE(eventually([&] { return listed(p.pid, &image); }));
    // The very path it was started from (Windows names compare without case).
    EXPECT_EQ(CompareStringOrdinal(image.c_str(), -1, exe.c_str(), -1, TRUE), CSTR_EQUAL)
        << std::string(image.begin(), image.end());
}

// "flaxx" begins with the text "flax", so a bare prefix comparison would end b as well. The count
// of 2 and b's survival show that a match stops at a folder boundary.
TEST_F(Win32Test, EndingByFolderEndsExactlyTheProcessesBelowIt) {
    const std::wstring inA1 = childIn(L"blockchain\\flax");
    const std::wstring inB = childIn(L"blockchain\\flaxx");
    StartedProcess a1 = start(inA1, {L"sleep"});
    StartedProcess a2 = start(inA1, {L"sleep"});
    StartedProcess b = start(inB, {L"sleep"});
    // All three must be visible first, or the count could come out short just because a child was
    // still starting.
    ASSERT_TRUE(eventually([&] { return listed(a1.pid) && listed(a2.pid) && listed(b.pid); }));
    // The folder named in other letter case, as Windows paths compare.
    std::wstring folder = (root_ / L"BLOCKCHAIN" / L"Flax").wstring();
    std::wstring error;
    EXPECT_EQ(terminateUnder(folder, &error), 2);
    EXPECT_TRUE(waitForExit(a1.process, 10000, nullptr));
    EXPECT_TRUE(waitForExit(a2.process, 10000, nullptr));
    // Here the wait has to run out: false after 300 ms means that b is still running.
    EXPECT_FALSE(waitForExit(b.process, 300, nullptr)) << "a sibling folder's process ended";
    // Never the caller.
    EXPECT_GE(terminateUnder(selfFolder(), &error), 0);
    EXPECT_FALSE(terminate(GetCurrentProcessId(), &error));
    EXPECT_TRUE(
        underFolder(L"C:\\Farm\\blockchain\\flax\\daemon\\x.exe", L"c:\\farm\\BLOCKCHAIN\\flax"));
    EXPECT_FALSE(underFolder(L"C:\\Farm\\blockchain\\flaxx\\x.exe", L"C:\\Farm\\blockchain\\flax"));
}

TEST_F(Win32Test, AStartedProcessGetsItsFolderEnvironmentAndPipes) {
    // The program lies in "cwd" but is started in "work here", so the output tells the given
    // working folder from the program's own.
    const std::wstring exe = childIn(L"cwd");
    const std::wstring work = (root_ / L"work here").wstring();
    fs::create_directories(work);
    StartedProcess p =
        start(exe, {L"report", L"PW_VALUE"}, work,
              {L"SYSTEMROOT=C:\\windows", L"PW_VALUE=a value with \"quotes\" and blanks"});
    ASSERT_TRUE(writeAll(p.input, "through the pipe\n"));
    // The child reads its input to the end before it prints anything. With this handle left open,
    // the child and readAll() would wait for each other for ever.
    closeHandle(p.input);
    // Keeps TearDown from closing the same handle again, when its value may already belong to
    // something else.
    started_.back().input = nullptr;
    // Read before waiting for the exit, since a child facing a full pipe cannot end.
    const std::string out = readAll(p.output);
    unsigned long code = 99;
    ASSERT_TRUE(waitForExit(p.process, 20000, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_NE(out.find("value=a value with \"quotes\" and blanks"), std::string::npos) << out;
    EXPECT_NE(out.find("work here"), std::string::npos) << out;
    EXPECT_NE(out.find("through the pipe"), std::string::npos) << out;
    EXPECT_EQ(quoteArgument(L"a b"), L"\"a b\"");
    // Without a blank or a quote no quoting is needed, and the last backslash stays single.
    EXPECT_EQ(quoteArgument(L"tail\\"), L"tail\\");
    // The blank calls for quotes. The backslash before the inner quote is doubled and the quote
    // escaped, giving three backslashes and a quote; the last backslash is doubled so that it does
    // not escape the closing quote.
    EXPECT_EQ(quoteArgument(L"x \\\"y\\"), L"\"x \\\\\\\"y\\\\\"");
}

TEST_F(Win32Test, ASharedReaderLetsItsWriterRenameAndDelete) {
    const fs::path log = root_ / L"debug.log";
    ASSERT_TRUE(writeText(log, "line\n"));
    std::FILE* reader = openSharedForReading(log.wstring());
    ASSERT_TRUE(reader);
    // Taken from the open file, then compared with what the path gives: both ways must lead to the
    // same identity.
    const FileIdentity before = fileIdentity(reader);
    ASSERT_TRUE(before.valid);
    EXPECT_EQ(before.size, 5);
    EXPECT_EQ(fileIdentityOfPath(log.wstring()), before);
    // The writer rotates: rename, and a new file under the old name.
    const fs::path rotated = root_ / L"debug.log.1";
    // Windows refuses this rename while a reader is open that does not share deletion.
    ASSERT_TRUE(MoveFileExW(log.c_str(), rotated.c_str(), MOVEFILE_REPLACE_EXISTING));
    ASSERT_TRUE(writeText(log, "next line\n"));
    // The identity stays with the file and not with its name, so a reader can tell that the log
    // was rotated.
    EXPECT_EQ(fileIdentityOfPath(rotated.wstring()), before);
    EXPECT_NE(fileIdentityOfPath(log.wstring()), before);
    EXPECT_EQ(fileIdentityOfPath(log.wstring()).size, 10);  // told with the identity
    char buf[16] = {};
    // The open reader still gets the old file's text although its name now leads to the new one.
    EXPECT_EQ(std::fread(buf, 1, 5, reader), 5u);
    EXPECT_EQ(std::string(buf), "line\n");
    // And deletes the old one while it is still open here.
    EXPECT_TRUE(DeleteFileW(rotated.c_str()));
    std::fclose(reader);
    // Asked only after the reader is closed, because a deleted file's name can stay until its last
    // handle goes.
    EXPECT_FALSE(fileIdentityOfPath(rotated.wstring()).valid);
    EXPECT_EQ(openSharedForReading((root_ / L"missing.log").wstring()), nullptr);
}

TEST_F(Win32Test, AFileIsReplacedWholeByARename) {
    const fs::path target = root_ / L"plotWarden.exe";
    const fs::path fresh = root_ / L"plotWarden.exe.new";
    ASSERT_TRUE(writeText(target, "old program"));
    ASSERT_TRUE(writeText(fresh, "new program"));
    std::wstring error;
    ASSERT_TRUE(replaceFile(fresh.wstring(), target.wstring(), &error));
    EXPECT_FALSE(fs::exists(fresh));
    std::FILE* f = _wfopen(target.c_str(), L"rb");
    ASSERT_TRUE(f);
    char buf[32] = {};
    // One byte is left for the terminating zero. Both texts are 11 bytes long, so the comparison
    // of the text, not the count, shows which one is there.
    EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, f), 11u);
    std::fclose(f);
    EXPECT_EQ(std::string(buf), "new program");
    // Nothing to move: an error, and the target as it was.
    EXPECT_FALSE(replaceFile((root_ / L"missing").wstring(), target.wstring(), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(fs::exists(target));
}

TEST_F(Win32Test, APathWithChineseCharactersOpens) {
    // Written as escapes, so the name does not depend on the encoding the compiler assumes for
    // this source.
    const fs::path dir = root_ / L"\u519c\u573a\u6570\u636e";  // "农场数据"
    fs::create_directories(dir);
    const fs::path log = dir / L"debug.log";
    ASSERT_TRUE(writeText(log, "x\n"));
    std::FILE* r = openSharedForReading(log.wstring());
    ASSERT_TRUE(r);
    EXPECT_TRUE(fileIdentity(r).valid);
    std::fclose(r);
}

TEST_F(Win32Test, AFolderMadeTheUsersOnlyKeepsWhatIsMadeInItTheUsersOnly) {
    // Wine's ntdll names itself; its access lists are made up from Unix modes.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        GTEST_SKIP() << "wine makes access lists up from Unix modes";
    const fs::path folder = root_ / L"config";
    fs::create_directories(folder);
    const fs::path before = folder / L"harvester.db";
    // Made before the folder is restricted, while debug.log below is made after it: only the later
    // file must get its access from the folder alone.
    ASSERT_TRUE(writeText(before, "db"));
    EXPECT_FALSE(ownedByUserOnly(folder.wstring()));  // what the folder above gives
    std::wstring error;
    ASSERT_TRUE(restrictToOwner(folder.wstring(), &error))
        << std::string(error.begin(), error.end());
    EXPECT_TRUE(ownedByUserOnly(folder.wstring()));
    const fs::path after = folder / L"debug.log";
    ASSERT_TRUE(writeText(after, "log"));
    EXPECT_TRUE(ownedByUserOnly(after.wstring()));
    // The older file gets a call of its own, which also shows that restrictToOwner() takes files
    // as well as folders.
    ASSERT_TRUE(restrictToOwner(before.wstring(), &error));
    EXPECT_TRUE(ownedByUserOnly(before.wstring()));
    EXPECT_FALSE(restrictToOwner((folder / L"missing").wstring(), &error));
    EXPECT_FALSE(error.empty());
}

// The runtime frees a thread's emulated TLS by a thread-exit key; unless the
// destructors' key comes first, they read freed storage.
std::atomic<int> keptIntact{0};
// Both counters are ordinary globals, so they outlive the threads whose destructors add to them.
std::atomic<int> keptDamaged{0};
struct Kept {
    long value = 0;
    ~Kept() {
        // The new blocks are zeroed. If the thread's storage had already been freed, one of them
        // could land on it and value would read 0 instead of 7.
        std::vector<std::unique_ptr<char[]>> others;  // reuses freed storage
        for (int i = 0; i < 32; ++i)
            others.push_back(std::make_unique<char[]>(24));
        (value == 7 ? keptIntact : keptDamaged)++;
    }
};
// Made anew for each thread that uses it, which is why the threads below have to write to it.
thread_local Kept kept;

TEST(Win32ThreadTest, EndingThreadsDestroyTheirObjectsIntact) {
    // join() returns after the thread's destructors have run, so the counters are complete when
    // the loop ends.
    for (int i = 0; i < 100; ++i)
        std::thread([] { kept.value = 7; }).join();
    EXPECT_EQ(keptDamaged.load(), 0);
    EXPECT_EQ(keptIntact.load(), 100);
}

TEST(Win32LocaleTest, LanguageIdsAndTheDataDirectory) {
    // A language id is 1024 times the sublanguage plus the language: en-US is 1 * 1024 + 9 = 1033
    // and en-GB is 2 * 1024 + 9 = 2057.
    EXPECT_EQ(languageIdForLocaleName(L"zh-CN"), 2052);
    EXPECT_EQ(languageIdForLocaleName(L"en-US"), 1033);
    EXPECT_EQ(languageIdForLocaleName(L"en-GB"), 2057);
    // The value depends on the user's settings, so only its sign is checked.
    EXPECT_GT(userLanguageId(), 0);
    SetEnvironmentVariableW(L"HOMEDRIVE", L"D:");
    SetEnvironmentVariableW(L"HOMEPATH", L"\\Users\\farmer");
    EXPECT_EQ(defaultDataDirectory(), L"D:\\Users\\farmer");
    // A null value deletes the variable; the folder is then the path without a drive.
    SetEnvironmentVariableW(L"HOMEDRIVE", nullptr);
    EXPECT_EQ(defaultDataDirectory(), L"\\Users\\farmer");
}

}  // namespace
}  // namespace pw::win32
