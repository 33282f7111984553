/*
 * Checks verifySignature, parsePublicKey and keyIdHex against keys and signatures that the
 * minisign program makes while the suite sets up. The fixture signs two small files with three key
 * pairs and keeps the results in static members, which the tests read but must not change. A test
 * takes such a signature, alters its text or its decoded bytes through Minisig, and compares the
 * exact error text with the expected one. An empty error text stands for acceptance. The key pairs
 * must exist before anything is signed, and the temporary folder before either.
 */
#include "core/register/signature.h"
#include "platform/platform.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>

using namespace brantock;
using testsupport::TempAppDir;

namespace {

// Signatures come from the real minisign program, in a folder shared by the suite.
struct KeyPair {
    std::string name;
    std::string pubFile; // as minisign wrote it
    // Parsed from pubFile, or a default PublicKey if parsing failed.
    PublicKey key;
};

// EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator, so
// the size needs no extra byte. Three bytes become four characters, rounded up: 74 bytes give 4 *
// 25 = 100 characters, the last one '='.
std::string encode(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                    int(bytes.size()));
    return out;
}

// Expects padded base64 whose length is a multiple of four. EVP_DecodeBlock returns -1 on bad
// input.
std::string decode(const std::string& text) {
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    EXPECT_GE(n, 0) << text;
    // EVP_DecodeBlock turns padding into zero bytes, so the result is cut by the number of
    // trailing '='. A signature line of 100 characters decodes to 75 bytes and one '=' leaves 74;
    // a global signature of 88 characters decodes to 66 and two leave 64.
    out.resize(out.size() - (text.size() - text.find_last_not_of('=') - 1));
    return out;
}

// The four lines of a .minisig file, the base64 lines decoded.
struct Minisig {
    // sig holds 2 bytes of algorithm, 8 of key id and 64 of signature; global holds 64 bytes of
    // signature. Both are raw bytes and may contain NULs, so they must be handled by size and not
    // as C strings.
    std::string untrusted, sig, trusted, global;

    // Needs at least four lines ended by LF. A missing line end makes find return npos, end + 1
    // wraps to 0, and the next line would be read from the start again. A CR is not stripped.
    explicit Minisig(const std::string& text) {
        std::string lines[4];
        size_t at = 0;
        for (auto& line : lines) {
            size_t end = text.find('\n', at);
            line = text.substr(at, end - at);
            at = end + 1;
        }
        untrusted = lines[0];
        sig = decode(lines[1]);
        trusted = lines[2];
        global = decode(lines[3]);
    }
    // Encodes the binary parts again, so a changed byte still gives valid base64 and the change
    // reaches the checks behind the decoder.
    std::string text() const { return untrusted + "\n" + encode(sig) + "\n" + trusted + "\n" + encode(global) + "\n"; }
};

const std::string registerText = R"({"format_version": "2.0", "patches": {"patch-A.MPQ": {"version": 3}}})"
                                 "\n";
// Holds a UTF-8 dash and a tab, so the comparison with trustedComment shows that such bytes come
// back unchanged.
const std::string comment = "build 12340 \xe2\x80\x94 timestamp:1765800000\tfile:patch_register.json";

class Signature : public ::testing::Test {
protected:
    // GoogleTest runs this once, before the first test of the suite. The signed files and the key
    // files must be in the folder before sign names them.
    static void SetUpTestSuite() {
        dir = std::make_unique<TempAppDir>();
        dir->write("patch_register.json", registerText);
        dir->write("empty.json", "");
        a = makeKeyPair("a");
        b = makeKeyPair("b");
        stranger = makeKeyPair("stranger");
        aPrehashed = sign(a, "patch_register.json", {});
        aLegacy = sign(a, "patch_register.json", {"-l"});
        bPrehashed = sign(b, "patch_register.json", {});
        strangerSig = sign(stranger, "patch_register.json", {});
        aEmpty = sign(a, "empty.json", {});
    }
    // Destroys the TempAppDir after the last test rather than during static destruction at program
    // exit.
    static void TearDownTestSuite() { dir.reset(); }

