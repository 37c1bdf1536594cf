// The dynamics model's rules that need no controller: the configuration score bands, and how URDF template
// synchronisation copies joint origins and replaces the template file. The save's refusals run in child
// processes forked while this program has no other thread: one drops its privileges, one lowers its file size
// limit.

#include <tinyxml2.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "model_score.h"
#include "model_urdf_sync.h"

namespace varnik::oka {
namespace {

TEST(ModelScoreBands, BoundariesOfBothScores)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        double first; // score of the first value
        double second; // score of the second value
    };
    const std::vector<Case> cases{
        {-inf, 0, 0},
        {-1e-12, 0, 0},
        {nan, 0, 0},
        {0.0, 0, 0},
        {0.04, 10, 10},
        {0.08, 20, 20},
        {0.115, 30, 20 + 20 * 0.035 / 0.21999999999999997},
        {0.15, 40, 20 + 20 * 0.07 / 0.21999999999999997},
        {0.185, 70, 20 + 20 * 0.105 / 0.21999999999999997},
        {0.22, 100, 20 + 20 * 0.14 / 0.21999999999999997},
        {0.3, 100, 40},
        {0.525, 100, 70},
        {0.75, 100, 100},
        {5.0, 100, 100},
        {inf, 100, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_NEAR(Score(kFirstScoreBands, c.value), c.first, 1e-9);
        EXPECT_NEAR(Score(kSecondScoreBands, c.value), c.second, 1e-9);
    }
    // Just below a band's lower bound the score approaches the band's base: the bands meet.
    for (const double bound : {0.08, 0.15}) {
        EXPECT_NEAR(
            Score(kFirstScoreBands, std::nextafter(bound, 0.0)), Score(kFirstScoreBands, bound), 1e-9);
    }
    for (const double bound : {0.08, 0.3}) {
        EXPECT_NEAR(
            Score(kSecondScoreBands, std::nextafter(bound, 0.0)), Score(kSecondScoreBands, bound), 1e-9);
    }
}

// Parses both documents as the synchronisation does, copies, and prints the template again.
std::string Synced(const std::string& actual_text, const std::string& template_text)
{
    tinyxml2::XMLDocument actual(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    EXPECT_EQ(actual.Parse(actual_text.c_str()), tinyxml2::XML_SUCCESS);
    EXPECT_EQ(document.Parse(template_text.c_str()), tinyxml2::XML_SUCCESS);
    CopyJointOrigins(*actual.FirstChildElement("robot"), *document.FirstChildElement("robot"));
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    return printer.CStr();
}

std::string Printed(const std::string& text)
{
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    EXPECT_EQ(document.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    return printer.CStr();
}

TEST(UrdfTemplateSync, CopiesOriginsOfSameNamedJointsOnly)
{
    struct Case {
        std::string name;
        std::string actual; // joints inside <robot>
        std::string before; // template joints inside <robot>
        std::string after; // expected template joints inside <robot>
    };
    const std::string a1
        = "<joint name=\"j1\"><origin xyz=\"1e-3  -0.0\t+5\" rpy=\"0.10 -3.14159265358979 0\"/></joint>";
    const std::vector<Case> cases{
        {"characters copied as they are, attributes created where missing", a1,
            "<joint name=\"j1\"><origin xyz=\"0 0 0\"/><axis xyz=\"0 0 1\"/></joint>",
            "<joint name=\"j1\"><origin xyz=\"1e-3  -0.0\t+5\" rpy=\"0.10 -3.14159265358979 0\"/><axis "
            "xyz=\"0 0 1\"/></joint>"},
        {"only the first of two same-named template joints", a1,
            "<joint name=\"j1\"><origin xyz=\"0 0 0\" rpy=\"0 0 0\"/></joint><joint name=\"j1\"><origin "
            "xyz=\"0 0 0\" "
            "rpy=\"0 0 0\"/></joint>",
            "<joint name=\"j1\"><origin xyz=\"1e-3  -0.0\t+5\" rpy=\"0.10 -3.14159265358979 "
            "0\"/></joint><joint "
            "name=\"j1\"><origin xyz=\"0 0 0\" rpy=\"0 0 0\"/></joint>"},
        {"template joint without origin stays without", a1,
            "<joint name=\"j1\"><axis xyz=\"0 0 1\"/></joint>",
            "<joint name=\"j1\"><axis xyz=\"0 0 1\"/></joint>"},
        {"actual origin lacking rpy changes nothing", "<joint name=\"j1\"><origin xyz=\"1 2 3\"/></joint>",
            "<joint name=\"j1\"><origin xyz=\"0 0 0\" rpy=\"0 0 0\"/></joint>",
            "<joint name=\"j1\"><origin xyz=\"0 0 0\" rpy=\"0 0 0\"/></joint>"},
        {"actual origin lacking xyz changes nothing", "<joint name=\"j1\"><origin rpy=\"1 2 3\"/></joint>",
            "<joint name=\"j1\"><origin xyz=\"0 0 0\" rpy=\"0 0 0\"/></joint>",
            "<joint name=\"j1\"><origin xyz=\"0 0 0\" rpy=\"0 0 0\"/></joint>"},
        {"actual joint without origin changes nothing", "<joint name=\"j1\"/>",
            "<joint name=\"j1\"><origin xyz=\"0 0 0\" rpy=\"0 0 0\"/></joint>",
            "<joint name=\"j1\"><origin xyz=\"0 0 0\" rpy=\"0 0 0\"/></joint>"},
        {"names compare exactly; unnamed and unmatched joints are left alone",
            "<joint><origin xyz=\"9 9 9\" rpy=\"9 9 9\"/></joint><joint name=\"J1\"><origin xyz=\"1 1 1\" "
            "rpy=\"1 1 "
            "1\"/></joint><joint name=\"only_actual\"><origin xyz=\"2 2 2\" rpy=\"2 2 2\"/></joint>",
            "<joint><origin xyz=\"0 0 0\" rpy=\"0 0 0\"/></joint><joint name=\"j1\"><origin xyz=\"0 0 0\" "
            "rpy=\"0 0 "
            "0\"/></joint>",
            "<joint><origin xyz=\"0 0 0\" rpy=\"0 0 0\"/></joint><joint name=\"j1\"><origin xyz=\"0 0 0\" "
            "rpy=\"0 0 "
            "0\"/></joint>"},
        {"joints nested below other elements are not the robot's joints",
            "<link name=\"l\"><joint name=\"j1\"><origin xyz=\"1 1 1\" rpy=\"1 1 1\"/></joint></link>",
            "<joint name=\"j1\"><origin xyz=\"0 0 0\" rpy=\"0 0 0\"/></joint>",
            "<joint name=\"j1\"><origin xyz=\"0 0 0\" rpy=\"0 0 0\"/></joint>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Synced("<robot name=\"arm\">" + c.actual + "</robot>",
                      "<robot name=\"t\">" + c.before + "</robot>"),
            Printed("<robot name=\"t\">" + c.after + "</robot>"));
    }
}

class UrdfTemplateFile : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "urdf-sync-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    static std::string Read(const std::filesystem::path& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path folder_;
};

TEST_F(UrdfTemplateFile, ReplacesTheFileWholeKeepingItsPermissionsAndLinks)
{
    const auto file = folder_ / "arm.urdf";
    std::ofstream(file) << "<robot name=\"old\"/>";
    std::filesystem::permissions(file,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write
            | std::filesystem::perms::group_read);
    const auto link = folder_ / "current.urdf";
    std::filesystem::create_symlink(file, link);

    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse("<robot name=\"new\"/>"), tinyxml2::XML_SUCCESS);
    ASSERT_TRUE(SaveDocumentReplacing(document, link.string()));

    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(Read(file), "<robot name=\"new\"/>\n");
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write
            | std::filesystem::perms::group_read);
    // Nothing but the file and the link remain.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(folder_), std::filesystem::directory_iterator()),
        2);
}

