// vnhttp's pieces that need no network: request-path confinement, upload names, the
// command-line parser and the progress text.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "args.h"
#include "confine.h"
#include "progress.h"
#include "upload_name.h"
#include "support/external_peer.h"

namespace {

using vnhttp::PathVerdict;

TEST(VnhttpPaths, RequestTargetsAreDecodedOrRefused) {
    struct Case {
        const char* target;
        PathVerdict verdict;
        const char* relative;
    } cases[] = {
        {"/", PathVerdict::kOk, ""},
        {"/a/b.txt?x=1#f", PathVerdict::kOk, "a/b.txt"},
        {"/a%20b/./c", PathVerdict::kOk, "a b/c"},
        {"/a//b/", PathVerdict::kOk, "a/b"},
        {"/%e4%b8%ad.txt", PathVerdict::kOk, "\xe4\xb8\xad.txt"},
        {"/../etc/passwd", PathVerdict::kForbidden, nullptr},
        {"/a/%2e%2e/%2e%2e/x", PathVerdict::kForbidden, nullptr},
        {"/a/..", PathVerdict::kForbidden, nullptr},
        {"/a%2fb", PathVerdict::kForbidden, nullptr},
        {"/a%5C..%5Cb", PathVerdict::kForbidden, nullptr},
        {"/a\\..\\b", PathVerdict::kForbidden, nullptr},
        {"/a%00b", PathVerdict::kForbidden, nullptr},
        {"//etc/passwd", PathVerdict::kForbidden, nullptr},
        {"http://host/x", PathVerdict::kForbidden, nullptr},
        {"*", PathVerdict::kForbidden, nullptr},
        {"", PathVerdict::kForbidden, nullptr},
        {"/a%zz", PathVerdict::kBadRequest, nullptr},
        {"/a%4", PathVerdict::kBadRequest, nullptr},
        {"/a%0ab", PathVerdict::kBadRequest, nullptr},
    };
    for (const Case& c : cases) {
        std::string relative = "unchanged";
        EXPECT_EQ(vnhttp::CheckRequestTarget(c.target, &relative), c.verdict) << c.target;
        if (c.relative != nullptr) {
            EXPECT_EQ(relative, c.relative) << c.target;
        }
    }
}

TEST(VnhttpPaths, LinksLeavingTheRootAreForbidden) {
    std::string base = vntest::MakeTempDir("vnhttp-confine");
    std::string root = base + "/root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
    ASSERT_TRUE(vntest::WriteTextFile(root + "/sub/in.txt", "inside"));
    ASSERT_TRUE(vntest::WriteTextFile(base + "/secret.txt", "outside"));
    ASSERT_EQ(mkfifo((base + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0600), 0);
    ASSERT_EQ(symlink("../secret.txt", (root + "/out").c_str()), 0);
    ASSERT_EQ(symlink(base.c_str(), (root + "/updir").c_str()), 0);
    ASSERT_EQ(symlink("../fifo", (root + "/outfifo").c_str()), 0);
    ASSERT_EQ(symlink("sub/in.txt", (root + "/in").c_str()), 0);
    char real[PATH_MAX];
    ASSERT_NE(realpath(root.c_str(), real), nullptr);
    struct Case {
        const char* target;
        PathVerdict verdict;
        bool dir;
    } cases[] = {
        {"/sub/in.txt", PathVerdict::kOk, false},
        {"/in", PathVerdict::kOk, false},
        {"/sub", PathVerdict::kOk, true},
        {"/", PathVerdict::kOk, true},
        {"/out", PathVerdict::kForbidden, false},
        {"/updir/secret.txt", PathVerdict::kForbidden, false},
        {"/outfifo", PathVerdict::kForbidden, false},
        {"/pipe", PathVerdict::kNotFound, false},
        {"/missing", PathVerdict::kNotFound, false},
    };
    for (const Case& c : cases) {
        vnhttp::ConfinedPath p = vnhttp::ConfineRequestTarget(real, c.target);
        EXPECT_EQ(p.verdict, c.verdict) << c.target;
        if (c.verdict != PathVerdict::kOk) continue;
        EXPECT_EQ(p.isDirectory, c.dir) << c.target;
        EXPECT_EQ(p.fsPath.compare(0, strlen(real), real), 0) << p.fsPath;
        if (!c.dir) {
            EXPECT_EQ(p.size, 6u) << c.target;
        }
    }
    // A link resolved inside the root is served from its real place.
    EXPECT_EQ(vnhttp::ConfineRequestTarget(real, "/in").fsPath, std::string(real) + "/sub/in.txt");
    EXPECT_EQ(vnhttp::ConfineRequestTarget(real, "/sub").urlPath, "/sub/");
    vntest::RemoveTree(base);
}

TEST(VnhttpPaths, UploadNamesAreReducedToSafeBaseNames) {
    struct Case {
        std::string raw, safe;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"C:\\Users\\x\\win.ini", "win.ini"},
        {".bashrc", "bashrc"},
        {"..", "upload"},
        {"", "upload"},
        {"a b (1)+c.txt", "a b (1)+c.txt"},
        {"semi;colon\"quote<>|*?.txt", "semi_colon_quote_____.txt"},
        {"tab\tnew\nline", "tab_new_line"},
        {"\xe4\xb8\xad\xe6\x96\x87.txt", "\xe4\xb8\xad\xe6\x96\x87.txt"},
        {"bad\xff\xc3(.txt", "bad__(.txt"},
        {"trailing. . ", "trailing"},
        {std::string(300, 'a') + ".tar.gz", std::string(197, 'a') + ".gz"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vnhttp::SanitizeUploadName(c.raw), c.safe) << c.raw;
}

TEST(VnhttpPaths, ReservedNamesNeverClobber) {
    std::string dir = vntest::MakeTempDir("vnhttp-names");
    ASSERT_TRUE(vntest::WriteTextFile(dir + "/a.txt", "keep"));
    std::string error;
    EXPECT_EQ(vnhttp::ReserveUploadName(dir, "a.txt", &error), "a-1.txt");
    EXPECT_EQ(vnhttp::ReserveUploadName(dir, "a.txt", &error), "a-2.txt");
    EXPECT_EQ(vnhttp::ReserveUploadName(dir, "noext", &error), "noext");
    EXPECT_EQ(vnhttp::ReserveUploadName(dir, "noext", &error), "noext-1");
    EXPECT_EQ(vntest::ReadTextFile(dir + "/a.txt"), "keep");
    EXPECT_EQ(vntest::ReadTextFile(dir + "/a-1.txt"), "");
    EXPECT_EQ(vnhttp::ReserveUploadName(dir + "/missing", "x", &error), "");
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
    vntest::RemoveTree(dir);
}

TEST(VnhttpArgs, OptionsAndUrls) {
    const char* argv[] = {"vnhttp", "get",  "-oout.bin", "--timeout=5", "-H",   "A: 1",
                          "-H",     "B: 2", "-s",        "--",          "-url-"};
    vnhttp::ParsedArgs a;
    std::string error;
    std::vector<vnhttp::OptionSpec> specs = {
        {"output", 'o', true}, {"timeout", 0, true}, {"header", 'H', true}, {"silent", 's', false}};
    ASSERT_TRUE(vnhttp::ParseArgs(11, const_cast<char**>(argv), 2, specs, &a, &error)) << error;
    EXPECT_EQ(*a.Last("output"), "out.bin");
    EXPECT_EQ(*a.Last("timeout"), "5");
    EXPECT_EQ(a.All("header"), (std::vector<std::string>{"A: 1", "B: 2"}));
    EXPECT_TRUE(a.Has("silent"));
    EXPECT_EQ(a.positional, std::vector<std::string>{"-url-"});
    const char* bad[] = {"vnhttp", "get", "--nope"};
    vnhttp::ParsedArgs b;
    EXPECT_FALSE(vnhttp::ParseArgs(3, const_cast<char**>(bad), 2, specs, &b, &error));

    vnhttp::UrlParts u;
    ASSERT_TRUE(vnhttp::SplitUrl("SOCKS5://us%40r:p%3Aw@127.0.0.1:1080", &u, &error)) << error;
    EXPECT_EQ(u.scheme, "socks5");
    EXPECT_EQ(u.user, "us@r");
    EXPECT_EQ(u.password, "p:w");
    EXPECT_EQ(u.host, "127.0.0.1");
    EXPECT_EQ(u.port, 1080);
    EXPECT_FALSE(vnhttp::SplitUrl("http://h:99999/", &u, &error));
    EXPECT_FALSE(vnhttp::SplitUrl("no-scheme", &u, &error));
    // IPv6 hosts come in brackets, which the host loses; anything else with colons is refused.
    struct Row {
        const char* url;
        const char* host;  // null: refused
        bool ipv6;
        unsigned short port;
        const char* path;
    } rows[] = {
        {"http://[::1]:8080/x", "::1", true, 8080, "/x"},
        {"http://[::1]/x", "::1", true, 0, "/x"},
        {"https://[fd00::2]", "fd00::2", true, 0, "/"},
        {"socks5h://u:p@[::ffff:127.0.0.1]:1080", "::ffff:127.0.0.1", true, 1080, "/"},
        {"http://127.0.0.1:80/", "127.0.0.1", false, 80, "/"},
        {"http://[::1/x", nullptr, false, 0, ""},
        {"http://[::1]x/", nullptr, false, 0, ""},
        {"http://[::1]:/", nullptr, false, 0, ""},
        {"http://[example.com]/", nullptr, false, 0, ""},
        {"http://[127.0.0.1]/", nullptr, false, 0, ""},
        {"http://[]/", nullptr, false, 0, ""},
        {"http://::1/", nullptr, false, 0, ""},
        {"http://::1:80/", nullptr, false, 0, ""},
        {"http://h:1:2/", nullptr, false, 0, ""},
    };
    for (const Row& r : rows) {
        vnhttp::UrlParts parts;
        bool ok = vnhttp::SplitUrl(r.url, &parts, &error);
        EXPECT_EQ(r.host != nullptr, ok) << r.url << ": " << error;
        if (!ok) continue;
        EXPECT_EQ(parts.host, r.host) << r.url;
        EXPECT_EQ(parts.ipv6, r.ipv6) << r.url;
        EXPECT_EQ(parts.port, r.port) << r.url;
        EXPECT_EQ(parts.path, r.path) << r.url;
    }
    EXPECT_EQ(vnhttp::LocalNameForUrl("http://h/dir/a%20b.bin?x=/y"), "a b.bin");
    EXPECT_EQ(vnhttp::LocalNameForUrl("http://h/dir/"), "index.html");
    EXPECT_EQ(vnhttp::LocalNameForUrl("http://h/..%2F..%2Fetc%2Fpasswd"), "passwd");
}

TEST(VnhttpProgress, Text) {
    using vnhttp::ProgressMeter;
    EXPECT_EQ(ProgressMeter::FormatBytes(1023), "1023 B");
    EXPECT_EQ(ProgressMeter::FormatBytes(1536), "1.5 KiB");
    EXPECT_EQ(ProgressMeter::FormatBytes(64ull << 20), "64.0 MiB");
    EXPECT_EQ(ProgressMeter::FormatBytes(5ull << 30), "5.00 GiB");
    EXPECT_EQ(ProgressMeter::FormatDuration(3723, true), "1:02:03");
    EXPECT_EQ(ProgressMeter::FormatDuration(0, false), "--:--");
    ProgressMeter m(ProgressMeter::kLines, stderr);
    EXPECT_EQ(m.Describe(512, 1024, 256, false), " 50% 512 B / 1.0 KiB  256 B/s  0:02 left");
    EXPECT_EQ(m.Describe(1024, 0, 0, false), "1.0 KiB  0 B/s");
    EXPECT_EQ(m.Describe(1 << 20, 4 << 20, 0, true),
              " 25% [======>                 ] 1.0 MiB / 4.0 MiB  0 B/s  --:-- left");
}

}  // namespace
