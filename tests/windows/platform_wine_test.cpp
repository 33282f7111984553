// The Win32 side of the platform unit, exercised for real: cross-compiled with MinGW-w64
// and run under Wine by scripts/wine-check.sh. GoogleTest is not available for MinGW, so
// checks are counted by hand; any failed check makes the exit status 1.
//
// The same program plays its own children: "echo", "exitnow", "swap" and "crash" modes.

#include "core/support/crash_guard.h"
#include "core/game/game_layout.h"
#include "core/support/logger.h"
#include "core/support/paths.h"
#include "core/support/text.h"
#include "core/files/version_manager.h"
#include "platform/knock_protocol.h"
#include "platform/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace pf = brantock::platform;
using brantock::joinPath;
using brantock::strf;

namespace {

int checks = 0;
int failures = 0;

void check(bool ok, const char* what, int line, const std::string& detail = "") {
    ++checks;
    if (ok)
        return;
    ++failures;
    std::printf("FAIL line %d: %s%s%s\n", line, what, detail.empty() ? "" : "\n    ", detail.c_str());
    std::fflush(stdout);
}
#define CHECK(cond) check((cond), #cond, __LINE__)
#define CHECK_MSG(cond, detail) check((cond), #cond, __LINE__, (detail))

std::string angle(const std::string& s) {
    return "<" + s + ">";
}

std::string listQuoted(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v)
        out += angle(s) + " ";
    return out;
}

bool writeFile(const std::string& path, const std::string& content) {
    auto f = pf::File::open(path, pf::File::Mode::Truncate);
    return f && f->writeAll(content.data(), content.size()) && f->close();
}

std::string readFile(const std::string& path) {
    return pf::readWholeFile(path, 1 << 20).value_or("<unreadable>");
}

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(pf::toPath(path), ec);
}