TEST_F(UrdfTemplateFile, FailureLeavesNothingBehind)
{
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse("<robot name=\"new\"/>"), tinyxml2::XML_SUCCESS);
    // Gone since it was read, and a folder where the file was.
    EXPECT_FALSE(SaveDocumentReplacing(document, (folder_ / "missing.urdf").string()));
    std::filesystem::create_directory(folder_ / "arm.urdf");
    EXPECT_FALSE(SaveDocumentReplacing(document, (folder_ / "arm.urdf").string()));
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(folder_), std::filesystem::directory_iterator()),
        1);
}

// ---- Saves that must not happen, each in a child process

// The thread count of this process, from the kernel's view of it.
int ThreadCount()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

// Runs `body` in a forked child and returns its exit status, or -1 when it did not exit normally. Forked
// only while this process has a single thread: the child then holds no lock another thread left taken.
int InChild(const std::function<int()>& body)
{
    if (ThreadCount() != 1) {
        ADD_FAILURE() << "forking with " << ThreadCount() << " threads";
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// What the child reports: 0 when the save failed, 1 when it succeeded, 2 when the child could not set
// itself up.
int SaveOutcome(tinyxml2::XMLDocument& document, const std::string& path)
{
    return SaveDocumentReplacing(document, path) ? 1 : 0;
}

// A document whose printed form is `lines` joints long (about 60 bytes a joint).
std::string ManyJoints(int lines)
{
    std::string text = "<robot name=\"new\">\n";
    for (int i = 0; i < lines; ++i) {
        text += "    <joint name=\"j" + std::to_string(i)
            + "\"><origin xyz=\"0 0 0\" rpy=\"0 0 0\"/></joint>\n";
    }
    return text + "</robot>\n";
}

std::size_t PrintedSize(tinyxml2::XMLDocument& document)
{
    tinyxml2::XMLPrinter printer(nullptr, false);
    document.Print(&printer);
    return static_cast<std::size_t>(printer.CStrSize() - 1);
}

// The template and its folder, owned by `owner` (root or nobody), with the given permissions; the folder is
// always writable by nobody, so that only the template's own permission can stop a replacing save.
TEST_F(UrdfTemplateFile, TemplateTheUserMayNotWriteIsLeftAsItWas)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t nobody_uid = nobody->pw_uid;
    const gid_t nobody_gid = nobody->pw_gid;
    std::filesystem::permissions(folder_,
        std::filesystem::perms::owner_all | std::filesystem::perms::group_exec
            | std::filesystem::perms::others_exec);
    const auto shared = folder_ / "shared";
    std::filesystem::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), nobody_uid, nobody_gid), 0);
    const auto file = shared / "arm.urdf";
    const std::string original = "<robot name=\"old\"><joint name=\"j1\"/></robot>\n";

    struct Case {
        const char* name;
        uid_t owner;
        std::filesystem::perms mode;
        bool saved;
    };
    using std::filesystem::perms;
    const std::vector<Case> cases = {
        {"another user's, readable by all", 0,
            perms::owner_read | perms::owner_write | perms::group_read | perms::others_read, false},
        {"the user's own, read-only", nobody_uid, perms::owner_read | perms::group_read | perms::others_read,
            false},
        // The same user and folder, the file writable: the save goes through.
        {"the user's own, writable", nobody_uid, perms::owner_read | perms::owner_write | perms::others_read,
            true},
    };
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse("<robot name=\"new\"/>"), tinyxml2::XML_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        std::ofstream(file) << original;
        ASSERT_EQ(::chown(file.c_str(), c.owner, nobody_gid), 0);
        std::filesystem::permissions(file, c.mode);

        const int outcome = InChild([&] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody_gid) != 0 || ::setuid(nobody_uid) != 0) {
                return 2;
            }
            return SaveOutcome(document, file.string());
        });
        EXPECT_EQ(outcome, c.saved ? 1 : 0);
        EXPECT_EQ(Read(file), c.saved ? "<robot name=\"new\"/>\n" : original);
        EXPECT_EQ(std::filesystem::status(file).permissions() & perms::all, c.mode);
        // No temporary file left beside it.
        EXPECT_EQ(
            std::distance(std::filesystem::directory_iterator(shared), std::filesystem::directory_iterator()),
            1);
    }
}

