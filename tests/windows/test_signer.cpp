// The signer check against programs signed with osslsigncode, run under Wine. Wine does not
// check that a signer's root is trusted, so refusals Wine never gives come through the table.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/win32/entry_points.hpp"
#include "core/win32/hostcalls.hpp"
#include "support.hpp"

namespace qm::win32 {
namespace {

using testing::beside_tests;

const std::wstring kOrganization = L"Quillmärsh Tëst Signing Ltd";
const std::wstring kLongOrganization = [] {
    std::wstring text = L"Ö";
    for (int i = 0; i < 33; ++i) text += L"Long Organisation ";
    return text + L"End";
}();
const std::wstring kIssuedOrganization = L"Quillmarsh Issued Signer Ltd";
const std::wstring kCaOrganization = L"Quillmarsh Throwaway CA Ltd";

// What each WinVerifyTrust call was given, as it stood at the call.
struct TrustCall {
    TrustData* address;
    TrustData data;
    FileInfo file;
    std::wstring path;
    bool verify_v2;
};
std::vector<TrustCall> trust_calls;
std::optional<LONG> scripted_verdict;  // in place of the real verifying call's answer

LONG WINAPI recording_verify(HWND window, Guid* action, TrustData* data) {
    const bool verify_v2 = std::memcmp(action, &kVerifyV2, sizeof(Guid)) == 0;
    trust_calls.push_back({data, *data, *data->pFile, data->pFile->pcwszFilePath, verify_v2});
    if (scripted_verdict && data->dwStateAction == 1) return *scripted_verdict;
    return system_entry_points().WinVerifyTrust(window, action, data);
}

void* WINAPI no_pointer(void*, DWORD, BOOL, DWORD) { return nullptr; }
void* WINAPI no_provider(HANDLE) { return nullptr; }
ProviderCert* WINAPI no_cert(void*, DWORD) { return nullptr; }
ProviderCert* WINAPI cert_without_context(void*, DWORD) {
    static ProviderCert empty{sizeof(ProviderCert), nullptr};
    return &empty;
}

class SignerCheck : public ::testing::Test {
protected:
    void SetUp() override {
        trust_calls.clear();
        scripted_verdict.reset();
        calls.WinVerifyTrust = recording_verify;
    }

    // Exactly a verifying call and a closing one, on the same structures, for `path`.
    void expect_verified_and_closed(const std::wstring& path, Handle handle) {
        ASSERT_EQ(trust_calls.size(), 2u);
        EXPECT_EQ(trust_calls[0].data.dwStateAction, 1u);
        EXPECT_EQ(trust_calls[1].data.dwStateAction, 2u);
        EXPECT_EQ(trust_calls[0].address, trust_calls[1].address);
        // Only as given: Wine keeps the handle it opens itself there for the closing call.
        EXPECT_EQ(reinterpret_cast<Handle>(trust_calls[0].file.hFile), handle);
        for (const TrustCall& seen : trust_calls) {
            EXPECT_TRUE(seen.verify_v2);
            EXPECT_EQ(seen.data.cbStruct, 88u);
            EXPECT_EQ(seen.data.dwUIChoice, 2u);  // no window, whatever the file
            EXPECT_EQ(seen.data.fdwRevocationChecks, 0u);
            EXPECT_EQ(seen.data.dwUnionChoice, 1u);
            EXPECT_EQ(seen.data.pPolicyCallbackData, nullptr);
            EXPECT_EQ(seen.data.pSignatureSettings, nullptr);
            EXPECT_EQ(seen.file.cbStruct, 32u);
            EXPECT_EQ(seen.path, path);
            EXPECT_EQ(seen.file.pgKnownSubject, nullptr);
        }
    }

