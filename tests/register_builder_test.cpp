// The operators' register builder: what it writes is what the launcher reads, versions
// follow content, and names the launcher would refuse or fetch elsewhere stop it.

#include "core/support/digest.h"
#include "core/launcher/launcher_engine.h"
#include "core/register/patch_register.h"
#include "core/register/register_trust.h"
#include "platform/platform.h"
#include "minisign_tool.h"
#include "register_builder.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>

using namespace brantock;
using namespace brantock::registerbuilder;
using testsupport::md5Hex;
using testsupport::randomBytes;
using testsupport::TempAppDir;
namespace fs = std::filesystem;

namespace {

// The time given to builds that name none. It is fixed, so tests can compare lastUpdated and
// lastModified with it exactly.
const std::string firstRun = "2024-05-01T12:00:00Z";

// A small patch server's folder and the operator's input file beside it.
struct ServerFolder {
    // Declared first, so the folder exists before the constructor body writes into it and goes
    // last when the fixture is destroyed.
    TempAppDir dir;
    // The contents stay here as members so that tests can work out checksums from the same bytes
    // the builder reads. The sizes count too: 300000, 40000 and 30000 come back in the sizeMB
    // checks.
    std::string mpq = randomBytes(300000, 1);
    std::string wow = "#!/bin/sh\nsleep 60\n";
    std::string dll = randomBytes(40000, 2);
    std::string host = randomBytes(30000, 3);
    std::string lua = "-- kzr ui\n";
    std::string build = randomBytes(5000, 4);
    // The operator's input, kept as JSON and not as text, so a test can change one field before
    // the next run() writes it out. Wow.exe is left out on purpose of the patches here: it must
    // still get an entry, with its key as the name shown.
    nlohmann::json meta = {{"build_number", 12},
                           {"patches",
                            {{"patch-A.MPQ", {{"name", "Core data"}, {"description", "Maps and models"}}},
                             {"Kazrune",
                              {{"name", "Kazrune extension"},
                               {"description", "The interface extension"},
                               {"files", {"Kazrune.dll", "KazruneHost.exe"}}}},
                             {"Extensions/kzr-ui/ui.lua", {{"name", "Kazrune UI"}}}}},
                           {"launcher", {{"version", "3.3.0"}, {"linux", "brantock-launcher-3.3.0"}}}};

    // The top folder sorts files by kind and is no part of a register key:
    // srv/KZR/Extensions/kzr-ui/ui.lua is listed as Extensions/kzr-ui/ui.lua. Files under
    // LAUNCHER/ are named in the launcher section and get no entry among the patches.
    ServerFolder() {
        dir.write("srv/MPQ/patch-A.MPQ", mpq);
        dir.write("srv/EXE/Wow.exe", wow);
        dir.write("srv/KZR/Kazrune.dll", dll);
        dir.write("srv/KZR/KazruneHost.exe", host);
        dir.write("srv/KZR/Extensions/kzr-ui/ui.lua", lua);
        dir.write("srv/LAUNCHER/brantock-launcher-3.3.0", build);
    }
    std::string server() const { return dir.join("srv"); }
    std::string registerText() const { return dir.read("srv/patch_register.json"); }

    // Calls the builder in this process. The input is written anew each time, so changes to meta
    // take effect. No output path is set, so the register lands in the server folder, where
    // registerText() looks and where the next run finds it as the earlier register. Successive
    // calls therefore build on each other: serial and versions carry on.
    Outcome run(const std::string& now = firstRun) const {
        dir.write("meta.json", meta.dump());
        Options options;
        options.serverDir = server();
        options.metaPath = dir.join("meta.json");
        options.now = now;
        return buildRegister(options);
    }

    // Reads the register with the launcher's own parser and also demands that it raised no warning
    // about unsafe names. ASSERT macros need a void function, so a failed parse is reported with
    // EXPECT and an empty register is returned. Callers then fail on their own comparisons.
    PatchRegister readBack() const {
        auto parsed = parseRegister(registerText());
        EXPECT_TRUE(parsed) << parsed.error();
        EXPECT_TRUE(!parsed || parsed->unsafeWarnings.empty());
        return parsed ? parsed->document : PatchRegister{};
    }