std::vector<std::string> splitNul(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find('\0', start);
        if (end == std::string::npos)
            end = s.size();
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string baseName(const std::string& path) {
    return pf::fromPath(pf::toPath(path).filename());
}

// ---- child modes ------------------------------------------------------------------------

// echo <status> <outfile> <args...>: records the working folder and the arguments received.
int echoMode(const std::vector<std::string>& args) {
    std::error_code ec;
    std::string out = pf::fromPath(fs::current_path(ec));
    out += '\0';
    for (size_t i = 3; i < args.size(); ++i) {
        out += args[i];
        out += '\0';
    }
    if (!writeFile(args[2], out))
        return 99;
    return std::atoi(args[1].c_str());
}

struct WritesOnDestruction {
    std::string path;
    ~WritesOnDestruction() { writeFile(path, "destructor ran"); }
};

// exitnow <status> <marker>: exitNow must end the process before any destructor runs.
int exitNowMode(const std::vector<std::string>& args) {
    WritesOnDestruction guard{args[2]};
    pf::exitNow(std::atoi(args[1].c_str()));
}

// swap <outfile>: what a self-update does to the running launcher. The running file is
// moved aside, a new build takes its name and is started, then the old one is put back.
int swapMode(const std::vector<std::string>& args) {
    std::string error;
    auto self = pf::executablePath(&error);
    if (!self) {
        std::printf("swap: no own path: %s\n", error.c_str());
        return 101;
    }
    std::string newPath = *self + ".new", oldPath = *self + ".old";
    std::error_code ec;
    fs::copy_file(pf::toPath(*self), pf::toPath(newPath), fs::copy_options::overwrite_existing, ec);
    if (ec) {
        std::printf("swap: copy: %s\n", ec.message().c_str());
        return 102;
    }
    if (!pf::replaceFile(*self, oldPath, &error)) {
        std::printf("swap: %s\n", error.c_str());
        return 103;
    }
    if (!pf::replaceFile(newPath, *self, &error)) {
        std::printf("swap: %s\n", error.c_str());
        return 104;
    }
    auto child = pf::startProcess(*self, {"echo", "9", args[1], "swapped"}, brantock::parentPath(*self), &error);
    if (!child) {
        std::printf("swap: %s\n", error.c_str());
        return 105;
    }
    int status = child->wait();
    if (!pf::replaceFile(oldPath, *self, &error)) {
        std::printf("swap: rename back: %s\n", error.c_str());
        return 106;
    }
    return status;
}

// Exported names do not exist in a MinGW executable: noinline keeps these frames apart.
[[gnu::noinline]] void provokeAccessViolation() {
    // A page that may not be touched, so that no compiler check stands in the way.
    void* page = ::VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    *static_cast<volatile int*>(page) = 1;
}

[[gnu::noinline]] void provokeAbort() {
    void (*volatile abortNow)() = std::abort;
    abortNow();
}

// crash <application directory> access|abort-in-thread: the launcher's crash guard
// around a failure that no C++ handler sees.
int crashMode(const std::vector<std::string>& args) {
    return brantock::runWithCrashGuard(args[1], [&] {
        if (args[2] == "access")
            provokeAccessViolation();
        else if (args[2] == "abort-in-thread")
            std::thread(provokeAbort).join();
    });
}

// ---- the checks -------------------------------------------------------------------------

void checkPaths(const std::string& exe, const std::string& work) {
    CHECK_MSG(brantock::endsWithNoCase(exe, "\\platform_wine_test.exe"), exe);
    CHECK_MSG(pf::toPath(exe).is_absolute(), exe);
    CHECK(brantock::fileExists(exe));
    // The game folder is the executable's own.
    std::error_code ec;
    const brantock::GameFolder folder = brantock::GameFolder::ofExecutable();
    CHECK_MSG(fs::equivalent(pf::toPath(folder.path()), pf::toPath(exe).parent_path(), ec), folder.path());

    auto home = pf::homeDirectory();
    CHECK(home && !home->empty());
    CHECK(home && fs::is_directory(pf::toPath(*home), ec));
    // Without USERPROFILE the shell's profile folder answers, and it is the same place.
    std::wstring profile(32768, L'\0');
    profile.resize(::GetEnvironmentVariableW(L"USERPROFILE", profile.data(), 32768));
    ::SetEnvironmentVariableW(L"USERPROFILE", nullptr);
    auto known = pf::homeDirectory();
    ::SetEnvironmentVariableW(L"USERPROFILE", profile.c_str());
    CHECK(known && home && fs::equivalent(pf::toPath(*known), pf::toPath(*home), ec));

    // A name that is not in the ANSI code page: the wide name on disk must be the UTF-16
    // of the UTF-8 text, and listing the folder must give the same UTF-8 text back.
    const std::string name = "patch-\xC3\x84\xC3\x96\xC3\x9C-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x98\x80.MPQ";
    const std::wstring wideName = L"patch-\u00C4\u00D6\u00DC-\u65E5\u672C-\U0001F600.MPQ";
    std::string dir = joinPath(work, "Data");
    CHECK(brantock::makeDirs(dir));
    CHECK(writeFile(joinPath(dir, name), "mpq"));
    std::vector<std::string> listed;
    std::vector<std::wstring> listedWide;
    for (const auto& entry : fs::directory_iterator(pf::toPath(dir), ec)) {
        listed.push_back(pf::fromPath(entry.path().filename()));
        listedWide.push_back(entry.path().filename().wstring());
    }
    CHECK_MSG(listed.size() == 1 && listed[0] == name, listQuoted(listed));
    CHECK(listedWide.size() == 1 && listedWide[0] == wideName);
    CHECK(brantock::fileExists(joinPath(dir, name)));

    // A register name below "Extensions/" with non-ASCII folders lands under its own name.
    const std::string ext = "Extensions/\xC3\x9C"
                            "ber/\xC3\xB1"
                            "ame.dll";
    auto target = brantock::safeJoin(work, ext);
    CHECK(target.has_value());
    if (target) {
        CHECK(brantock::makeDirs(brantock::parentPath(*target)));
        CHECK(writeFile(*target, "dll"));
        CHECK(fs::exists(pf::toPath(work) / L"Extensions" / L"\u00DCber" / L"\u00F1ame.dll", ec));
        CHECK_MSG(target->find('/') == std::string::npos, *target);
    }
}

void checkProcessList(const std::string& exe) {
    std::string error;
    auto names = pf::processNames(&error);
    CHECK_MSG(names.has_value(), error);
    bool found = false;
    for (const auto& n : names.value_or(std::vector<std::string>{}))
        found = found || n == baseName(exe);
    CHECK_MSG(found, listQuoted(names.value_or(std::vector<std::string>{})));
}

void checkStartProcess(const std::string& exe, const std::string& work) {
    // Each of these must arrive exactly as sent: no shell, no lost quotes or backslashes.
    const std::vector<std::string> tricky = {
        "plain",
        "two words",
        "",
        " ",
        "quote\"inside",
        "\"",
        "\"\"",
        "\"quoted\"",
        "trailing\\",
        "trailing two\\\\",
        "blank trailing\\",
        "\\\\server\\share\\",
        "back\\\\\"slash",
        "a\\b\\\\c",
        "tab\there",
        "new\nline",
        "%PATH% & ^ | < > !",
        "-flag=\"x y\"",
        "\xC3\xBCn\xC3\xAF"
        "c\xC3\xB6"
        "d\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
        "emoji \xF0\x9F\x98\x80",
    };
    std::string workDir = joinPath(work, "W\xC3\xB6rk d\xC3\xADr \xC3\xB1");
    CHECK(brantock::makeDirs(workDir));
    std::string out = joinPath(work, "echo.out");
    std::vector<std::string> args = {"echo", "42", out};
    args.insert(args.end(), tricky.begin(), tricky.end());

    std::string error;
    auto child = pf::startProcess(exe, args, workDir, &error);
    CHECK_MSG(child.has_value(), error);
    if (!child)
        return;
    CHECK(child->wait() == 42);
    CHECK(child->wait() == -1);

    auto got = splitNul(readFile(out));
    CHECK_MSG(got.size() == tricky.size() + 1, listQuoted(got));
    if (got.empty())
        return;
    std::error_code ec;
    CHECK_MSG(fs::equivalent(pf::toPath(got[0]), pf::toPath(workDir), ec), got[0]);
    CHECK_MSG(baseName(got[0]) == baseName(workDir), got[0]);
    for (size_t i = 0; i < tricky.size() && i + 1 < got.size(); ++i)
        CHECK_MSG(got[i + 1] == tricky[i], "sent " + angle(tricky[i]) + ", received " + angle(got[i + 1]));

    // The exit status is the child's own, not a constant.
    auto seven = pf::startProcess(exe, {"echo", "7", out}, "", &error);
    CHECK_MSG(seven && seven->wait() == 7, error);

    // Ending at once: status kept, destructors skipped.
    std::string marker = joinPath(work, "exitnow.marker");
    auto quick = pf::startProcess(exe, {"exitnow", "5", marker}, work, &error);
    CHECK_MSG(quick && quick->wait() == 5, error);
    CHECK(!exists(marker));

    std::string missing = joinPath(work, "no such program.exe");
    error.clear();
    CHECK(!pf::startProcess(missing, {}, work, &error));
    CHECK_MSG(error.rfind("start ", 0) == 0 && error.size() > missing.size() + 8, error);
}

void checkReplaceFile(const std::string& work) {
    std::string dir = joinPath(work, "replace");
    CHECK(brantock::makeDirs(dir));
    std::string from = joinPath(dir, "new \xC3\xA4.tmp"), to = joinPath(dir, "client_versions \xC3\xA4.json");
    CHECK(writeFile(to, "old"));
    CHECK(writeFile(from, "new"));
    std::string error;
    CHECK_MSG(pf::replaceFile(from, to, &error), error);
    CHECK(readFile(to) == "new");
    CHECK(!exists(from));

    // A failed replace leaves both sides as they were.
    error.clear();
    CHECK(!pf::replaceFile(joinPath(dir, "missing"), to, &error));
    CHECK(!error.empty());
    CHECK(readFile(to) == "new");

    std::string folder = joinPath(dir, "a folder");
    CHECK(brantock::makeDirs(folder));
    CHECK(writeFile(from, "newer"));
    CHECK(!pf::replaceFile(from, folder, &error));
    CHECK(readFile(from) == "newer");
    std::error_code ec;
    CHECK(fs::is_directory(pf::toPath(folder), ec));

    // A file that is open through File can be renamed away (Windows, unlike POSIX,
    // refuses to replace a target that is open, so only the source side is shared).
    auto reader = pf::File::open(to, pf::File::Mode::Read);
    CHECK(reader.has_value());
    std::string moved = joinPath(dir, "moved \xC3\xA4.json");
    CHECK_MSG(pf::replaceFile(to, moved, &error), error);
    char buf[8] = {};
    CHECK(reader && reader->read(buf, sizeof buf).value_or(0) == 3 && std::string(buf, 3) == "new");
    reader.reset();
    CHECK(readFile(moved) == "new");
    CHECK(!exists(to));
}

void checkRenameRunning(const std::string& exe, const std::string& work) {
    std::string copy = joinPath(work, "Launcher \xC3\xA4.exe");
    std::error_code ec;
    fs::copy_file(pf::toPath(exe), pf::toPath(copy), fs::copy_options::overwrite_existing, ec);
    CHECK_MSG(!ec, ec.message());
    std::string out = joinPath(work, "swap.out");
    std::string error;
    auto swapper = pf::startProcess(copy, {"swap", out}, work, &error);
    CHECK_MSG(swapper.has_value(), error);
    if (!swapper)
        return;
    int status = swapper->wait();
    CHECK_MSG(status == 9, strf("swap ended with %d", status));
    auto got = splitNul(readFile(out));
    CHECK_MSG(got.size() == 2 && got[1] == "swapped", listQuoted(got));
    CHECK(exists(copy));
    CHECK(!exists(copy + ".old"));
    CHECK(!exists(copy + ".new"));
}

void checkFile(const std::string& work) {
    std::string path = joinPath(work, "file \xC3\xA9.bin");
    std::string error;
    for (const char* part : {"abc", "def", "ghij"}) {
        auto f = pf::File::open(path, pf::File::Mode::Append, 0644, &error);
        CHECK_MSG(f.has_value(), error);
        CHECK(f && f->writeAll(part, std::char_traits<char>::length(part)));
        CHECK(f && f->sync(&error));
    }
    CHECK(readFile(path) == "abcdefghij");

    // The log stays open for appending while others read the file.
    auto log = pf::File::open(path, pf::File::Mode::Append);
    auto f = pf::File::open(path, pf::File::Mode::Read, 0, &error);
    CHECK_MSG(f.has_value(), error);
    CHECK(log && log->writeAll("K", 1));
    if (f) {
        char buf[16] = {};
        CHECK(f->readAt(2, buf, 3) == size_t{3} && std::string(buf, 3) == "cde");
        CHECK(f->readAt(8, buf, 10) == size_t{3} && std::string(buf, 3) == "ijK");
        CHECK(f->readAt(100, buf, 4) == size_t{0});
        std::string all;
        f = pf::File::open(path, pf::File::Mode::Read);
        for (;;) {
            auto n = f->read(buf, 4);
            CHECK(n.has_value());
            if (!n || *n == 0)
                break;
            all.append(buf, *n);
        }
        CHECK_MSG(all == "abcdefghijK", all);
    }
    CHECK(log && log->close());

    auto rw = pf::File::open(path, pf::File::Mode::ReadWriteTruncate, 0755, &error);
    CHECK_MSG(rw.has_value(), error);
    CHECK(rw && rw->writeAll("xyz", 3));
    char back[4] = {};
    CHECK(rw && rw->readAt(0, back, 3) == size_t{3} && std::string(back, 3) == "xyz");
    rw.reset();
    CHECK(readFile(path) == "xyz");
    auto trunc = pf::File::open(path, pf::File::Mode::Truncate);
    CHECK(trunc && trunc->close());
    CHECK(readFile(path).empty());

    CHECK(pf::readWholeFile(path, 0) == std::string());
    CHECK(writeFile(path, "0123456789"));
    CHECK(!pf::readWholeFile(path, 9, &error));
    error.clear();
    CHECK(!pf::File::open(joinPath(work, "missing.bin"), pf::File::Mode::Read, 0, &error));
    CHECK_MSG(error.rfind("open ", 0) == 0 && error.size() > 20, error);

    ::SetLastError(ERROR_FILE_NOT_FOUND);
    std::string text = pf::lastErrorText();
    CHECK_MSG(!text.empty() && text.back() != '\n' && text.back() != '\r' && text.back() != ' ', angle(text));
}

// A mapping written through reaches the file; a reading one sees it while the file is
// open elsewhere, and the pages handed back read the same afterwards.
void checkMappedFile(const std::string& work) {
    std::string path = joinPath(work, "mapped.bin");
    std::string error;
    constexpr uint64_t size = 3 * 65536 + 5;
    {
        auto out = pf::File::open(path, pf::File::Mode::ReadWriteTruncate, 0666, &error);
        CHECK_MSG(out && out->reserve(size, &error), error);
        auto map = out ? pf::MappedFile::map(*out, &error) : std::nullopt;
        CHECK_MSG(map && map->size() == size && map->writableData(), error);
        if (map && map->writableData()) {
            for (uint64_t i = 0; i < size; ++i)
                map->writableData()[i] = static_cast<unsigned char>(i * 7);
            map->release(0, size);
            CHECK(map->data()[size - 1] == static_cast<unsigned char>((size - 1) * 7));
            CHECK_MSG(map->flush(&error), error);
        }
        CHECK(out && out->sync(&error));
    }
    auto game = pf::File::open(path, pf::File::Mode::Read); // as the running game holds an archive
    auto in = pf::File::open(path, pf::File::Mode::Read, 0, &error);
    auto map = in ? pf::MappedFile::map(*in, &error) : std::nullopt;
    CHECK_MSG(map && map->size() == size && !map->writableData(), error);
    bool same = map.has_value();
    for (uint64_t i = 0; map && i < size; ++i)
        same = same && map->data()[i] == static_cast<unsigned char>(i * 7);
    CHECK(same);
    auto empty = pf::File::open(joinPath(work, "empty.bin"), pf::File::Mode::ReadWriteTruncate);
    auto none = empty ? pf::MappedFile::map(*empty) : std::nullopt;
    CHECK(none && none->size() == 0);
}

void checkCrashGuard(const std::string& exe, const std::string& work) {
    const struct {
        const char* mode;
        int status;
        const char* headline;
    } cases[] = {
        {"access", static_cast<int>(0xC0000005), "FATAL PANIC: exception 0xC0000005\n"},
        {"abort-in-thread", 3, "FATAL PANIC: signal SIGABRT\n"},
    };
    for (const auto& c : cases) {
        std::string app = joinPath(work, std::string("crash-") + c.mode);
        CHECK(brantock::makeDirs(app));
        CHECK(writeFile(joinPath(app, "crash.log"), std::string(5000, 'x') + " older report\n"));
        std::string error;
        auto child = pf::startProcess(exe, {"crash", app, c.mode}, work, &error);
        CHECK_MSG(child.has_value(), error);
        if (!child)
            continue;
        int status = child->wait();
        CHECK_MSG(status == c.status, strf("%s: status %d", c.mode, status));
        std::string report = readFile(joinPath(app, "crash.log"));
        CHECK_MSG(report.rfind(c.headline, 0) == 0, report);
        // The stack follows, one frame a line, and reaches into this program.
        CHECK_MSG(report.find("platform_wine_test.exe+0x") != std::string::npos, report);
        CHECK_MSG(std::count(report.begin(), report.end(), '\n') >= 4, report);
        CHECK_MSG(report.find("older report") == std::string::npos, report);
    }
}

void checkCoreUnits(const std::string& work) {
    // Units with Windows-only code of their own: the log and the version record.
    std::string app = joinPath(work, "app");
    CHECK(brantock::makeDirs(app));
    brantock::initLogger(app);
    brantock::logInfo("wine check \xC3\xBC");
    std::string log = readFile(joinPath(app, "debug.log"));
    CHECK_MSG(log.find(" - INFO - wine check \xC3\xBC\n") == 8, log);

    const brantock::GameFolder folder(app);
    auto [data, logs] = folder.makeFolders();
    const std::string name = "patch-\xC3\x9C.MPQ";
    {
        brantock::VersionManager vm(folder);
        vm.setVersion(name, "12");
        vm.setVersion(name, "13");
    }
    brantock::VersionManager again(folder);
    CHECK(again.version(name) == "13");
    CHECK(exists(joinPath(data, "client_versions.json")));
    CHECK(!exists(joinPath(data, "client_versions.json.tmp")));

    std::string trace = pf::stackTrace();
    CHECK_MSG(trace.find("platform_wine_test.exe+0x") != std::string::npos, trace);
}

// The name rule and the placement on Windows itself: the same verdicts as on Linux,
// and the names it treats as one do reach one file here.
void checkWindowsNames(const std::string& work) {
    const struct {
        const char* name;
        const char* meaning;
        bool safe;
    } rule[] = {
        {"WOW.EXE", "wow.exe", true},
        {"Extensions\\KZR-UI\\ui.LUA", "extensions/kzr-ui/ui.lua", true},
        {"Wow.exe.", "wow.exe", false},
        {"Wow.exe ", "wow.exe", false},
        {"BRANTO~1.EXE", "branto~1.exe", false},
        {"Wow.exe::$DATA", "wow.exe::$data", false},
        {"nul .mpq", "nul .mpq", false},
        {"patch-\xC3\x89.MPQ", "patch-\xC3\xA9.mpq", true},
        {"\xD0\x9F\xD0\x90\xD0\x9A.mpq", "\xD0\xBF\xD0\xB0\xD0\xBA.mpq", true},
    };
    for (const auto& r : rule) {
        CHECK_MSG(brantock::windowsMeaning(r.name) == r.meaning, r.name);
        CHECK_MSG(brantock::isSafeName(r.name) == r.safe, r.name);
    }

    std::string app = joinPath(work, "names");
    CHECK(brantock::makeDirs(app));
    std::error_code ec;

    // Two texts of one meaning: placed alike, and one file once written.
    const struct {
        const char* written;
        const char* other;
        const char* place; // relative to the game folder, as Windows spells the written name
    } pairs[] = {
        {"Wow.exe", "WOW.EXE", "Wow.exe"},
        {"KazruneHost.exe", "kazrunehost.EXE", "Utils\\KazruneHost.exe"},
        {"Extensions/kzr-ui/ui.lua", "extensions\\KZR-UI\\UI.LUA", "Extensions\\kzr-ui\\ui.lua"},
        {"patch-\xC3\x89.MPQ", "PATCH-\xC3\xA9.mpq", "Data\\patch-\xC3\x89.MPQ"},
    };
    for (const auto& p : pairs) {
        CHECK_MSG(brantock::sameWindowsFile(p.written, p.other), p.other);
        auto first = brantock::installedPath(p.written, app);
        auto second = brantock::installedPath(p.other, app);
        CHECK_MSG(first && second, p.written);
        if (!first || !second)
            continue;
        CHECK_MSG(*first == joinPath(app, p.place), *first);
        CHECK(brantock::makeDirs(brantock::parentPath(*first)));
        CHECK(writeFile(*first, p.written));
        CHECK_MSG(readFile(*second) == p.written, *second);
        CHECK_MSG(fs::equivalent(pf::toPath(*first), pf::toPath(*second), ec), *second);
        CHECK_MSG(brantock::isStagedKind(p.written) == brantock::isStagedKind(p.other), p.other);
        CHECK_MSG(brantock::appBinarySubdir(p.written) == brantock::appBinarySubdir(p.other), p.other);
    }
    CHECK(brantock::isGameExecutableName("WOW.EXE") && brantock::isGameExecutableName("wow.exe"));

    // Why a dot or a blank at the end is refused: Windows opens the name without it.
    for (const char* alias : {"Wow.exe.", "Wow.exe ", "Wow.exe. ."}) {
        std::string path = app + "\\" + alias;
        CHECK(writeFile(joinPath(app, "Wow.exe"), "Wow.exe"));
        CHECK_MSG(readFile(path) == "Wow.exe", alias);
        CHECK_MSG(writeFile(path, alias) && readFile(joinPath(app, "Wow.exe")) == alias, alias);
        CHECK_MSG(!brantock::safeJoin(app, alias), alias);
    }
    std::vector<std::string> games;
    for (const auto& entry : fs::directory_iterator(pf::toPath(app), ec))
        if (brantock::isGameExecutableName(pf::fromPath(entry.path().filename())))
            games.push_back(pf::fromPath(entry.path().filename()));
    CHECK_MSG(games == std::vector<std::string>{"Wow.exe"}, listQuoted(games));

    // A folder keeps the letter case it was made in: a file written for "kzr-ui" lists
    // under "KZR-UI", so staged names are matched to the register by their meaning.
    std::string staged = joinPath(app, "temp_patches\\Extensions\\KZR-UI");
    CHECK(brantock::makeDirs(staged));
    auto lower = brantock::safeJoin(joinPath(app, "temp_patches"), "Extensions/kzr-ui/b.lua");
    CHECK(lower && writeFile(*lower, "lua"));
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(pf::toPath(joinPath(app, "temp_patches\\Extensions")), ec))
        listed.push_back(pf::fromPath(entry.path().filename()));
    CHECK_MSG(listed == std::vector<std::string>{"KZR-UI"}, listQuoted(listed));
    CHECK(readFile(joinPath(staged, "b.lua")) == "lua");

    // The launcher's own files by any text Windows opens them for, with Win32 paths.
    std::string error;
    auto exe = pf::executablePath(&error);
    CHECK_MSG(exe.has_value(), error);
    brantock::LauncherOwnFiles own(brantock::GameFolder::ofExecutable().path());
    std::string self = exe ? baseName(*exe) : "";
    std::string upper = self;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& name :
         {self, upper, self + ".OLD", std::string("DEBUG.LOG"), std::string("data\\Client_Versions.JSON")})
        CHECK_MSG(own.covers(name), name);
    CHECK(!own.covers("Wow.exe"));
}