// The new text cannot be written whole (the file size limit stops it, at the first write or part-way): the
// template keeps every byte. A document that just fits is saved, so the limit alone decides.
TEST_F(UrdfTemplateFile, WriteThatFailsPartWayLeavesTheTemplateWhole)
{
    const auto file = folder_ / "arm.urdf";
    const std::string original = ManyJoints(3);
    std::ofstream(file) << original;
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(ManyJoints(400).c_str()), tinyxml2::XML_SUCCESS);
    const std::size_t size = PrintedSize(document);
    ASSERT_GT(size, 16384U);

    struct Case {
        rlim_t limit;
        bool saved;
    };
    // 4096 and 8192: the limit on a boundary of the stream's buffer.
    const std::vector<Case> cases
        = {{0, false}, {100, false}, {4096, false}, {8192, false}, {size - 1, false}, {size, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        std::ofstream(file, std::ios::trunc) << original;
        const int outcome = InChild([&] {
            // Beyond the limit a write fails with EFBIG instead of ending the process.
            const rlimit limit{c.limit, c.limit};
            if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                return 2;
            }
            return SaveOutcome(document, file.string());
        });
        EXPECT_EQ(outcome, c.saved ? 1 : 0);
        if (c.saved) {
            EXPECT_EQ(std::filesystem::file_size(file), size);
        } else {
            EXPECT_EQ(Read(file), original);
        }
        EXPECT_EQ(std::distance(
                      std::filesystem::directory_iterator(folder_), std::filesystem::directory_iterator()),
            1);
    }
}

} // namespace
} // namespace varnik::oka