    EntryPoints calls = system_entry_points();
};

struct Sample {
    const wchar_t* file;
    bool through_handle;
    std::optional<std::wstring> organization;
};

class SignedSamples : public SignerCheck, public ::testing::WithParamInterface<Sample> {};

TEST_P(SignedSamples, OrganisationOnlyForAValidSignatureThatNamesOne) {
    const std::wstring path = beside_tests(GetParam().file).wstring();
    const Handle handle = GetParam().through_handle ? open_locked(path) : 0;
    const auto organization = signer_organization(path, handle, calls);
    if (handle) close_handle(handle);
    EXPECT_EQ(organization, GetParam().organization);
    expect_verified_and_closed(path, handle);
}

INSTANTIATE_TEST_SUITE_P(
    Wine, SignedSamples,
    ::testing::Values(Sample{L"signed.exe", false, kOrganization}, Sample{L"signed.exe", true, kOrganization},
                      Sample{L"unsigned.exe", false, std::nullopt}, Sample{L"unsigned.exe", true, std::nullopt},
                      Sample{L"tampered.exe", false, std::nullopt}, Sample{L"signed_no_org.exe", false, std::nullopt},
                      // 511 characters and the closing NUL fill the buffer.
                      Sample{L"signed_long_org.exe", false, kLongOrganization.substr(0, 511)},
                      Sample{L"missing.exe", false, std::nullopt}));

// Refusals and empty chains that Wine does not produce for a signed file: each gives no
// organisation, and the verification state is closed all the same.
struct Refusal {
    const char* name;
    void (*apply)(EntryPoints&);
};

class Refusals : public SignerCheck, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, GiveNoOrganisationAndCloseTheState) {
    GetParam().apply(calls);
    const std::wstring path = beside_tests(L"signed.exe").wstring();
    EXPECT_EQ(signer_organization(path, 0, calls), std::nullopt);
    expect_verified_and_closed(path, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(Refusal{"UntrustedRoot", [](EntryPoints&) { scripted_verdict = LONG(0x800B0109); }},
                      Refusal{"Revoked", [](EntryPoints&) { scripted_verdict = LONG(0x800B010C); }},
                      Refusal{"PositiveCode", [](EntryPoints&) { scripted_verdict = 1; }},
                      Refusal{"NoProvider", [](EntryPoints& c) { c.WTHelperProvDataFromStateData = no_provider; }},
                      Refusal{"NoSigner", [](EntryPoints& c) { c.WTHelperGetProvSignerFromChain = no_pointer; }},
                      Refusal{"NoCertificate", [](EntryPoints& c) { c.WTHelperGetProvCertFromChain = no_cert; }},
                      Refusal{"NoCertificateContext",
                              [](EntryPoints& c) { c.WTHelperGetProvCertFromChain = cert_without_context; }}),
    testing::row_name<Refusal>);

// The organisation of whoever issued the certificate the check reads, taken as it is read.
std::wstring issuer_seen;
DWORD WINAPI reading_issuer_too(void* cert, DWORD type, DWORD flags, const char* oid, LPWSTR out, DWORD length) {
    constexpr DWORD kIssuerFlag = 1;  // CERT_NAME_ISSUER_FLAG
    wchar_t issuer[512] = {};
    system_entry_points().CertGetNameStringW(cert, type, flags | kIssuerFlag, oid, issuer, 512);
    issuer_seen = issuer;
    return system_entry_points().CertGetNameStringW(cert, type, flags, oid, out, length);
}

TEST_F(SignerCheck, ACaIssuedSignerIsTheSubjectNotItsIssuer) {
    calls.CertGetNameStringW = reading_issuer_too;
    EXPECT_EQ(signer_organization(beside_tests(L"signed_by_ca.exe").wstring(), 0, calls), kIssuedOrganization);
    EXPECT_EQ(issuer_seen, kCaOrganization) << "the sample does not tell signer and issuer apart";
}

TEST_F(SignerCheck, APathWithANulIsRefusedBeforeWindowsIsAsked) {
    const std::wstring path = beside_tests(L"signed.exe").wstring() + std::wstring(1, L'\0') + L"x";
    EXPECT_THROW(signer_organization(path, 0, calls), std::invalid_argument);
    EXPECT_TRUE(trust_calls.empty());
}

}  // namespace
}  // namespace qm::win32