    // Comparing the whole map with an expected one also catches entries that are missing or too
    // many, not just wrong numbers.
    std::map<std::string, int64_t> versions() const {
        std::map<std::string, int64_t> out;
        for (const auto& [key, entry] : readBack().patches)
            out[key] = entry.version;
        return out;
    }
};

// Puts messages into one text, both for failure output and so that a test can search all of them
// with a single find().
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

} // namespace

// Checks one build twice: first through the parser alone, then through a LauncherEngine that
// fetches the same text over the test server.
TEST(RegisterBuilder, TheLauncherReadsWhatItWrites) {
    ServerFolder srv;
    Outcome out = srv.run();
    ASSERT_TRUE(out.written) << joined(out.problems);
    EXPECT_TRUE(out.notes.empty()) << joined(out.notes);

    PatchRegister reg = srv.readBack();
    EXPECT_EQ(reg.lastUpdated, firstRun);
    EXPECT_EQ(reg.serverMetadata.buildNumber, 12);
    // Bundle members are listed inside their bundle only.
    std::vector<std::string> keys;
    for (const auto& [key, entry] : reg.patches)
        keys.push_back(key);
    // The comparison includes the order, which is by byte value: capitals come before small
    // letters, so patch-A.MPQ is last. Kazrune.dll and KazruneHost.exe must not show up here.
    EXPECT_EQ(keys, (std::vector<std::string>{"Extensions/kzr-ui/ui.lua", "Kazrune", "Wow.exe", "patch-A.MPQ"}));

    const PatchEntry& a = reg.patches.at("patch-A.MPQ");
    // With no earlier register to go by, an entry starts at version 1.
    EXPECT_EQ(a.version, 1);
    // One MB is 1024 * 1024 bytes here, so 300000 bytes are about 0.286. The size must survive
    // being written as JSON and read again without rounding to a few digits.
    EXPECT_DOUBLE_EQ(a.sizeMB, 300000 / 1048576.0);
    EXPECT_EQ(a.checksum, md5Hex(srv.mpq));
    EXPECT_EQ(a.sha256, sha256Hex(srv.mpq));
    EXPECT_EQ(reg.serial, 1);
    // No expiry was asked for, which reads back as an empty string.
    EXPECT_EQ(reg.expires, "");
    EXPECT_EQ(a.description, "Maps and models");
    EXPECT_EQ(a.lastModified, firstRun);
    const PatchEntry& k = reg.patches.at("Kazrune");
    // Fatal, because the lines below index the members. They keep the order of the "files" list in
    // the input.
    ASSERT_EQ(k.files.size(), 2u);
    EXPECT_EQ(k.files[0].name, "Kazrune.dll");
    EXPECT_EQ(k.files[0].checksum, md5Hex(srv.dll));
    EXPECT_EQ(k.files[0].sha256, sha256Hex(srv.dll));
    EXPECT_DOUBLE_EQ(k.files[0].sizeMB, 40000 / 1048576.0);
    EXPECT_EQ(k.files[1].name, "KazruneHost.exe");
    // A bundle's size is the sum of its members: 40000 + 30000 = 70000 bytes.
    EXPECT_DOUBLE_EQ(k.sizeMB, 70000 / 1048576.0);
    // Both levels are optional and must be present before the lines below dereference them. The
    // input names a Linux build only, so the Windows asset has to stay unset.
    ASSERT_TRUE(reg.launcher && reg.launcher->linuxAsset);
    EXPECT_EQ(reg.launcher->version, "3.3.0");
    EXPECT_EQ(reg.launcher->linuxAsset->file, "brantock-launcher-3.3.0");
    EXPECT_EQ(reg.launcher->linuxAsset->checksum, md5Hex(srv.build));
    EXPECT_EQ(reg.launcher->linuxAsset->sha256, sha256Hex(srv.build));
    EXPECT_FALSE(reg.launcher->windowsAsset);

    // The launcher itself, fetching it from the server.
    TempAppDir game;
    testsupport::server().file("/patch_register.json", srv.registerText());
    auto engine = std::make_unique<LauncherEngine>(game.folder());
    ASSERT_TRUE(engine->fetchRegister());
    const auto& pr = engine->patchRegister();
    // The engine hands out versions as strings, and a bundle counts as one file under its own key.
    EXPECT_EQ(pr.allFiles(),
              (std::map<std::string, std::string>{
                  {"Extensions/kzr-ui/ui.lua", "1"}, {"Kazrune", "1"}, {"Wow.exe", "1"}, {"patch-A.MPQ", "1"}}));
    auto members = pr.bundleFiles("Kazrune");
    ASSERT_TRUE(members);
    EXPECT_EQ(members->size(), 2u);
    // An entry that is no bundle gives no value at all, which differs from a bundle with an empty
    // list.
    EXPECT_FALSE(pr.bundleFiles("patch-A.MPQ").has_value());
    EXPECT_EQ(pr.memberChecksum("Kazrune.dll"), md5Hex(srv.dll));
    EXPECT_EQ(pr.memberChecksum("KazruneHost.exe"), md5Hex(srv.host));
    // The lookup covers bundle members only. A file with an entry of its own gives an empty
    // string, though the register does hold a checksum for it.
    EXPECT_EQ(pr.memberChecksum("Extensions/kzr-ui/ui.lua"), "");
    EXPECT_EQ(pr.displayName("patch-A.MPQ"), "Core data");
    EXPECT_EQ(pr.displayName("Kazrune"), "Kazrune extension");
    // The input has no name for this file, so the key itself is shown.
    EXPECT_EQ(pr.displayName("Wow.exe"), "Wow.exe");
    EXPECT_EQ(pr.buildNumber(), 12);
    EXPECT_EQ(pr.expectedSha256("patch-A.MPQ"), sha256Hex(srv.mpq));
    // Unlike memberChecksum(), this lookup finds both kinds: an entry of its own, as above, and a
    // member inside a bundle.
    EXPECT_EQ(pr.expectedSha256("KazruneHost.exe"), sha256Hex(srv.host));
}

