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
    // Links further along a path, and links that leave the root only to come back.
    ASSERT_EQ(symlink("sub", (root + "/subln").c_str()), 0);
    ASSERT_EQ(symlink((std::string(real) + "/sub/in.txt").c_str(), (root + "/abs").c_str()), 0);
    ASSERT_EQ(symlink("../root/sub/in.txt", (root + "/back").c_str()), 0);
    ASSERT_EQ(symlink("..", (root + "/sub/up").c_str()), 0);
    ASSERT_EQ(symlink("../..", (root + "/sub/upup").c_str()), 0);
    ASSERT_EQ(symlink("loop", (root + "/loop").c_str()), 0);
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
        {"/subln/in.txt", PathVerdict::kOk, false},
        {"/subln/", PathVerdict::kOk, true},
        {"/abs", PathVerdict::kOk, false},
        {"/back", PathVerdict::kOk, false},
        {"/sub/up/sub/up/in", PathVerdict::kOk, false},
        {"/sub/upup/secret.txt", PathVerdict::kForbidden, false},
        {"/sub/upup/root/sub/in.txt", PathVerdict::kOk, false},
        {"/sub/in.txt/more", PathVerdict::kNotFound, false},
        {"/sub/missing/in.txt", PathVerdict::kNotFound, false},
        {"/loop", PathVerdict::kForbidden, false},
        {"/sub//./in.txt", PathVerdict::kOk, false},
    };
    for (const Case& c : cases) {
        vnhttp::ConfinedPath p = vnhttp::ConfineRequestTarget(real, c.target);
        EXPECT_EQ(p.verdict, c.verdict) << c.target;
        if (c.verdict != PathVerdict::kOk) continue;
        EXPECT_EQ(p.isDirectory, c.dir) << c.target;
        EXPECT_EQ(p.fsPath.compare(0, strlen(real), real), 0) << p.fsPath;
        // Served by a name that holds no link, whichever way it was found.
        char canonical[PATH_MAX];
        ASSERT_NE(realpath(p.fsPath.c_str(), canonical), nullptr) << c.target;
        EXPECT_EQ(p.fsPath, canonical) << c.target;
        if (!c.dir) {
            EXPECT_EQ(p.size, 6u) << c.target;
            EXPECT_EQ(p.fsPath, std::string(real) + "/sub/in.txt") << c.target;
        }
    }
    // The whole file system as the root: no name gains a doubled '/'.
    vnhttp::ConfinedPath top = vnhttp::ConfineRequestTarget("/", "/");
    EXPECT_EQ(top.verdict, PathVerdict::kOk);
    EXPECT_EQ(top.fsPath, "/");
    EXPECT_TRUE(top.isDirectory);
    vnhttp::ConfinedPath deep =
        vnhttp::ConfineRequestTarget("/", std::string(real) + "/subln/in.txt");
    EXPECT_EQ(deep.verdict, PathVerdict::kOk);
    EXPECT_EQ(deep.fsPath, std::string(real) + "/sub/in.txt");
    // A directory that may not be searched hides what is in it (root may search anything).
    if (geteuid() != 0) {
        ASSERT_EQ(mkdir((root + "/locked").c_str(), 0), 0);
        EXPECT_EQ(vnhttp::ConfineRequestTarget(real, "/locked/x").verdict, PathVerdict::kForbidden);
        chmod((root + "/locked").c_str(), 0755);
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

TEST(VnhttpArgs, NumbersWithinTheirBound) {
    struct Row {
        const char* text;
        uint64_t max;
        bool ok;
    } rows[] = {
        {"0", 0, true},
        {"1", 0, false},
        {"3", 3, true},
        {"4", 3, false},  // a single digit past a bound below 9
        {"9", 8, false},
        {"100", 100, true},
        {"101", 100, false},
        {"65535", 65535, true},
        {"65536", 65535, false},
        {"18446744073709551615", UINT64_MAX, true},
        {"18446744073709551616", UINT64_MAX, false},
        {"", 10, false},
        {"1a", 10, false},
    };
    for (const Row& r : rows) {
        uint64_t value = 777;
        EXPECT_EQ(vnhttp::ParseUnsigned(r.text, r.max, &value), r.ok) << r.text << " max " << r.max;
        EXPECT_EQ(value, r.ok ? std::stoull(r.text) : 777u) << r.text;  // untouched when refused
    }
}

TEST(VnhttpArgs, RatesAsCurlWritesThem) {
    struct Row {
        const char* text;
        bool ok;
        uint32_t rate;
    } rows[] = {
        {"1", true, 1},
        {"500", true, 500},
        {"100k", true, 100 * 1024},
        {"100K", true, 100 * 1024},
        {"1m", true, 1024 * 1024},
        {"1M", true, 1024 * 1024},
        {"3G", true, 3u << 30},
        {"4294967295", true, 4294967295u},
        {"4095M", true, 4095u << 20},
        {"0", false, 0},   // no limit is what leaving the option out means
        {"0K", false, 0},  // ... however it is written
        {"4G", false, 0},  // past what the client takes: would wrap to 0, no limit
        {"4096M", false, 0},
        {"4294967296", false, 0},
        {"99999999999999999999999K", false, 0},
        {"", false, 0},
        {"K", false, 0},
        {"1.5M", false, 0},
        {"1MB", false, 0},
        {"1KK", false, 0},
        {"1T", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"0x10", false, 0},
    };
    for (const Row& r : rows) {
        uint32_t rate = 12345;
        EXPECT_EQ(vnhttp::ParseRate(r.text, &rate), r.ok) << r.text;
        EXPECT_EQ(rate, r.ok ? r.rate : 12345u) << r.text;  // untouched when refused
    }
}

TEST(VnhttpArgs, MethodsAreTokens) {
    for (const char* ok : {"GET", "HEAD", "PUT", "DELETE", "PATCH", "OPTIONS", "M-SEARCH",
                           "x.y_z~1", "!#$%&'*+-.^_`|~", "propfind"}) {
        EXPECT_TRUE(vnhttp::IsMethodToken(ok)) << ok;
    }
    // Whatever could end the method early or smuggle a line into the head.
    for (const std::string& bad :
         {std::string(""), std::string("GET /x"), std::string("GET\r\nX-Evil: 1"),
          std::string("GET\n"), std::string("G\tT"), std::string("GET:"), std::string("(GET)"),
          std::string("GE\"T"), std::string("GET\x7f"), std::string("G\xc3\xa9T"),
          std::string("GE\0T", 4)}) {
        EXPECT_FALSE(vnhttp::IsMethodToken(bad)) << bad;
    }
}

TEST(VnhttpArgs, CookieFilesByShape) {
    // What curl writes: its header, a host-only, a domain and an HttpOnly line, a session
    // cookie (expiry 0) and an empty value (six fields).
    const std::string curlFile =
        "# Netscape HTTP Cookie File\n"
        "# https://curl.se/docs/http-cookies.html\n"
        "# This file was generated by libcurl! Edit at your own risk.\n"
        "\n"
        "www.example.test\tFALSE\t/\tFALSE\t0\thost\t1\n"
        ".example.test\tTRUE\t/\tTRUE\t1796652856\tdom\t2\n"
        "#HttpOnly_www.example.test\tFALSE\t/\tFALSE\t0\tho\t8\n"
        "www.example.test\tFALSE\t/\tFALSE\t0\tempty\n";
    struct Row {
        std::string text;
        size_t badLine;  // 0: a cookie file
    } rows[] = {
        {"", 0},
        {curlFile, 0},
        {"a\tb\tc\td\te\tf\tg\r\n \t \r\n# note\n", 0},  // CR LF line ends, a blank line
        {"a\tb\tc\td\te\tf\tg", 0},                      // no last line end
        {curlFile + "Set-Cookie: a=1\n", 9},  // curl takes these; the store would drop them
        {"#HttpOnly_\n", 1},                  // the prefix marks a cookie line
        {"# ok\na\tb\tc\n", 2},
        {"a\tb\tc\td\te\tf\tg\th\n", 1},
        {std::string("a\tb\tc\td\te\tf\tg\0\n", 15), 1},
        {std::string("# comment\0\n", 11), 1},
        {"\x7f"
         "ELF\x02\x01\x01\n",
         1},
        {"export PATH=/usr/bin\n", 1},
    };
    for (const Row& r : rows) {
        size_t bad = 0;
        EXPECT_EQ(vnhttp::LooksLikeCookieFile(r.text, &bad), r.badLine == 0) << r.text;
        EXPECT_EQ(bad, r.badLine) << r.text;
    }
}

TEST(VnhttpArgs, OutputPathsNamedAfterUrls) {
    struct Row {
        std::vector<std::string> urls;
        const char* dir;
        std::vector<std::string> paths;  // empty: refused
    } rows[] = {
        {{"http://h/a.bin", "http://h/d/b.bin?x=1#f"}, "", {"a.bin", "b.bin"}},
        {{"http://h/a.bin", "https://g:8443/b.bin"}, "out", {"out/a.bin", "out/b.bin"}},
        {{"http://h/a.bin"}, "/tmp/out/", {"/tmp/out/a.bin"}},
        {{"http://h/dir/", "http://h/dir/x"}, "d", {"d/index.html", "d/x"}},
        // Names that differ only once reduced, or not at all: one file for two transfers.
        {{"http://h/x/a.bin", "http://h/y/a.bin"}, "", {}},
        {{"http://h/a.bin", "http://h/a.bin"}, "", {}},
        {{"http://h/a.bin?v=1", "http://h/a.bin?v=2"}, "out", {}},
        {{"http://h/", "http://g/"}, "", {}},
        {{"http://h/a%20b", "http://h/a b"}, "", {}},
        {{"http://h/.cfg", "http://h/cfg"}, "", {}},
        {{"http://h/..%2F..%2Fetc%2Fpasswd", "http://h/passwd"}, "", {}},
        {{"http://h/1", "http://h/2", "http://h/3", "http://h/x/2"}, "", {}},
        // Case differs: two files on a Linux file system.
        {{"http://h/A.bin", "http://h/a.bin"}, "", {"A.bin", "a.bin"}},
    };
    for (const Row& r : rows) {
        std::vector<std::string> paths;
        std::string error;
        bool ok = vnhttp::OutputPathsForUrls(r.urls, r.dir, &paths, &error);
        EXPECT_EQ(ok, !r.paths.empty()) << r.urls[0] << ": " << error;
        if (ok) {
            EXPECT_EQ(paths, r.paths) << r.urls[0];
            continue;
        }
        // The message names the file and the two URLs that lead to it.
        EXPECT_NE(error.find(r.urls.back()), std::string::npos) << error;
        EXPECT_NE(error.find(" and "), std::string::npos) << error;
    }
    std::vector<std::string> paths;
    std::string error;
    ASSERT_FALSE(vnhttp::OutputPathsForUrls({"http://h/q/x.bin", "http://h/r/x.bin"}, "out", &paths,
                                            &error));
    EXPECT_EQ(error,
              "two URLs would be written to the same file out/x.bin: http://h/q/x.bin and "
              "http://h/r/x.bin");
}

// What a run of several transfers writes, in each mode, for a scripted sequence of updates.
std::string BatchOutput(vnhttp::ProgressMeter::Mode mode) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);  // closed below; text freed below
    {
        vnhttp::ProgressMeter m(mode, out);
        m.Begin(0);
        m.UpdateBatch(50, 0, 0, 0, 3, 4);
        m.UpdateBatch(150, 1024, 1, 0, 3, 4);  // a redraw is due
        m.UpdateBatch(200, 2048, 1, 0, 3, 4);  // too soon for another
        m.Note("vnhttp: not found (HTTP 404): http://h/x");
        m.UpdateBatch(210, 3072, 1, 1, 2, 4);  // drawn again at once after the note
        m.FinishBatch(2000, 4096, 3, 1, 4);
    }
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