// Milliseconds `f` took.
template <class F> long long timed(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A raw client of a folder's pipe that sent `bytes`; what it hears until the listener
// hangs up.
HANDLE rawClient(const std::string& endpoint, const std::string& bytes) {
    const std::wstring name = pf::toPath(endpoint).native();
    HANDLE h = INVALID_HANDLE_VALUE;
    // The pipe's one instance is busy for a moment after each knocker.
    for (int tries = 0; tries < 10 && h == INVALID_HANDLE_VALUE; ++tries) {
        h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_PIPE_BUSY)
            ::WaitNamedPipeW(name.c_str(), 1000);
        else if (h == INVALID_HANDLE_VALUE)
            break;
    }
    DWORD n = 0;
    if (h != INVALID_HANDLE_VALUE && !bytes.empty())
        ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    return h;
}

std::string rawReply(const std::string& endpoint, const std::string& bytes) {
    HANDLE h = rawClient(endpoint, bytes);
    if (h == INVALID_HANDLE_VALUE)
        return "<no connection>";
    std::string got;
    char buf[256];
    DWORD n = 0;
    // The listener hangs up on what is no knock within its patience (half a second).
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0)
        got.append(buf, n);
    ::CloseHandle(h);
    return got;
}

// Knocks between launchers of one folder, over the named pipe: answered at once by a
// live listener, failing at once without one, giving up on a server that never answers,
// ignoring what is not the knock, and closing promptly.
void checkKnock(const std::string& work) {
    std::string folder = joinPath(work, "knock");
    std::string other = joinPath(work, "knock-other");
    CHECK(brantock::makeDirs(folder) && brantock::makeDirs(other));
    std::string upperFolder = folder;
    for (char& c : upperFolder)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string endpoint = pf::knockEndpoint(folder).value_or("");
    CHECK_MSG(endpoint.rfind("\\\\.\\pipe\\brantock-launcher-", 0) == 0, endpoint);
    CHECK(pf::knockEndpoint(upperFolder) == endpoint);
    CHECK(pf::knockEndpoint(folder + "\\.") == endpoint);
    CHECK(pf::knockEndpoint(other) != endpoint);

    std::atomic<int> knocks{0};
    std::string error;
    auto listener = pf::KnockListener::listen(
        folder, [&] { ++knocks; }, &error);
    CHECK_MSG(listener.has_value(), error);
    if (!listener)
        return;
    CHECK(!pf::KnockListener::listen(folder, [] {}).has_value()); // the one instance is taken
    for (int i = 1; i <= 3; ++i) {
        bool answered = false;
        long long took = timed([&] { answered = pf::knock(upperFolder, std::chrono::seconds(1)); });
        CHECK_MSG(answered && knocks == i && took < 500, strf("knock %d took %lld ms", i, took));
    }
    const std::string knock(pf::knockMessage);
    for (const std::string& garbage :
         {std::string(), std::string("hello\n"), knock.substr(0, knock.size() - 1), knock + "more"}) {
        CHECK_MSG(rawReply(endpoint, garbage).empty(), garbage);
        CHECK(pf::knock(folder, std::chrono::seconds(1)));
    }
    CHECK(rawReply(endpoint, knock) == pf::knockAnswer);
    int before = knocks;

    // A client in the middle of a knock does not hold up the close.
    HANDLE silent = rawClient(endpoint, knock.substr(0, 4));
    CHECK(silent != INVALID_HANDLE_VALUE);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    long long closing = timed([&] { listener->close(); });
    ::CloseHandle(silent);
    CHECK_MSG(closing < 300, strf("closing took %lld ms", closing));
    CHECK(knocks == before);
    bool answered = true;
    long long took = timed([&] { answered = pf::knock(folder, std::chrono::seconds(1)); });
    CHECK_MSG(!answered && took < 300, strf("a knock without a listener took %lld ms", took));
    auto next = pf::KnockListener::listen(
        folder, [] {}, &error);
    CHECK_MSG(next.has_value(), error); // the name is free again
    next.reset();

    // A pipe of the name that never answers: the knock gives up at its timeout.
    std::string otherEndpoint = pf::knockEndpoint(other).value_or("");
    HANDLE mute = ::CreateNamedPipeW(pf::toPath(otherEndpoint).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 256, 256,
                                     0, nullptr);
    CHECK(mute != INVALID_HANDLE_VALUE);
    took = timed([&] { answered = pf::knock(other, std::chrono::milliseconds(300)); });
    CHECK_MSG(!answered && took >= 250 && took < 800, strf("a knock at a mute pipe took %lld ms", took));
    ::CloseHandle(mute);
}

} // namespace

