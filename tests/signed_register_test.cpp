// The signed register: what an operator's key lets through, and every way a register
// is refused, with signatures made by the real minisign program.

#include "core/support/digest.h"
#include "core/register/patch_register.h"
#include "core/register/register_trust.h"
#include "core/register/signature.h"
#include "core/support/text.h"
#include "minisign_tool.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <filesystem>
#include <sys/stat.h>
#include <thread>

using namespace brantock;
using testsupport::LogCapture;
using testsupport::Minisign;
using testsupport::server;
using testsupport::TempAppDir;

namespace {

// The serial also goes into build_number and the patch's version, so buildNumber() tells a test
// which register is in use. `extra` changes nothing but the patch's name: registerText(10, "",
// "y") lists patch-y.MPQ where the default lists patch-x.MPQ, which gives other bytes under the
// same serial.
std::string registerText(int64_t serial, const std::string& expires = "", const std::string& extra = "x") {
    nlohmann::json doc = {{"format_version", "2.0"},
                          {"register_serial", serial},
                          {"server_metadata", {{"build_number", serial}}},
                          {"patches", {{"patch-" + extra + ".MPQ", {{"version", serial}}}}}};
    // With no `expires` given the field is left out, so such a register carries no expiry at all.
    if (!expires.empty())
        doc["expires"] = expires;
    // The JSON library keeps object keys sorted, so equal arguments give equal bytes. The tests
    // lean on this when they sign one registerText(9) and serve another.
    return doc.dump(2) + "\n";
}

std::string base64(const std::string& bytes) {
    // Four characters for each started group of three bytes: 74 bytes make 25 groups and so 100
    // characters.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock also writes a closing NUL after the last character; it lands on the string's
    // own terminator, so `out` needs no spare byte.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    return out;
}

// A .minisig whose signature line names another key id; the signature bytes stay.
std::string withKeyId(const std::string& minisig, const KeyId& id) {
    // The signature is on the second line of a .minisig, after the untrusted comment, so it lies
    // between the first and the second newline.
    size_t start = minisig.find('\n') + 1, end = minisig.find('\n', start);
    const std::string line = minisig.substr(start, end - start);
    // EVP_DecodeBlock turns padding into zero bytes and doesn't drop them: 100 characters give 75
    // bytes, the last of them a zero that the resize below cuts off.
    std::string bytes(line.size() / 4 * 3, '\0');
    EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()), reinterpret_cast<const unsigned char*>(line.data()),
                    static_cast<int>(line.size()));
    bytes.resize(74); // "ED", the key id and the signature
    // The id starts after the two algorithm bytes. The length stays at 74, so the encoded line is
    // as long as before and the file still parses.
    std::copy(id.begin(), id.end(), bytes.begin() + 2);
    return minisig.substr(0, start) + base64(bytes) + minisig.substr(end);
}

// The key pairs are made once for the suite, while gtest builds a new fixture, and with it a new
// `app`, for each test. No test therefore sees the accepted record that another one left.
class SignedRegister : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The tool works in this folder, so the folder comes first here and goes last in
        // TearDownTestSuite.
        keys = std::make_unique<TempAppDir>();
        tool = std::make_unique<Minisign>(keys->path());
        tool->generate("a");
        tool->generate("b");
        tool->generate("stranger");
    }
    static void TearDownTestSuite() {
        tool.reset();
        keys.reset();
    }
    // The server is shared between tests; clearing it drops earlier files and request counts.
    void SetUp() override { server().clear(); }

    // Serves a register and its signature (none when `minisig` is empty).
    void serve(const std::string& body, const std::string& minisig) {
        // An empty `minisig` adds no signature but doesn't take away one served before, so a test
        // that wants the 404 has to clear the server first.
        server().file("/patch_register.json", body);
        if (!minisig.empty())
            server().file("/patch_register.json.minisig", minisig);
    }
    // Signs the very string it serves; a difference of one byte between the two would fail the
    // check.
    void serveSigned(const std::string& body, const std::string& key = "a", bool legacy = false) {
        serve(body, tool->sign(key, body, legacy));
    }
    // Each client works on the test's own folder. A second one made in the same test shares
    // nothing with the first but the files there, which is how the tests play a restarted
    // launcher.
    std::unique_ptr<PatchRegisterClient> client(const std::vector<std::string>& trusted = {"a"}) {
        auto pr = std::make_unique<PatchRegisterClient>(app.folder());
        std::vector<std::string> lines;
        for (const auto& name : trusted)
            lines.push_back(tool->publicKeyLine(name));
        // The keys are set before the client is handed out, so its first fetch already checks
        // signatures.
        pr->setTrustedKeys(lines);
        return pr;
    }

    static inline std::unique_ptr<TempAppDir> keys;
    static inline std::unique_ptr<Minisign> tool;
    TempAppDir app;
};

} // namespace

