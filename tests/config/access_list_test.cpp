/*
 * Exercises CAccessList rule lines: the action-verb,user,address grammar, the first matching line
 * deciding, and a refusal from any line that could not be read. It also covers host-name
 * confirmation, loading and saving the .~ACL~ file next to a document, and the process-wide ACL
 * cache that LoadFile consults. The fixture puts user ann in group Staff in the registry, loads it
 * into m_groups for the group rules, and starts each test with an initialised cache. TearDown
 * clears the cache so one test's entries never answer another's LoadFile. Check returns 1 to
 * allow, 0 to reject and -1 when no line decides.
 */
#include "config/access_list.h"

#include "config/acl_cache.h"
#include "config/acl_file.h"
#include "config/group_map.h"
#include "config/registry_helpers.h"
#include "config_fixture.h"
#include "eventually.h"
#include "platform/clock.h"

#include <fstream>
#include <sys/xattr.h>

namespace {

class AccessListTest : public ConfigTest {
protected:
    void SetUp() override
    {
        ConfigTest::SetUp();
        // The group is a key under Groups with the member as an empty string value. The group
        // cases in LineGrammar depend on ann being in it.
        RegSetString(Key("Groups\\Staff"), "ann", "");
        ASSERT_TRUE(m_groups.LoadFromKey(m_product, "Groups"));
        GlobalACLCache().Init();
    }
    void TearDown() override
    {
        GlobalACLCache().Clear();
        ConfigTest::TearDown();
    }
    static CAccessList List(std::vector<std::string> lines)
    {
        CAccessList list;
        list.SetLines(std::move(lines));
        return list;
    }
    static void WriteFile(const std::string& path, const std::string& text)
    {
        // Binary mode keeps CR LF exactly as written, which the line-ending test relies on.
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    CGroupMap m_groups;
    CTestScope m_scope;
};

TEST_F(AccessListTest, LineGrammar)
{
    // Each line is checked alone. The cases show that a rule without an address never decides,
    // that the action and user keyword match in any case and groups by any-case name, that a "*"
    // group takes any named user but not the empty one, that "?" does not span the two characters
    // 44, and that CR LF inside one line breaks it.
    struct Case {
        const char* line;
        const char* access;
        const char* user;
        const char* address;
        int verdict;
    } cases[] = {
        {"Allow-user: GET,*,*", "GET", "", "10.0.0.1", 1},
        {"Allow-user: GET,*,*", "PUT", "", "10.0.0.1", -1},
        {"allow-USER: get,BOB,*", "GET", "bob", "10.0.0.1", 1},
        {"Allow-user: GET,bob,*", "GET", "", "10.0.0.1", -1},
        {"Allow-user: GET,bob", "GET", "bob", "10.0.0.1", -1},            // no address: never decides
        {"Reject-user: *,bob,*", "TRAVERSE", "Bob", "10.0.0.1", 0},
        {"Permit-user: GET,*,*", "GET", "bob", "10.0.0.1", -1},           // unknown action
        {"Allow-group: *,*,*", "GET", "anyone", "10.0.0.1", 1},           // every authenticated user
        {"Allow-group: *,*,*", "GET", "", "10.0.0.1", -1},                // never the anonymous one
        {"Allow-group: GET,staff,*", "GET", "ann", "10.0.0.1", 1},
        {"Allow-group: GET,Staff,*", "GET", "ANN", "10.0.0.1", 1},        // group names in any case
        {"Allow-group: GET,staff,*", "GET", "bob", "10.0.0.1", -1},
        {"Reject-group: PUT,staff,10.1.*", "PUT", "ann", "10.1.2.3", 0},
        {"Reject-group: PUT,staff,10.1.*", "PUT", "ann", "10.2.2.3", -1},
        {"Allow-user: GET,*,192.168.*", "GET", "", "192.168.4.7", 1},
        {"Allow-user: GET,*,192.168.?.7", "GET", "", "192.168.44.7", -1},
        {"--Allow--user:  HEAD , * ,, *", "HEAD", "", "1.2.3.4", 1},     // runs of separators
        {"Allow-*: *,*,*.sales", "GET", "", "127.0.0.1", -1},             // host pattern, name is not in .sales
        {"Allow-user: GET,*,LOCALHOST", "GET", "", "127.0.0.1", 1},       // host names without regard to case
        {"Allow-user\r\nGET,*,*", "GET", "", "1.2.3.4", -1},
    };
    for (const Case& c : cases) {
        CAccessList list = List({c.line});
        EXPECT_EQ(list.Check(c.access, c.user, c.address, &m_groups, &m_scope), c.verdict) << c.line;
    }
}

TEST_F(AccessListTest, FirstMatchDecidesAndEmptyListAllows)
{
    CAccessList empty;
    // An empty list leaves the verdict open (-1), and IsAllowed turns that into yes.
    EXPECT_EQ(empty.Check("GET", "bob", "1.2.3.4", nullptr, nullptr), -1);
    EXPECT_TRUE(empty.IsAllowed("GET", "bob", "1.2.3.4", nullptr, nullptr));
    // The Reject line comes first and matches, so the later Allow for bob is never reached.
    CAccessList list = List({"Reject-user: GET,*,*", "Allow-user: GET,bob,*"});
    EXPECT_FALSE(list.IsAllowed("GET", "bob", "1.2.3.4", nullptr, nullptr));
    CAccessList nothingMatches = List({"Allow-user: PUT,*,*"});
    // A list with lines that none match refuses, unlike the empty list.
    EXPECT_FALSE(nothingMatches.IsAllowed("GET", "bob", "1.2.3.4", nullptr, nullptr));
}

TEST_F(AccessListTest, LostLineRefusesFromItsPlaceOn)
{
    CAccessList list = List({"Allow-user: GET,bob,*", "Allow-user: GET,*,*"});
    list.MarkUnreadableAt(1);
    EXPECT_EQ(list.Check("GET", "bob", "1.2.3.4", nullptr, nullptr), 1);
    EXPECT_EQ(list.Check("GET", "carl", "1.2.3.4", nullptr, nullptr), 0);
    CAccessList nothingRead;
    nothingRead.MarkUnreadableAt(0);
    // A list lost from its first line refuses everyone, although it holds no lines.
    EXPECT_FALSE(nothingRead.IsAllowed("GET", "carl", "1.2.3.4", nullptr, nullptr));
}

TEST_F(AccessListTest, HostNameIsForwardConfirmedWithinTheDeadline)
{
    // A text that is not an address comes back unchanged.
    EXPECT_EQ(ConfirmedHostName("127.0.0.1"), "localhost");
    EXPECT_EQ(ConfirmedHostName("not an address"), "not an address");
    std::uint64_t started = platform::MonotonicMs();
    // An address without a name gives its own text.
    std::string name = ConfirmedHostName("192.0.2.77", 500);
    // With a 500 ms deadline the call may take up to 1100 ms plus the machine's slack, but not
    // hang on a lookup that never answers.
    EXPECT_LT(platform::MonotonicMs() - started, 1100u + SlackMs());
    EXPECT_EQ(name, "192.0.2.77");
}

TEST_F(AccessListTest, FileLinesWithEitherEndingAndComments)
{
    std::string doc = m_dir / "page.html";
    WriteFile(doc, "x");
    std::string longName(3000, 'u');
    // Lines starting with ';' or '/' and blank lines are skipped, spaces around a rule are
    // trimmed, and CR LF and LF endings are mixed. The last line has no ending and a
    // 3000-character user name, and it must still be read whole.
    WriteFile(doc + ".~ACL~",
              "; comment\r\n/ another\r\n\r\n   Reject-user: GET,eve,*  \r\nAllow-user: GET," + longName +
                  ",*\nAllow-user: GET,bob,*");
    CAccessList list;
    list.LoadFile(doc);
    // Three rules survive out of the six lines.
    ASSERT_EQ(list.GetCount(), 3u);
    EXPECT_EQ(list.GetLines()[0], "Reject-user: GET,eve,*");
    EXPECT_TRUE(list.IsAllowed("GET", longName, "1.2.3.4", nullptr, nullptr));
    EXPECT_TRUE(list.IsAllowed("GET", "bob", "1.2.3.4", nullptr, nullptr));
    EXPECT_FALSE(list.IsAllowed("GET", "eve", "1.2.3.4", nullptr, nullptr));

    std::string commentsOnly = m_dir / "c.html";
    WriteFile(commentsOnly, "x");
    WriteFile(commentsOnly + ".~ACL~", "; nothing\n/ here\n");
    CAccessList none;
    none.LoadFile(commentsOnly);
    // A file of comments only loads as an empty list and so allows.
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_TRUE(none.IsAllowed("GET", "", "1.2.3.4", nullptr, nullptr));
}

TEST_F(AccessListTest, FilesThatCannotBeReadRefuse)
{
    std::string doc = m_dir / "big.html";
    WriteFile(doc, "x");
    // A line longer than kMaxACLLineBytes acts as a lost line. bob is allowed by the rule before
    // it, while carl is refused although the rule after it allows everyone.
    WriteFile(doc + ".~ACL~", "Allow-user: GET,bob,*\n" + std::string(kMaxACLLineBytes + 10, 'a') +
                                  "\nAllow-user: GET,*,*\n");
    CAccessList list;
    list.LoadFile(doc);
    EXPECT_TRUE(list.IsAllowed("GET", "bob", "1.2.3.4", nullptr, nullptr));
    EXPECT_FALSE(list.IsAllowed("GET", "carl", "1.2.3.4", nullptr, nullptr));

    // A .~ACL~ that exists but cannot be read (here a directory).
    std::string odd = m_dir / "odd.html";
    WriteFile(odd, "x");
    std::filesystem::create_directory(odd + ".~ACL~");
    CAccessList refused;
    refused.LoadFile(odd);
    // A .~ACL~ path that exists but is a directory refuses, rather than reading as no list.
    EXPECT_FALSE(refused.IsAllowed("GET", "", "1.2.3.4", nullptr, nullptr));
}

TEST_F(AccessListTest, CacheKeysByExactPathUntilAChange)
{
    CACLCache& cache = GlobalACLCache();
    std::string upper = m_dir / "Doc.html", lower = m_dir / "doc.html";
    WriteFile(upper, "x");
    WriteFile(lower, "x");
    // Only the capitalised name has a list. The cache must not let Doc.html answer for doc.html.
    WriteFile(upper + ".~ACL~", "Reject-user: *,*,*\n");
    CAccessList a, b;
    a.LoadFile(upper);
    b.LoadFile(lower);
    EXPECT_FALSE(a.IsAllowed("GET", "", "1.2.3.4", nullptr, nullptr));
    EXPECT_TRUE(b.IsAllowed("GET", "", "1.2.3.4", nullptr, nullptr));
    // Two entries: the list for Doc.html, and the remembered absence of a list for doc.html.
    EXPECT_EQ(cache.GetCount(), 2u); // the absence for doc.html is remembered

    // A saved file is seen at once, without the change stamp moving.
    ASSERT_TRUE(List({"Allow-user: *,*,*"}).SaveFile(upper));
    CAccessList again;
    again.LoadFile(upper);
    EXPECT_TRUE(again.IsAllowed("GET", "", "1.2.3.4", nullptr, nullptr));

    // No entry for a document that does not exist.
    std::size_t before = cache.GetCount();
    CAccessList ghost;
    ghost.LoadFile(m_dir / "nowhere.html");
    // A document that does not exist leaves the entry count unchanged.
    EXPECT_EQ(cache.GetCount(), before);
}

TEST_F(AccessListTest, CacheIsBoundedAndDropsReadsOverlappingAFlush)
{
    CACLCache& cache = GlobalACLCache();
    // With room for two, loading three documents must push out the first one.
    cache.SetCapacityForTesting(2);
    for (const char* name : {"1", "2", "3"}) {
        WriteFile(m_dir / name, "x");
        CAccessList list;
        list.LoadFile(m_dir / name);
    }
    EXPECT_EQ(cache.GetCount(), 2u);
    CAccessList probe;
    std::uint64_t generation = 0;
    auto find = [&](const std::string& path) {
        // Find is keyed by the path and the stamp of its .~ACL~ file. It fills probe and writes
        // the cache's generation at the time of the lookup.
        return cache.Find(path, StampACLFile(path + ".~ACL~"), probe, &generation);
    };
    EXPECT_FALSE(find(m_dir / "1")); // the oldest left
    EXPECT_TRUE(find(m_dir / "3"));

    // A list read before a change must not be cached after it.
    EXPECT_FALSE(find(m_dir / "4"));
    // The change moves the generation past the value saved by the failed lookup. The Add made with
    // that older generation is then discarded.
    Touch();
    cache.Add(m_dir / "4", List({"Allow-user: *,*,*"}), generation);
    EXPECT_FALSE(find(m_dir / "4"));
    // The capacity is restored by hand, since the cache is process-wide and TearDown only clears
    // it.
    cache.SetCapacityForTesting(kACLCacheCapacity);
}

TEST_F(AccessListTest, SaveFileReplacesAtomically)
{
    std::string doc = m_dir / "s.html";
    CAccessList list = List({"Allow-user: GET,bob,*", "Reject-user: *,*,*"});
    ASSERT_TRUE(list.SaveFile(doc));
    // Lines are written in order, each ending in CR LF.
    EXPECT_EQ(ReadFile(doc + ".~ACL~"), "Allow-user: GET,bob,*\r\nReject-user: *,*,*\r\n");
    char probe[4];
    // Hidden, where the file system keeps user attributes.
    if (::getxattr((doc + ".~ACL~").c_str(), kAttributesXattrName, probe, sizeof probe) >= 0 || errno != ENOTSUP) {
        EXPECT_EQ(ReadExtraAttributes(doc + ".~ACL~") & kFileAttributeHidden, kFileAttributeHidden);
    }
    // Only the list itself is left: no temporary, no backup.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path())) {
        // Apart from the registry's own files, only ACL files may be in the directory.
        EXPECT_TRUE(IsACLFileName(entry.path().filename().string()) || entry.path().filename() == "registry.db" ||
                    entry.path().filename().string().rfind("registry.db-", 0) == 0)
            << entry.path();
        files += IsACLFileName(entry.path().filename().string());
    }
    EXPECT_EQ(files, 1u);