    // Returns the exit code, or -1 if the program did not start. ASSERT macros only work in
    // functions returning void, so this helper and the two below use EXPECT and carry on with a
    // fallback value. File names in args are relative to the shared folder.
    static int minisign(const std::vector<std::string>& args) {
        std::string error;
        auto p = platform::startProcess("minisign", args, dir->path(), &error);
        EXPECT_TRUE(p) << error << " (scripts/install-deps.sh installs minisign)";
        return p ? p->wait() : -1;
    }
    static KeyPair makeKeyPair(const std::string& name) {
        // -W makes a key without a password, so neither this run nor later signing waits for a
        // prompt.
        EXPECT_EQ(minisign({"-G", "-W", "-p", name + ".pub", "-s", name + ".key"}), 0);
        KeyPair pair{name, dir->read(name + ".pub"), {}};
        auto key = parsePublicKey(pair.pubFile);
        EXPECT_TRUE(key) << key.error();
        pair.key = key ? *key : PublicKey{};
        return pair;
    }
    // Signs with the prehashed form unless extra holds -l, which selects the legacy one. Each call
    // writes to the same out.minisig, so the text is read back before the next call replaces it.
    static std::string sign(const KeyPair& pair, const std::string& file, std::vector<std::string> extra) {
        std::vector<std::string> args = {"-S", "-s",   pair.name + ".key", "-m", file, "-x", "out.minisig",
                                         "-t", comment};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_EQ(minisign(args), 0);
        return dir->read("out.minisig");
    }

    // GoogleTest builds a new fixture object for each test, so what the suite shares has to be
    // static.
    static inline std::unique_ptr<TempAppDir> dir;
    static inline KeyPair a, b, stranger;
    static inline std::string aPrehashed, aLegacy, bPrehashed, strangerSig, aEmpty;
};

TEST_F(Signature, AcceptsBothFormsAndRotatedKeys) {
    // Confirms that the two signatures really differ in form, as otherwise the prehashed and
    // legacy rows below could test the same path twice.
    EXPECT_EQ(Minisig(aPrehashed).sig.substr(0, 2), "ED");
    EXPECT_EQ(Minisig(aLegacy).sig.substr(0, 2), "Ed");
    struct Case {
        const char* what;
        // The "" row creates a temporary string. Brace initialization of the aggregate extends its
        // life to that of the array, so the reference stays valid in the loop.
        const std::string& data;
        const std::string& minisig;
        // In both rotation rows the matching key comes second, so a lookup that stopped at the
        // first key would fail them.
        std::vector<PublicKey> trusted;
    } cases[] = {
        {"prehashed", registerText, aPrehashed, {a.key}},
        {"legacy", registerText, aLegacy, {a.key}},
        {"empty file", "", aEmpty, {a.key}},
        {"new key while rotating", registerText, bPrehashed, {a.key, b.key}},
        {"old key while rotating", registerText, aPrehashed, {b.key, a.key}},
    };
    for (const auto& c : cases) {
        auto check = verifySignature(c.data, c.minisig, c.trusted);
        // Must be ASSERT, because the lines below dereference check, which holds no value after a
        // refusal.
        ASSERT_TRUE(check.ok()) << c.what << ": " << check.error();
        EXPECT_EQ(check.error(), "") << c.what;
        EXPECT_EQ(check->trustedComment, comment) << c.what;
    }
}

TEST_F(Signature, KeyIdAsMinisignPrintsIt) {
    for (const auto& pair : {a, b}) {
        // minisign writes the key id into the comment line of the public key file, which gives an
        // independent value to compare keyIdHex with.
        std::string firstLine = pair.pubFile.substr(0, pair.pubFile.find('\n'));
        EXPECT_EQ("untrusted comment: minisign public key " + keyIdHex(pair.key.keyId), firstLine);
    }
    EXPECT_NE(a.key.keyId, b.key.keyId);
    // One in sixteen keys starts with a zero digit, which minisign leaves out.
    KeyId small{};
    // Byte 0 is the least significant one: 0x7f there prints as 7F, where the opposite byte order
    // would give 7F followed by fourteen zeros. An id of zero still prints one digit.
    small[0] = 0x7f;
    EXPECT_EQ(keyIdHex(small), "7F");
    EXPECT_EQ(keyIdHex(KeyId{}), "0");
}