// The steps depend on each other: every run takes the register left by the one before as its
// history, so moving a step changes the versions expected later.
TEST(RegisterBuilder, VersionsFollowTheContent) {
    ServerFolder srv;
    ASSERT_TRUE(srv.run().written);
    // A history of earlier releases.
    auto doc = nlohmann::json::parse(srv.registerText());
    // Only the version numbers are edited. The checksums still match the files, so the next run
    // must see the content as unchanged and keep 7, 4 and 5.
    doc["patches"]["patch-A.MPQ"]["version"] = 7;
    doc["patches"]["Wow.exe"]["version"] = 4;
    doc["patches"]["Kazrune"]["version"] = 5;
    srv.dir.write("srv/patch_register.json", doc.dump(2));

    Outcome same = srv.run("2024-05-02T08:00:00Z");
    ASSERT_TRUE(same.written) << joined(same.problems);
    EXPECT_EQ(srv.readBack().serial, 2) << "every build raises the serial, changed or not";
    EXPECT_EQ(srv.versions(),
              (std::map<std::string, int64_t>{
                  {"Extensions/kzr-ui/ui.lua", 1}, {"Kazrune", 5}, {"Wow.exe", 4}, {"patch-A.MPQ", 7}}));
    // The register was built a day later, but an unchanged entry keeps the time of its last real
    // change.
    EXPECT_EQ(srv.readBack().patches.at("patch-A.MPQ").lastModified, firstRun);
    // The blanks that line up the report are part of the text searched for, so a change of column
    // width fails here.
    EXPECT_NE(joined(same.entries).find("kept     Kazrune (version 5)"), std::string::npos) << joined(same.entries);

    // New client, new member build, one extension file gone, one archive added.
    srv.dir.write("srv/EXE/Wow.exe", "#!/bin/sh\nsleep 61\n");
    // The new contents of Wow.exe and Kazrune.dll are as long as the old ones, so size alone
    // cannot reveal the change; it takes the checksums.
    srv.dir.write("srv/KZR/Kazrune.dll", randomBytes(40000, 9));
    // The input still describes this file. That leftover description must not stop the build; the
    // entry is simply dropped.
    fs::remove(srv.dir.join("srv/KZR/Extensions/kzr-ui/ui.lua"));
    srv.dir.write("srv/MPQ/patch-B.MPQ", randomBytes(1000, 5));
    Outcome changed = srv.run("2024-05-03T08:00:00Z");
    ASSERT_TRUE(changed.written) << joined(changed.problems);
    EXPECT_EQ(srv.readBack().serial, 3);
    // One changed member lifts the whole bundle from 5 to 6. Wow.exe goes from 4 to 5, the
    // untouched archive stays at 7 and the new one starts at 1.
    EXPECT_EQ(srv.versions(),
              (std::map<std::string, int64_t>{{"Kazrune", 6}, {"Wow.exe", 5}, {"patch-A.MPQ", 7}, {"patch-B.MPQ", 1}}));
    EXPECT_EQ(srv.readBack().patches.at("Wow.exe").lastModified, "2024-05-03T08:00:00Z");
    EXPECT_NE(joined(changed.entries).find("dropped  Extensions/kzr-ui/ui.lua (was version 1)"), std::string::npos);
    EXPECT_NE(joined(changed.entries).find("changed  Kazrune (version 5 -> 6)"), std::string::npos);

    // A member leaves the bundle: the bundle changes and the file becomes an entry of its own.
    srv.meta["patches"]["Kazrune"]["files"] = {"Kazrune.dll"};
    // This run uses the default time, which is earlier than that of the run before. Versions still
    // rise, because they follow content and not the clock.
    ASSERT_TRUE(srv.run().written);
    EXPECT_EQ(srv.versions(),
              (std::map<std::string, int64_t>{
                  {"Kazrune", 7}, {"KazruneHost.exe", 1}, {"Wow.exe", 5}, {"patch-A.MPQ", 7}, {"patch-B.MPQ", 1}}));
}