    EXPECT_FALSE(list.SaveFile(m_dir / "missing-dir/x.html"));
    // The list cannot replace a directory: the failure leaves it in place.
    std::filesystem::create_directories(m_dir / "d.html.~ACL~/inner");
    // The save fails and the existing directory and its contents are left as they were.
    EXPECT_FALSE(list.SaveFile(m_dir / "d.html"));
    EXPECT_TRUE(std::filesystem::is_directory(m_dir / "d.html.~ACL~/inner"));

    // Saving an empty list succeeds by removing the file.
    EXPECT_TRUE(CAccessList().SaveFile(doc));
    EXPECT_FALSE(std::filesystem::exists(doc + ".~ACL~"));
}

TEST_F(AccessListTest, ACLFileNames)
{
    struct Case {
        const char* name;
        bool acl;
    } cases[] = {{"index.html.~acl~", true}, {".~ACL~", true}, {"x.~ACL", false},
                 {"x.~ACL~.bak", false},     {"~ACL~", false}, {"dir/F.~Acl~", true}};
    // The cases show that the suffix ".~ACL~" matches in any case, even with a directory before
    // it. The dot is required, and a further extension after the suffix or a missing final '~'
    // does not match.
    for (const Case& c : cases)
        EXPECT_EQ(IsACLFileName(c.name), c.acl) << c.name;
}

} // namespace