// One client goes through the cases in order, so the serials may not fall: 3, 4, 5 and 5 again.
// The repeated 5 passes because its bytes are the same as well.
TEST_F(SignedRegister, SignedRegistersAreAcceptedAndTheirSerialRecorded) {
    auto pr = client({"a", "b"});
    EXPECT_TRUE(pr->signaturesChecked());
    struct Case {
        const char* what;
        int64_t serial;
        const char* key;
        bool legacy;
    } cases[] = {
        {"prehashed, as minisign signs today", 3, "a", false},
        {"legacy form", 4, "a", true},
        {"the second key, while rotating", 5, "b", false},
        {"the same serial and the same bytes again", 5, "b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string body = registerText(c.serial);
        serveSigned(body, c.key, c.legacy);
        LogCapture log;
        EXPECT_TRUE(pr->fetch());
        EXPECT_EQ(pr->buildNumber(), c.serial);
        // Other log lines are allowed; an accepted register must cause none that speaks of a
        // refusal or a failed check.
        EXPECT_TRUE(log.lines().empty() || !log.has("Patch register"));
        auto accepted = loadAcceptedRegister(app.folder());
        ASSERT_TRUE(accepted);
        EXPECT_EQ(accepted->serial, c.serial);
        // The hash is taken over the exact bytes served. It is what later tells the same serial
        // with the same contents from the same serial with others.
        EXPECT_EQ(accepted->sha256, sha256Hex(body));
    }
    // A register still in use is not verified again: its signature is not even fetched.
    int before = server().hits("/patch_register.json.minisig");
    // The body is unchanged since the last case, so the fetch succeeds while the count of
    // signature requests stands still.
    EXPECT_TRUE(pr->fetch());
    EXPECT_EQ(server().hits("/patch_register.json.minisig"), before);
}

// The client holds serial 10 throughout. As each case must leave that state alone, the cases don't
// depend on one another. Bodies with serial 11 or 12 would pass the rollback check, so what
// refuses them is the signature or the expiry.
TEST_F(SignedRegister, EveryRefusalKeepsThePreviousRegisterAndNamesItsReason) {
    auto pr = client();
    const std::string accepted = registerText(10, "2099-01-01T00:00:00Z");
    serveSigned(accepted);
    ASSERT_TRUE(pr->fetch());
    // Kept as raw text, so the loop notices even a rewrite of the record with an equal serial.
    const std::string record = app.read("Data/accepted_register.json");

    const std::string next = registerText(11);
    const std::string good = tool->sign("a", next);
    std::string tampered = next;
    tampered[tampered.find("11")] = '9'; // register_serial 91: a raise the operator never signed
    // A sound signature over the right bytes, made with a key that client() doesn't trust.
    const std::string signedByStranger = tool->sign("stranger", next);
    // The stranger's signature under the trusted key's id: the id alone proves nothing.
    const std::string forgedId = withKeyId(signedByStranger, parsePublicKey(tool->publicKeyLine("a"))->keyId);
    std::string garbled = good;
    // Overwrites the second group of four characters on the signature line. "!" is outside the
    // base64 alphabet and the length stays the same, so the decoding is what fails.
    garbled.replace(garbled.find('\n') + 5, 4, "!!!!");

    // Failures of the signature carry this prefix. Registers that are signed well but too old or
    // expired are logged as "Patch register refused: " instead.
    const std::string sigFailed = "Patch register signature check failed: ";
    // `logged` is matched as the start of the message, so an entry can stop before text that
    // changes from run to run, such as a key's id.
    struct Case {
        const char* what;
        std::string body;
        std::string minisig; // empty: none served
        std::string logged;
    } cases[] = {
        {"no signature", next, "", sigFailed + "cannot fetch patch_register.json.minisig: HTTP 404"},
        {"truncated signature", next, good.substr(0, good.size() / 2), sigFailed + "the signature file is malformed"},
        {"garbled signature", next, garbled, sigFailed + "the signature file is malformed: line 2 is not base64"},
        {"signature of a key nobody trusts", next, signedByStranger, sigFailed + "the signature was made by key "},
        {"another key's signature under the trusted id", next, forgedId,
         sigFailed + "the signature does not match the register"},
        {"a byte changed after signing", tampered, good, sigFailed + "the signature does not match the register"},
        {"the signature of another register", registerText(12), good,
         sigFailed + "the signature does not match the register"},
        {"an older register replayed", registerText(9), tool->sign("a", registerText(9)),
         "Patch register refused: rollback: register_serial 9 is below 10, which this folder already accepted"},
        {"the same serial with other bytes", registerText(10, "", "y"), tool->sign("a", registerText(10, "", "y")),
         "Patch register refused: rollback: register_serial 10 was already accepted with other contents"},
        {"expired", registerText(12, "2020-01-01T00:00:00Z"), tool->sign("a", registerText(12, "2020-01-01T00:00:00Z")),
         "Patch register refused: expired: the register expired at 2020-01-01T00:00:00Z"},
        {"an expiry that is no time", registerText(12, "next week"), tool->sign("a", registerText(12, "next week")),
         "Patch register refused: expired: \"expires\" is \"next week\", not a UTC time as YYYY-MM-DDTHH:MM:SSZ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the signature served earlier would still be there, and the case with no
        // signature would not get its 404.
        server().clear();
        serve(c.body, c.minisig);
        LogCapture log;
        EXPECT_FALSE(pr->fetch());
        auto lines = log.lines();
        // A refusal logs one line and nothing else. ASSERT, because the next check reads lines[0].
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" - ERROR - " + c.logged), std::string::npos) << lines[0];
        EXPECT_EQ(pr->buildNumber(), 10) << "the previous register stays";
        EXPECT_EQ(app.read("Data/accepted_register.json"), record);
    }

    // The record outlives the launcher: a restarted one refuses the replay too.
    auto restarted = client();
    // The new client has no register in memory, so the serial 10 in the folder's record is all
    // that can show 9 to be old.
    serveSigned(registerText(9));
    LogCapture log;
    EXPECT_FALSE(restarted->fetch());
    // Unlike `pr`, which falls back on serial 10, this client had nothing to keep and stays
    // without a register.
    EXPECT_FALSE(restarted->fetched());
    EXPECT_TRUE(log.has("Patch register refused: rollback"));
    // And the next signed register goes through.
    serve(next, good);
    // This also shows that refused registers leave no trace: had one of the cases with serial 12
    // been recorded, 11 would now count as a rollback.
    EXPECT_TRUE(pr->fetch());
    EXPECT_EQ(pr->buildNumber(), 11);
    auto latest = loadAcceptedRegister(app.folder());
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->serial, 11);
}