TEST(RegisterBuilder, RefusesWhatTheLauncherWouldRefuseOrFetchElsewhere) {
    struct Case {
        const char* what;
        // Turns a healthy folder into a bad one, either by adding a file on the server or by
        // changing the operator's input.
        std::function<void(ServerFolder&)> spoil;
        // Each text must occur somewhere in the joined problems. Their order and the line they
        // stand on are not checked.
        std::vector<std::string> says;
    } cases[] = {
        {"a name with a colon",
         [](ServerFolder& s) { s.dir.write("srv/MPQ/bad:name.MPQ", "x"); },
         {"MPQ/bad:name.MPQ", "refuses"}},
        {"a control character",
         [](ServerFolder& s) { s.dir.write("srv/MPQ/tab\tname.MPQ", "x"); },
         {"MPQ/tab\tname.MPQ", "control character"}},
        {"a program among the archives",
         [](ServerFolder& s) { s.dir.write("srv/MPQ/Foo.exe", "x"); },
         {"MPQ/Foo.exe", "from EXE/", "move the file to EXE/Foo.exe"}},
        {"a Kazrune file among the archives",
         [](ServerFolder& s) { s.dir.write("srv/MPQ/d3d9.dll", "x"); },
         {"MPQ/d3d9.dll", "from KZR/"}},
        {"a plain file in KZR/",
         [](ServerFolder& s) { s.dir.write("srv/KZR/readme.txt", "x"); },
         {"KZR/readme.txt", "from MPQ/"}},
        {"an extension among the archives",
         [](ServerFolder& s) { s.dir.write("srv/MPQ/extensions/x.lua", "x"); },
         {"MPQ/extensions/x.lua", "from KZR/"}},
        {"the 64-bit client in EXE/",
         [](ServerFolder& s) { s.dir.write("srv/EXE/WowClient64.exe", "x"); },
         {"EXE/WowClient64.exe", "from EXE64/"}},
        {"the 64-bit client in EXE/, in other letter case",
         [](ServerFolder& s) { s.dir.write("srv/EXE/WOWCLIENT64.EXE", "x"); },
         {"EXE/WOWCLIENT64.EXE", "from EXE64/"}},
        {"a name that ends in a dot",
         [](ServerFolder& s) { s.dir.write("srv/MPQ/patch-B.MPQ.", "x"); },
         {"MPQ/patch-B.MPQ.", "ends in a dot or a blank"}},
        {"a folder that ends in a blank",
         [](ServerFolder& s) { s.dir.write("srv/KZR/Extensions/kzr-ui /a.lua", "x"); },
         {"KZR/Extensions/kzr-ui /a.lua", "refuses"}},
        {"a short name",
         [](ServerFolder& s) { s.dir.write("srv/EXE/BRANTO~1.EXE", "x"); },
         {"EXE/BRANTO~1.EXE", "short 8.3 name"}},
        {"two archives that are one file on Windows",
         [](ServerFolder& s) { s.dir.write("srv/MPQ/patch-a.mpq", "x"); },
         {"MPQ/patch-a.mpq: names the same file on Windows as MPQ/patch-A.MPQ"}},
        {"a program beside its upper-case twin",
         [](ServerFolder& s) { s.dir.write("srv/EXE/WOW.EXE", "x"); },
         {"EXE/Wow.exe: names the same file on Windows as EXE/WOW.EXE"}},
        {"a bundle named like a file in other letter case",
         [](ServerFolder& s) {
             // The key differs from Kazrune.dll in letter case only. A bundle key is no file on
             // disk, yet it shares the register's names with real files, so it is held to the same
             // comparison.
             s.meta["patches"]["kazrune.DLL"] = {{"files", {"KazruneHost.exe"}}};
         },
         {"input: bundle \"kazrune.DLL\": names the same file on Windows as KZR/Kazrune.dll"}},
        {"a member that leaves the game folder",
         [](ServerFolder& s) { s.meta["patches"]["Kazrune"]["files"].push_back("../evil.dll"); },
         {"\"Kazrune\"", "\"../evil.dll\"", "refuses"}},
        {"a bundle key with a drive letter",
         [](ServerFolder& s) {
             // The member named here does exist in KZR/, so the problem looked for concerns the
             // key and not a missing file.
             s.meta["patches"]["C:Bundle"] = {{"files", {"Kazrune.dll"}}};
         },
         {"\"C:Bundle\"", "refuses"}},
        {"a member that is not on the server",
         [](ServerFolder& s) { s.meta["patches"]["Kazrune"]["files"].push_back("d3d9.dll"); },
         {"\"d3d9.dll\"", "not in KZR/", "KZR/d3d9.dll"}},
        {"a bundle without members",
         [](ServerFolder& s) { s.meta["patches"]["Kazrune"]["files"] = nlohmann::json::array(); },
         {"\"Kazrune\" lists no files"}},
        {"a launcher build name the launcher cannot put in a URL",
         [](ServerFolder& s) { s.meta["launcher"]["linux"] = "brantock launcher"; },
         {"\"brantock launcher\""}},
        {"a launcher build that is not there",
         [](ServerFolder& s) { s.meta["launcher"]["windows"] = "Brantock.exe"; },
         {"LAUNCHER/Brantock.exe"}},
        {"an input file of the wrong shape",
         [](ServerFolder& s) { s.meta["build_number"] = "12"; },
         {"meta.json", "build_number"}},
        {"an unreadable earlier register",
         [](ServerFolder& s) { s.dir.write("srv/patch_register.json", "{oops"); },
         {"patch_register.json", "earlier register cannot be read"}},
    };
    for (const auto& c : cases) {
        // Every case gets a folder of its own, so nothing spoiled in one case can cause the
        // refusal in the next.
        ServerFolder srv;
        // The untouched folder must build first. That shows the later refusal comes from spoil()
        // and gives the second run an earlier register it could damage.
        ASSERT_TRUE(srv.run().written) << c.what;
        c.spoil(srv);
        // Taken after spoil() and not before, because the last case replaces the register itself
        // with broken text. That text, too, must be left as it was found.
        const std::string before = srv.registerText();
        Outcome out = srv.run("2024-06-01T00:00:00Z");
        EXPECT_FALSE(out.written) << c.what;
        std::string problems = joined(out.problems);
        for (const auto& s : c.says)
            EXPECT_NE(problems.find(s), std::string::npos) << c.what << ": " << problems;
        // A refused run must leave the register byte for byte as it was, and no temporary file
        // beside it.
        EXPECT_EQ(srv.registerText(), before) << c.what;
        EXPECT_FALSE(srv.dir.exists("srv/patch_register.json.tmp")) << c.what;
    }
}

