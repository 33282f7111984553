// Makes Windows (here, the Wine prefix) trust or stop trusting a test CA, the way an
// operator's own CA would be trusted on a player's machine: through the "ROOT" system
// store, which is where the launcher's TLS library looks.
// usage: trust_root.exe add|remove CA.pem   (exit status 0 when done)

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string readAll(const wchar_t* path) {
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {};
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    CloseHandle(h);
    return text;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3)
        return 2;
    std::wstring verb = argv[1];
    std::string pem = readAll(argv[2]);
    DWORD size = 0;
    if (pem.empty() || !CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                             nullptr, &size, nullptr, nullptr))
        return 3;
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                              &size, nullptr, nullptr))
        return 3;

    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store) {
        std::fprintf(stderr, "cannot open the ROOT store: %lu\n", GetLastError());
        return 4;
    }
    BOOL ok = FALSE;
    if (verb == L"add") {
        ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    } else if (verb == L"remove") {
        PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
        PCCERT_CONTEXT found =
            wanted ? CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr)
                   : nullptr;
        ok = found ? CertDeleteCertificateFromStore(found) : TRUE;
        if (wanted)
            CertFreeCertificateContext(wanted);
    }
    if (!ok)
        std::fprintf(stderr, "the ROOT store refused: %lu\n", GetLastError());
    CertCloseStore(store, 0);
    return ok ? 0 : 5;
}