TEST(VnhttpProgress, Batch) {
    using vnhttp::ProgressMeter;
    EXPECT_EQ(ProgressMeter::BatchSummary(1250, 10 << 20, 40, 0, 40),
              "done, 40 files, 10.0 MiB in 1.25 s (8.0 MiB/s)");
    EXPECT_EQ(ProgressMeter::BatchSummary(2000, 1024, 39, 1, 40),
              "39 of 40 files done, 1 failed, 1.0 KiB in 2.00 s (512 B/s)");
    EXPECT_EQ(ProgressMeter::BatchSummary(1000, 0, 12, 0, 40),
              "stopped, 12 of 40 files done, 0 B in 1.00 s (0 B/s)");
    EXPECT_EQ(ProgressMeter::BatchSummary(500, 100, 0, 1, 1),
              "0 of 1 file done, 1 failed, 100 B in 0.50 s (200 B/s)");
    EXPECT_EQ(ProgressMeter::BatchSummary(0, 5, 1, 0, 1), "done, 1 file, 5 B in 0.00 s (0 B/s)");
    EXPECT_EQ(ProgressMeter::DescribeBatch(3 << 20, 10, 2, 8, 40, 1 << 20),
              "[=======>                ] 12/40 files, 2 failed, 8 running  3.0 MiB  1.0 MiB/s");
    EXPECT_EQ(ProgressMeter::DescribeBatch(0, 0, 0, 3, 3, 0),
              "[>                       ] 0/3 files, 3 running  0 B  0 B/s");
    EXPECT_EQ(ProgressMeter::DescribeBatch(100, 3, 0, 0, 3, 50),
              "[========================] 3/3 files  100 B  50 B/s");

    // Off a terminal: the notes and the summary, nothing while the transfers run.
    EXPECT_EQ(BatchOutput(ProgressMeter::kLines),
              "vnhttp: not found (HTTP 404): http://h/x\n"
              "vnhttp: 3 of 4 files done, 1 failed, 4.0 KiB in 2.00 s (2.0 KiB/s)\n");
    EXPECT_EQ(BatchOutput(ProgressMeter::kSilent), "vnhttp: not found (HTTP 404): http://h/x\n");
    // On a terminal: one line redrawn in place; a note wipes it and stands on its own line.
    std::string first = ProgressMeter::DescribeBatch(0, 0, 0, 3, 4, 0);
    std::string second = ProgressMeter::DescribeBatch(1024, 1, 0, 3, 4, 10240);
    std::string note = "vnhttp: not found (HTTP 404): http://h/x";
    std::string third = ProgressMeter::DescribeBatch(3072, 1, 1, 2, 4, 19200);
    std::string last = ProgressMeter::DescribeBatch(4096, 3, 1, 0, 4, 2048);
    EXPECT_EQ(BatchOutput(ProgressMeter::kTerminal),
              "\r" + first + "\r" + second + "\r" + note +
                  std::string(second.size() - note.size(), ' ') + "\n\r" + third + "\r" + last +
                  (last.size() < third.size() ? std::string(third.size() - last.size(), ' ')
                                              : std::string()) +
                  "\nvnhttp: 3 of 4 files done, 1 failed, 4.0 KiB in 2.00 s (2.0 KiB/s)\n");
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
    EXPECT_EQ(ProgressMeter::Summary(1250, 3 << 20, true, 0),
              "done, 3.0 MiB in 1.25 s (2.4 MiB/s)");
    // A coded body: the stored bytes count, the wire bytes stand beside them.
    EXPECT_EQ(ProgressMeter::Summary(2000, 3 << 20, true, 612 * 1024),
              "done, 3.0 MiB in 2.00 s (1.5 MiB/s), 612.0 KiB on the wire");
    EXPECT_EQ(ProgressMeter::Summary(0, 100, false, 0), "stopped after 100 B in 0.00 s (0 B/s)");
}

}  // namespace