// Runs the real program and checks its exit codes: 0 when the register is written, 1 when the
// server's files are refused, 2 when the command line is wrong.
TEST(RegisterBuilder, TheProgramExitsWithItsVerdict) {
    ServerFolder srv;
    srv.dir.write("meta.json", srv.meta.dump());
    // Relative arguments such as "srv" and "h" are resolved in the test's own folder. A program
    // that cannot be started gives -1, which no check expects, so it cannot pass for a verdict.
    auto run = [&](std::vector<std::string> args) {
        auto p = platform::startProcess(REGISTER_TOOL, args, srv.dir.path());
        return p ? p->wait() : -1;
    };
    // Lies outside srv, so a program that ignored --out and wrote to the default place would be
    // noticed.
    const std::string out = srv.dir.join("out/patch_register.json");
    fs::create_directories(srv.dir.join("out"));
    // The server folder is missing from the arguments.
    EXPECT_EQ(run({"--meta", "meta.json"}), 2);
    // A file in the wrong folder, and names that Windows reads as another file.
    for (const char* bad : {"srv/MPQ/Foo.exe", "srv/EXE/Wow.exe.", "srv/EXE/WOW.EXE", "srv/MPQ/PATCH-~1.MPQ"}) {
        srv.dir.write(bad, "x");
        EXPECT_EQ(run({"srv", "--meta", "meta.json", "--out", out}), 1) << bad;
        EXPECT_FALSE(fs::exists(out)) << bad;
        // Removed again so that each bad file is tried alone and the run after the loop finds a
        // healthy folder.
        fs::remove(srv.dir.join(bad));
    }
    EXPECT_EQ(run({"srv", "--meta", "meta.json", "--out", out}), 0);
    // A name outside Windows' ANSI code page, which only its wide command line holds.
    EXPECT_EQ(run({"srv", "--meta", "meta.json", "--out", srv.dir.join("out/régistre-Ω.json")}), 0);
    // Looks for the file under its exact name; an exit code of 0 alone would not show that the
    // name got through unchanged.
    EXPECT_TRUE(srv.dir.exists("out/régistre-Ω.json"));
    auto parsed = parseRegister(srv.dir.read("out/patch_register.json"));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->document.patches.count("Kazrune"), 1u);
    EXPECT_EQ(parsed->document.expires, "");

    // Zero, negative and overlarge counts are refused, and so is anything but a plain number:
    // "7days" must not be read as 7. All are command line errors, hence 2.
    for (const char* bad : {"0", "x", "-3", "36501", "7days"})
        EXPECT_EQ(run({"srv", "--meta", "meta.json", "--out", out, "--expires-days", bad}), 2) << bad;
    EXPECT_EQ(run({"srv", "--meta", "meta.json", "--out", out, "--expires-days", "30"}), 0);
    parsed = parseRegister(srv.dir.read("out/patch_register.json"));
    ASSERT_TRUE(parsed) << parsed.error();
    // Two builds have been written to this path, so the serial is 2. The refused command lines did
    // not count, and the register with the other name has a serial of its own.
    EXPECT_EQ(parsed->document.serial, 2);
    auto expires = parseUtcTime(parsed->document.expires);
    auto updated = parseUtcTime(parsed->document.lastUpdated);
    ASSERT_TRUE(expires && updated) << parsed->document.expires;
    // Expiry is counted from the register's own build time: 30 * 86400 = 2592000 seconds later.
    EXPECT_EQ(*expires - *updated, 30 * 86400);

    // Deltas come from a history folder, from 1 to 16 earlier versions.
    EXPECT_EQ(run({"srv", "--meta", "meta.json", "--out", out, "--delta-depth", "2"}), 2);
    // The numbers just outside both ends of the range, and something that is no number.
    for (const char* bad : {"0", "17", "x"})
        EXPECT_EQ(run({"srv", "--meta", "meta.json", "--out", out, "--history", "h", "--delta-depth", bad}), 2) << bad;
    // The arguments are checked before anything is made, so none of the refused runs may leave a
    // history folder behind.
    EXPECT_FALSE(fs::exists(srv.dir.join("h")));
    EXPECT_EQ(run({"srv", "--meta", "meta.json", "--out", out, "--history", "h", "--delta-depth", "2"}), 0);
    EXPECT_TRUE(fs::exists(srv.dir.join("h/index.json")));
}