// The record kept in two files: whatever damage a local user does to one of them, an
// older signed register stays refused while the other can be read, the damaged file is
// never opened or followed, and the next accepted register puts real files back.
TEST_F(SignedRegister, ADamagedRecordFileNeverLetsAnOlderRegisterIn) {
    namespace fs = std::filesystem;
    // A FIFO is among the forms because a plain open for reading would hang on it until a writer
    // came.
    enum class Form { Junk, Empty, WrongTypes, HugeSerial, Fifo, Folder, LinkToNewer };
    // The values are bits: Both is 3, so `which & Record` and `which & Copy` both hold for it.
    enum Which { Record = 1, Copy = 2, Both = 3 };
    const std::string recordName = "Data/accepted_register.json", copyName = "Data/accepted_register.prev.json";
    TempAppDir outside;
    // A link's target claims serial 99: followed, it would refuse every register below.
    outside.write("newer.json", "{\"register_serial\": 99, \"sha256\": \"00\"}\n");
    auto damage = [&](const std::string& name, Form form) {
        const fs::path place = app.join(name);
        // remove_all deletes a link itself and not its target. The place must be free, since
        // mkfifo and create_symlink fail on a name that exists.
        fs::remove_all(place);
        switch (form) {
        case Form::Junk:
            app.write(name, "\x01not json at all");
            break;
        case Form::Empty:
            app.write(name, "");
            break;
        case Form::WrongTypes:
            app.write(name, "{\"register_serial\": \"5\", \"sha256\": 5}");
            break;
        case Form::HugeSerial:
            // This is 2^64 - 1, which fits an unsigned 64-bit number but not int64_t, whose
            // largest value is 9223372036854775807. Converted without a check it would become -1,
            // below every real serial.
            app.write(name, "{\"register_serial\": 18446744073709551615, \"sha256\": \"00\"}");
            break;
        case Form::Fifo:
            ASSERT_EQ(::mkfifo(place.c_str(), 0644), 0);
            break;
        case Form::Folder:
            // With something inside, the folder can't be cleared by a plain rmdir, nor can a file
            // be renamed over it.
            fs::create_directories(place / "inner");
            break;
        case Form::LinkToNewer:
            fs::create_symlink(outside.join("newer.json"), place);
            break;
        }
    };
    struct Case {
        const char* what;
        Form form;
        Which which;
    } cases[] = {
        {"junk in the record", Form::Junk, Record},
        {"an empty record", Form::Empty, Record},
        {"other JSON types in the record", Form::WrongTypes, Record},
        {"a serial beyond 64 bits in the record", Form::HugeSerial, Record},
        {"a FIFO for the record", Form::Fifo, Record},
        {"a folder for the record", Form::Folder, Record},
        {"a link to a newer record for the record", Form::LinkToNewer, Record},
        {"junk in the copy", Form::Junk, Copy},
        {"a FIFO for the copy", Form::Fifo, Copy},
        {"a link for the copy", Form::LinkToNewer, Copy},
        {"junk in both", Form::Junk, Both},
        {"a FIFO and a folder", Form::Fifo, Both},
        {"links for both", Form::LinkToNewer, Both},
    };
    auto holdsSerial = [&](const std::string& name, int64_t serial) {
        // symlink_status looks at the name itself, so a link doesn't pass for the file it leads
        // to. The type is tested before the read, which would hang on a FIFO.
        const auto type = fs::symlink_status(app.join(name)).type();
        if (type != fs::file_type::regular)
            return false;
        // With exceptions off, text that is no JSON gives a discarded value, which is not an
        // object, and the answer is false.
        auto doc = nlohmann::json::parse(app.read(name), nullptr, false);
        return doc.is_object() && doc.value("register_serial", int64_t(-1)) == serial;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files go before each case; otherwise the serial 6 left by the case before would
        // refuse the 5 served next.
        fs::remove_all(app.join(recordName));
        fs::remove_all(app.join(copyName));
        serveSigned(registerText(5));
        ASSERT_TRUE(client()->fetch());
        ASSERT_TRUE(holdsSerial(recordName, 5) && holdsSerial(copyName, 5)) << "both files hold what was accepted";
        if (c.which & Record)
            damage(recordName, c.form);
        if (c.which & Copy)
            damage(copyName, c.form);

        auto restarted = client();
        // Signed well and one below the accepted 5, so the record alone decides whether it gets
        // in.
        serveSigned(registerText(4));
        LogCapture log;
        if (c.which != Both) {
            EXPECT_FALSE(restarted->fetch()) << "the readable file still holds serial 5";
            EXPECT_TRUE(log.has("Patch register refused: rollback: register_serial 4 is below 5"));
        } else {
            // Nothing left to compare with: the folder counts as fresh, and says why.
            EXPECT_TRUE(restarted->fetch());
            EXPECT_EQ(restarted->document()->serial, 4);
        }
        // One message for the fetch, even where both files are damaged.
        EXPECT_EQ(log.count("Cannot read the accepted register's record: "), 1);
        // Where both files were lost, the 4 just accepted is what they must hold now; in the other
        // cases a 6 is fetched first, which is above 5 and so no rollback.
        const int64_t next = c.which == Both ? 4 : 6;
        if (c.which != Both) {
            serveSigned(registerText(6));
            EXPECT_TRUE(restarted->fetch());
        }
        EXPECT_TRUE(holdsSerial(recordName, next) && holdsSerial(copyName, next)) << "real files again";
        EXPECT_EQ(outside.read("newer.json"), "{\"register_serial\": 99, \"sha256\": \"00\"}\n")
            << "nothing is written through a link";
    }
}