TEST_F(Signature, EveryTamperedByteIsRefused) {
    const std::string noMatch = "the signature does not match the register";
    const std::string commentNoMatch = "the trusted comment's signature does not match";
    struct Case {
        const char* what;
        const std::string& minisig;
        // A pointer to member, so that one loop can tamper with different parts of the file.
        std::string Minisig::*part; // null: the data
        // Signature rows start at 10 to skip the algorithm (bytes 0-1) and the key id (bytes 2-9),
        // where a change gives a different error. The trusted comment row skips its prefix for the
        // same reason.
        size_t from;                // first byte of the part that is tampered with
        // The global signature covers the signature bytes too, so a changed signature breaks both
        // checks. The expected text requires the register mismatch to be the one reported.
        const std::string& reason;
    } cases[] = {
        {"data, prehashed", aPrehashed, nullptr, 0, noMatch},
        {"data, legacy", aLegacy, nullptr, 0, noMatch},
        {"signature, prehashed", aPrehashed, &Minisig::sig, 10, noMatch},
        {"signature, legacy", aLegacy, &Minisig::sig, 10, noMatch},
        {"trusted comment", aPrehashed, &Minisig::trusted, std::string("trusted comment: ").size(), commentNoMatch},
        {"global signature", aPrehashed, &Minisig::global, 0, commentNoMatch},
    };
    for (const auto& c : cases) {
        // The untouched input must pass first, so that the refusals below can only come from the
        // flipped bit.
        ASSERT_TRUE(verifySignature(registerText, c.minisig, {a.key}).ok()) << c.what;
        size_t size = c.part ? (Minisig(c.minisig).*c.part).size() : registerText.size();
        for (size_t i = c.from; i < size; ++i) {
            std::string data = registerText;
            Minisig sig(c.minisig);
            // Both branches are std::string lvalues, so target refers to the field or the data
            // itself and not to a copy. data and sig are built anew on each pass, which keeps the
            // change to a single byte.
            std::string& target = c.part ? sig.*c.part : data;
            // Flipping the lowest bit never turns a byte of the comment into a line end (its tab,
            // 0x09, becomes 0x08), so the file keeps its four lines.
            target[i] ^= 1;
            auto check = verifySignature(data, sig.text(), {a.key});
            // A refused check holds no trusted comment: it has no value at all.
            EXPECT_FALSE(check.ok()) << c.what << " " << i;
            EXPECT_EQ(check.error(), c.reason) << c.what << " " << i;
        }
    }
}

TEST_F(Signature, RefusesKeysThatDoNotFit) {
    struct Case {
        const char* what;
        const std::string& minisig;
        // The "same id, other key" rows pair a's id with the stranger's key: the lookup by id
        // succeeds and only the signature check can refuse.
        std::vector<PublicKey> trusted;
        std::string reason;
    } cases[] = {
        {"unknown key id",
         strangerSig,
         {a.key, b.key},
         "the signature was made by key " + keyIdHex(stranger.key.keyId) + ", which is not trusted"},
        {"no trusted key",
         aPrehashed,
         {},
         "the signature was made by key " + keyIdHex(a.key.keyId) + ", which is not trusted"},
        {"same id, other key",
         aPrehashed,
         {PublicKey{a.key.keyId, stranger.key.key}},
         "the signature does not match the register"},
        {"same id, other key, legacy",
         aLegacy,
         {PublicKey{a.key.keyId, stranger.key.key}},
         "the signature does not match the register"},
    };
    for (const auto& c : cases) {
        auto check = verifySignature(registerText, c.minisig, c.trusted);
        EXPECT_FALSE(check.ok()) << c.what;
        EXPECT_EQ(check.error(), c.reason) << c.what;
    }
}

TEST_F(Signature, RefusesAnotherKeyPairsSignatureUnderATrustedKeyId) {
    // The stranger signs and the file claims a's key id; the stranger's global signature is intact.
    Minisig forged(strangerSig);
    // Bytes 2 to 9 of the decoded line are the key id. No signature covers them, so replacing them
    // leaves both signatures as the stranger made them, and a's key is picked for the check.
    forged.sig.replace(2, 8, reinterpret_cast<const char*>(a.key.keyId.data()), 8);
    auto check = verifySignature(registerText, forged.text(), {a.key, b.key});
    EXPECT_FALSE(check.ok());
    EXPECT_EQ(check.error(), "the signature does not match the register");
    // The unchanged file passes with the stranger's own key, so the refusal above is due to the
    // key and not to a broken signature.
    EXPECT_TRUE(verifySignature(registerText, strangerSig, {stranger.key}).ok());
}