TEST(RegisterBuilder, MirrorsAreWrittenInTheirOrderAndBadOnesRefused) {
    ServerFolder srv;
    srv.dir.write("meta.json", srv.meta.dump());
    auto run = [&](std::vector<std::string> args) {
        auto p = platform::startProcess(REGISTER_TOOL, args, srv.dir.path());
        return p ? p->wait() : -1;
    };
    EXPECT_EQ(run({"srv", "--meta", "meta.json", "--mirror", "https://eu.example.org/patches", "--mirror",
                   "http://10.1.2.3:8080/"}),
              0);
    // The first address gains the slash it lacked and the second keeps its single one. Sorting
    // would put the http address first, so this also shows that the order given is kept.
    EXPECT_EQ(srv.readBack().mirrors,
              (std::vector<std::string>{"https://eu.example.org/patches/", "http://10.1.2.3:8080/"}));
    const std::string before = srv.registerText();
    // A scheme other than http or https, a user name and password in the address, and no scheme at
    // all. The command line itself is well formed, so the exit code is 1 and not 2.
    for (const char* bad : {"ftp://eu.example.org/", "http://user:pw@eu.example.org/", "eu.example.org"}) {
        EXPECT_EQ(run({"srv", "--meta", "meta.json", "--mirror", bad}), 1) << bad;
        EXPECT_EQ(srv.registerText(), before) << bad;
    }
    // Without --mirror the register names none.
    EXPECT_EQ(run({"srv", "--meta", "meta.json"}), 0);
    // The earlier register did name mirrors. They are not carried over as versions are: each run
    // states them afresh, and without any the key is left out instead of written as an empty list.
    EXPECT_TRUE(srv.readBack().mirrors.empty());
    EXPECT_EQ(srv.registerText().find("\"mirrors\""), std::string::npos);
}