TEST_F(SignedRegister, ARegisterInUseIsRefusedOnceItExpires) {
    auto pr = client();
    // std::time drops the fraction of the second, so the expiry is between one and two seconds
    // away: time for the first fetch, and well past after the sleep of 3.1 seconds.
    const std::string soon = utcText(std::time(nullptr) + 2);
    serveSigned(registerText(1, soon));
    ASSERT_TRUE(pr->fetch());
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    LogCapture log;
    EXPECT_FALSE(pr->fetch()) << "the same bytes, held back past their expiry";
    EXPECT_TRUE(log.has("Patch register refused: expired: the register expired at " + soon));
}

// One unreadable line still counts as a configured key. The client then refuses a register signed
// with a real key and doesn't fall back to checking nothing.
TEST_F(SignedRegister, KeysThatCannotBeReadLetNothingThrough) {
    auto pr = std::make_unique<PatchRegisterClient>(app.folder());
    pr->setTrustedKeys({"not a key"});
    EXPECT_TRUE(pr->signaturesChecked());
    serveSigned(registerText(1));
    LogCapture log;
    EXPECT_FALSE(pr->fetch());
    EXPECT_TRUE(log.has("Patch register signature check failed: a configured key cannot be read: "));
}

TEST_F(SignedRegister, WithoutKeysNothingIsCheckedAndTheNewFieldsAreCarried) {
    PatchRegisterClient pr(app.folder());
    EXPECT_FALSE(pr.signaturesChecked());
    LogCapture log;
    // The register expired in 2020 and still passes: without keys the expiry isn't enforced,
    // though the field is there.
    serve(registerText(7, "2020-01-01T00:00:00Z"), "");
    EXPECT_TRUE(pr.fetch());
    serve(registerText(3, "", "y"), "");
    EXPECT_TRUE(pr.fetch()) << "a lower serial is no rollback when nothing is signed";
    EXPECT_EQ(pr.document()->serial, 3);
    // Two fetches, one notice.
    EXPECT_EQ(log.count("Patch register signatures are not checked (no key configured)"), 1);
    EXPECT_FALSE(app.exists("Data/accepted_register.json"));
    EXPECT_EQ(server().hits("/patch_register.json.minisig"), 0);
}