TEST_F(Signature, FileShapes) {
    const std::string good = aPrehashed;
    auto replaceAll = [](std::string s, const std::string& from, const std::string& to) {
        // Moving past the replacement is what ends the loop: "\r\n" contains "\n", and searching
        // again from the same place would find it forever.
        for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
            s.replace(at, from.size(), to);
        return s;
    };
    // Changes decoded bytes and encodes them again, for cases that must pass the base64 check and
    // fail on length or algorithm. withLine below edits the raw text instead, for cases where the
    // line itself is wrong.
    auto withSig = [&](auto change) {
        Minisig m(good);
        change(m);
        return m.text();
    };
    auto lines = [&](const std::string& text) {
        Minisig m(text);
        return std::vector<std::string>{m.untrusted, encode(m.sig), m.trusted, encode(m.global)};
    };
    // The rows below rely on this: if rebuilding altered the text, a refusal could come from the
    // helpers and not from the intended change.
    ASSERT_EQ(Minisig(good).text(), good); // the helpers rebuild minisign's text exactly
    const auto l = lines(good);
    const std::string crlf = replaceAll(good, "\n", "\r\n");
    auto withLine = [&](int index, auto change) {
        auto changed = l;
        change(changed[index]);
        return changed[0] + "\n" + changed[1] + "\n" + changed[2] + "\n" + changed[3] + "\n";
    };
    // The base64 character one above `c`: with `c` before the padding, bits minisign never sets.
    auto nextBase64 = [](char c) {
        static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        return alphabet[alphabet.find(c) + 1];
    };
    const std::string bad = "the signature file is malformed: ";
    struct Case {
        const char* what;
        std::string minisig;
        std::string reason; // empty: accepted
    } cases[] = {
        {"as minisign writes it", good, ""},
        {"CRLF line ends", crlf, ""},
        {"no final line end", good.substr(0, good.size() - 1), ""},
        {"CRLF, no final line end", crlf.substr(0, crlf.size() - 2), ""},
        {"mixed line ends", l[0] + "\n" + l[1] + "\r\n" + l[2] + "\n" + l[3] + "\r\n", ""},
        {"empty", "", "the signature file is empty"},
        {"one line end", "\n", bad + "expected 4 lines, found 1"},
        {"three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1), bad + "expected 4 lines, found 3"},
        {"an extra line", good + "x\n", bad + "expected 4 lines, found 5"},
        {"a blank line after", good + "\n", bad + "expected 4 lines, found 5"},
        {"a blank line between", withLine(1, [](auto& l) { l += "\n"; }), bad + "expected 4 lines, found 5"},
        {"CR line ends", replaceAll(good, "\n", "\r"), bad + "expected 4 lines, found 1"},
        {"line 1 not a comment", withLine(0, [](auto& l) { l = "comment: x"; }),
         bad + "line 1 does not start with \"untrusted comment: \""},
        {"line 2 with a blank", withLine(1, [](auto& l) { l += " "; }), bad + "line 2 is not base64"},
        {"line 2 with a CR", withLine(1, [](auto& l) { l += "\r\r"; }), bad + "line 2 is not base64"},
        {"line 2 with a foreign letter", withLine(1, [](auto& l) { l[5] = '-'; }), bad + "line 2 is not base64"},
        {"line 2 without padding", withLine(1, [](auto& l) { l.pop_back(); }), bad + "line 2 is not base64"},
        {"line 2 with padding inside", withLine(1, [](auto& l) { l[4] = '='; }), bad + "line 2 is not base64"},
        {"line 2 with stray bits", withLine(1, [&](auto& l) { l[l.size() - 2] = nextBase64(l[l.size() - 2]); }),
         bad + "line 2 is not base64"},
        {"line 2 empty", withLine(1, [](auto& l) { l.clear(); }), bad + "line 2 has 0 bytes instead of 74"},
        {"line 2 one byte short", withSig([](auto& m) { m.sig.pop_back(); }),
         bad + "line 2 has 73 bytes instead of 74"},
        {"line 2 one byte long", withSig([](auto& m) { m.sig += 'x'; }), bad + "line 2 has 75 bytes instead of 74"},
        {"unknown algorithm", withSig([](auto& m) { m.sig.replace(0, 2, "EX"); }), "unsupported signature algorithm"},
        {"unknown algorithm, lower case", withSig([](auto& m) { m.sig.replace(0, 2, "ed"); }),
         "unsupported signature algorithm"},
        {"line 3 not a trusted comment", withLine(2, [](auto& l) { l[0] = 'T'; }),
         bad + "line 3 does not start with \"trusted comment: \""},
        {"line 3 an untrusted comment", withLine(2, [](auto& l) { l = "un" + l; }),
         bad + "line 3 does not start with \"trusted comment: \""},
        {"line 4 garbled", withLine(3, [](auto& l) { l[0] = '*'; }), bad + "line 4 is not base64"},
        {"line 4 with padding in the middle",
         withLine(3, [&](auto& l) { l = encode(l.substr(0, 1)) + encode(std::string(62, 'x') + '\0'); }),
         bad + "line 4 is not base64"},
        {"line 4 one byte short", withSig([](auto& m) { m.global.pop_back(); }),
         bad + "line 4 has 63 bytes instead of 64"},
    };
    for (const auto& c : cases) {
        // Data and key are the right ones in all rows, so only the shape of the file decides the
        // result.
        auto check = verifySignature(registerText, c.minisig, {a.key});
        EXPECT_EQ(check.ok(), c.reason.empty()) << c.what;
        EXPECT_EQ(check.error(), c.reason) << c.what;
    }
    // Cut anywhere but at the final line end, the file is refused.
    for (size_t n = 0; n + 1 < good.size(); ++n)
        EXPECT_FALSE(verifySignature(registerText, good.substr(0, n), {a.key}).ok()) << n;
    // Random bytes can fail in several ways, so only the refusal is checked and not its text.
    EXPECT_FALSE(verifySignature(registerText, testsupport::randomBytes(200), {a.key}).ok());
}

TEST_F(Signature, PublicKeys) {
    // Takes the second line without its LF. With a 16-digit key id the first LF is at 55 and the
    // file has 113 characters, so the length is 113 - 55 - 2 = 56.
    const std::string line = a.pubFile.substr(a.pubFile.find('\n') + 1, a.pubFile.size() - a.pubFile.find('\n') - 2);
    // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key. As a multiple of three they need
    // no padding.
    const std::string bytes = decode(line);
    const std::string bad = "the public key is malformed: ";
    struct Case {
        const char* what;
        std::string text;
        // Rows with a wrong length are encoded anew, so they are valid base64 and reach the length
        // check. "ED" marks a prehashed signature but is refused as the algorithm of a key.
        std::string error; // empty: accepted as a's key
    } cases[] = {
        {"the file minisign writes", a.pubFile, ""},
        {"the base64 line alone", line, ""},
        {"the base64 line and its end", line + "\n", ""},
        {"the file with CRLF", a.pubFile.substr(0, a.pubFile.find('\n')) + "\r\n" + line + "\r\n", ""},
        {"empty", "", "the public key is empty"},
        {"three lines", a.pubFile + "\n", bad + "expected 1 or 2 lines, found 3"},
        {"first line not a comment", "comment: x\n" + line, bad + "line 1 does not start with \"untrusted comment: \""},
        {"a blank before", " " + line, bad + "the key line is not base64"},
        {"a blank after", line + " ", bad + "the key line is not base64"},
        {"garbled", "*" + line.substr(1), bad + "the key line is not base64"},
        {"one byte short", encode(bytes.substr(0, 41)), bad + "the key line has 41 bytes instead of 42"},
        {"one byte long", encode(bytes + "x"), bad + "the key line has 43 bytes instead of 42"},
        {"a signature line", encode(Minisig(aPrehashed).sig), bad + "the key line has 74 bytes instead of 42"},
        {"another algorithm", encode("ED" + bytes.substr(2)), "unsupported public key algorithm"},
    };
    for (const auto& c : cases) {
        auto key = parsePublicKey(c.text);
        EXPECT_EQ(key.ok(), c.error.empty()) << c.what;
        EXPECT_EQ(key.error(), c.error) << c.what;
        // A refused key has no value to dereference. For an accepted one the whole key is
        // compared, id included.
        if (key) {
            EXPECT_EQ(*key, a.key) << c.what;
        }
    }
}

} // namespace