// --news puts the operator's news into the register as the launcher reads them, signed
// with the rest of the file; an item the launcher would leave out stops the run.
TEST(RegisterBuilder, NewsAreWrittenAndBadOnesRefused) {
    ServerFolder srv;
    srv.dir.write("meta.json", srv.meta.dump());
    auto run = [&](std::vector<std::string> args) {
        auto p = platform::startProcess(REGISTER_TOOL, args, srv.dir.path());
        return p ? p->wait() : -1;
    };
    // The first item has a key the register does not know, the second has capitalised keys and no
    // link. In the raw string \n is still a JSON escape; it becomes a line break only when parsed.
    const nlohmann::json news = nlohmann::json::parse(R"([
        {"title": "Realm restart", "date": "2026-11-30", "text": "Back at 18:00.\nSee you there.",
         "link": "https://brantock.example/news/42", "author": "not written"},
        {"Title": "Patch 4 is out", "Date": "2026-11-01", "Text": "<b>Raids</b> reopen."}])");
    srv.dir.write("news.json", news.dump());
    ASSERT_EQ(run({"srv", "--meta", "meta.json", "--news", "news.json"}), 0);
    PatchRegister written = srv.readBack();
    ASSERT_EQ(written.news.size(), 2u);
    EXPECT_EQ(written.news[0], (NewsItem{"Realm restart", "2026-11-30", "Back at 18:00.\nSee you there.",
                                         "https://brantock.example/news/42"}));
    // Keys are matched in any letter case, a missing link reads as an empty string, and markup in
    // the text passes through unaltered.
    EXPECT_EQ(written.news[1], (NewsItem{"Patch 4 is out", "2026-11-01", "<b>Raids</b> reopen.", ""}));
    EXPECT_EQ(srv.registerText().find("author"), std::string::npos); // only what the launcher reads
    EXPECT_EQ(written.patches.count("patch-A.MPQ"), 1u);

    const std::string before = srv.registerText();
    const struct {
        const char* what;
        std::string file; // empty: no file at all
    } bad[] = {
        {"a link that is not http or https",
         R"x([{"title": "t", "date": "2026-01-01", "text": "t", "link": "javascript:alert(1)"}])x"},
        {"no date", R"([{"title": "t", "text": "t"}])"},
        {"not a list", R"({"title": "t", "date": "2026-01-01", "text": "t"})"},
        {"not JSON", "[{"},
        {"no such file", ""},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.what);
        // Clears away the file of the case before. Without this the case with no file would find
        // the previous one's text.
        fs::remove(srv.dir.join("bad-news.json"));
        if (!b.file.empty())
            srv.dir.write("bad-news.json", b.file);
        // Bad content and a missing file both give 1, since the option itself was used correctly.
        EXPECT_EQ(run({"srv", "--meta", "meta.json", "--news", "bad-news.json"}), 1);
        EXPECT_EQ(srv.registerText(), before);
    }
    // More than the launcher shows is refused, not cut.
    nlohmann::json many = nlohmann::json::array();
    // Runs up to and including the limit, so the list is one item too long: a limit of 10 would
    // give 11.
    for (size_t i = 0; i <= maxNewsItems; ++i)
        many.push_back({{"title", "n"}, {"date", "2026-01-01"}, {"text", ""}});
    srv.dir.write("bad-news.json", many.dump());
    EXPECT_EQ(run({"srv", "--meta", "meta.json", "--news", "bad-news.json"}), 1);
    EXPECT_EQ(srv.registerText(), before);
    EXPECT_EQ(run({"srv", "--meta", "meta.json", "--news"}), 2); // the file is missing

    // Signed as it was written, the launcher takes the news with the rest.
    testsupport::Minisign minisign(srv.dir.path());
    minisign.generate("operator");
    // The refused runs left the register alone, so this is still the text with both news items.
    // The signature covers these exact bytes, so the same string must be both signed and served.
    const std::string body = srv.registerText();
    testsupport::server().clear();
    testsupport::server().file("/patch_register.json", body);
    // The signature is served under the register's own path with .minisig added.
    testsupport::server().file("/patch_register.json.minisig", minisign.sign("operator", body));
    TempAppDir game;
    PatchRegisterClient client(game.folder());
    // Must come before fetch(), so that the download is checked against the key that signed it.
    client.setTrustedKeys({minisign.publicKeyLine("operator")});
    ASSERT_TRUE(client.fetch());
    EXPECT_EQ(client.document()->news, written.news);

    // Without --news the register has none.
    EXPECT_EQ(run({"srv", "--meta", "meta.json"}), 0);
    // Like mirrors, news are not taken over from the earlier register, and the key disappears from
    // the file altogether.
    EXPECT_TRUE(srv.readBack().news.empty());
    EXPECT_EQ(srv.registerText().find("\"news\""), std::string::npos);
}