// One form of text is accepted. A leap day passes in 2024 and not in 2023, hour 24 and a numeric
// offset are refused, and so is "+026", which a lenient number parser would take for a year.
// 2024-02-29T23:59:59Z is 1709251199, one second before March begins at 1709251200.
TEST(RegisterTrust, UtcTimes) {
    struct Case {
        const char* text;
        std::optional<std::time_t> time;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2026-12-15T19:41:41Z", 1797363701},
        {"2024-02-29T23:59:59Z", 1709251199},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-12-15 19:41:41Z", std::nullopt},
        {"2026-12-15T19:41:41", std::nullopt},
        {"2026-12-15T24:00:00Z", std::nullopt},
        {"2026-12-15T19:41:41+01:00", std::nullopt},
        {"+026-12-15T19:41:41Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseUtcTime(c.text), c.time) << c.text;
        if (c.time) {
            // Accepted texts must come back unchanged, so the two functions are held to the same
            // format.
            EXPECT_EQ(utcText(*c.time), c.text);
        }
    }
}

// A register from a mirror is checked as the base URL's would be, with the signature
// the mirror serves beside it.
TEST_F(SignedRegister, ARegisterFromAMirrorIsVerifiedLikeAnyOther) {
    testsupport::TestServer mirror;
    // The mirror is added before the text is dumped for the last time, so the signature covers the
    // list of mirrors too.
    auto withMirror = [&](int64_t serial) {
        nlohmann::json doc = nlohmann::json::parse(registerText(serial));
        doc["mirrors"] = {mirror.url()};
        return doc.dump(2) + "\n";
    };
    auto pr = client();
    // The client learns of the mirror from this accepted register, so it must be fetched before
    // the base URL starts to fail.
    serveSigned(withMirror(2));
    ASSERT_TRUE(pr->fetch());
    // Only the register's route turns to 503. The signature of serial 2 is still served here, and
    // it would not match a register taken from the mirror.
    server().route("/patch_register.json", testsupport::withStatus(503, "busy"));

    struct Case {
        const char* what;
        int64_t serial;
        const char* key;
        bool ok;
        std::string logged;
    } cases[] = {
        {"an untrusted key", 3, "stranger", false,
         "Patch register signature check failed: the signature was made by key "},
        {"an older register", 1, "a", false, "Patch register refused: rollback: register_serial 1 is below 2"},
        {"a good one", 3, "a", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Resets the mirror's counts as well, so each case can expect exactly one signature
        // request.
        mirror.clear();
        const std::string body = withMirror(c.serial);
        mirror.file("/patch_register.json", body);
        mirror.file("/patch_register.json.minisig", tool->sign(c.key, body));
        LogCapture log;
        EXPECT_EQ(pr->fetch(), c.ok);
        EXPECT_EQ(mirror.hits("/patch_register.json.minisig"), 1);
        // A refused mirror register leaves serial 2 in use, as a refused one from the base URL
        // would.
        EXPECT_EQ(pr->buildNumber(), c.ok ? c.serial : 2);
        EXPECT_TRUE(log.has("Fetching the patch register from mirror 127.0.0.1 after: HTTP 503 Service Unavailable"));
        if (!c.ok) {
            EXPECT_TRUE(log.has(c.logged)) << c.logged;
        }
    }
}