int main() {
    std::vector<std::string> args = pf::commandLineArguments();
    if (!args.empty()) {
        if (args[0] == "echo" && args.size() >= 3)
            return echoMode(args);
        if (args[0] == "exitnow" && args.size() == 3)
            return exitNowMode(args);
        if (args[0] == "swap" && args.size() == 2)
            return swapMode(args);
        if (args[0] == "crash" && args.size() == 3)
            return crashMode(args);
        std::printf("usage: platform_wine_test.exe (without arguments)\n");
        return 2;
    }

    std::string error;
    auto exe = pf::executablePath(&error);
    if (!exe) {
        std::printf("FAIL: executablePath: %s\n", error.c_str());
        return 1;
    }
    // Beside the program, so that the check script can clear it; a folder of a
    // previous run may hold files that were open when that run ended.
    std::string work = joinPath(brantock::parentPath(*exe), "work");
    std::error_code ec;
    fs::remove_all(pf::toPath(work), ec);
    if (!brantock::makeDirs(work)) {
        std::printf("FAIL: cannot create %s\n", work.c_str());
        return 1;
    }

    checkPaths(*exe, work);
    checkProcessList(*exe);
    checkStartProcess(*exe, work);
    checkReplaceFile(work);
    checkRenameRunning(*exe, work);
    checkFile(work);
    checkMappedFile(work);
    checkCoreUnits(work);
    checkWindowsNames(work);
    checkKnock(work);
    checkCrashGuard(*exe, work);

    std::printf("%d of %d Win32 platform checks failed\n", failures, checks);
    return failures ? 1 : 0;
}
