// The stored answers' Windows twin under Wine: entries private to the user by their access
// list, anything but an own valid entry ignored, and a fingerprint that sees the System32
// driver DLLs, CUDA_VISIBLE_DEVICES and nvprobe. The adapters' part is checked under gpusim
// (probe_fingerprint_print.exe, from ProbeCacheTest), where DXGI answers from a profile.

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Proc/Codecs/NvidiaProbeClient/ProbeCache.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeClient.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeDocument.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeFingerprint.h"
#include "WindowsDriverFolders.h"
#include "support/FingerprintParts.h"
#include "support/ScopedEnv.h"

namespace {

namespace fs = std::filesystem;
namespace Proc = Zentho::Proc;
namespace Fingerprint = Zentho::Proc::Fingerprint;
namespace ProbeCache = Zentho::Proc::ProbeCache;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Zentho::Test::PartValue;
using Zentho::Test::ScopedEnv;

// Checks, on Windows, when a stored probe answer may be used again, at three levels: the store
// itself, the fingerprint an entry is held against, and the client that answers from an entry. The
// store's tests pass hand-made parts, so a mismatch is under their control; the fingerprint's
// tests compute real parts, change one input at a time and compare. Each test works in a temporary
// folder named here, cleared before use and removed at its end. The environment is shared by the
// whole process, so a test that depends on a variable sets or removes it first.
std::string TempFolder(const char* name) {
    char folder[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    const std::string path = std::string(folder) + "zentho-probe-cache-" +
                             std::to_string(GetCurrentProcessId()) + "-" + name;
    fs::remove_all(path);
    return path;
}

// Every entry of the access list allows the current user, or SYSTEM (which Wine adds for a
// file whose mode allows its owner alone), and at least one is the user's.
void ExpectUserOnly(const std::string& path) {
    PACL acl = nullptr;
    // The one allocation of the call below: acl points into it, so it is freed only after the last
    // entry is read, and acl never on its own.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &acl, nullptr, &descriptor),
              ERROR_SUCCESS);
    ASSERT_NE(acl, nullptr) << path << ": no access list is access for everyone";
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // Holds a TOKEN_USER and, behind it, the SID it points to. A SID takes at most 68 bytes, so
    // 256 are enough.
    char buffer[256];
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
    CloseHandle(token);
    // Points into buffer, so it is not freed and stays valid until the function returns.
    const PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    PSID system = nullptr;
    // The well-known SID of the SYSTEM account. The conversion allocates it, hence the LocalFree
    // at the end.
    ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-18", &system));
    // A list without entries is not null and never enters the loop, so it is this flag that makes
    // it fail.
    bool userAllowed = false;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(acl, i, &ace));
        // Entries of another type, such as a deny, are passed over: they neither count as the
        // user's nor fail the check.
        if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        // The SID is stored inside the entry from SidStart on, so the address of that field is the
        // SID.
        const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        userAllowed = userAllowed || EqualSid(sid, user);
        EXPECT_TRUE(EqualSid(sid, user) || EqualSid(sid, system)) << path << ": entry " << i;
    }
    EXPECT_TRUE(userAllowed) << path;
    LocalFree(system);
    LocalFree(descriptor);
}

class CacheFolderWindows : public ::testing::Test {
protected:
    void TearDown() override { fs::remove_all(m_root); }

    ProbeCache::Entry Answered() const {
        ProbeCache::Entry entry;
        entry.status = "Answered";
        entry.answers = Proc::ProbeDocument::Baseline();
        entry.answers.gpuIndex = 1;
        return entry;
    }

    // Declared before m_folder, which is built from it: members are initialised in the order of
    // their declaration.
    const std::string m_root = TempFolder("store");
    // Not created here or by a test before its first Store, so Store has to make the folder,
    // missing parent included.
    const std::string m_folder = m_root + "\\cache";
    const std::string m_name = "nvprobe-test.json";
    const Fingerprint::Parts m_parts = {{"boot", "1"}};
};

// What is stored comes back (ProbeCacheFolderTest.cpp, for both platforms), to this user only.
TEST_F(CacheFolderWindows, StoresForTheUserAlone) {
    ASSERT_EQ(ProbeCache::Store(m_folder, m_name, m_parts, Answered()), "");
    ASSERT_TRUE(ProbeCache::Load(m_folder, m_name, m_parts).entry);
    ExpectUserOnly(m_folder);
    ExpectUserOnly(m_folder + "\\" + m_name);
}

// Whether `path`'s access list, as the system gives it back, lets `trustee` (an SDDL alias)
// write: Wine keeps no access list of its own, it shows the Unix mode, which never lets
// others write to a folder made through it.
bool KeepsAccessFor(const std::string& path, const std::string& trustee) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    char* text = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS ||
        !ConvertSecurityDescriptorToStringSecurityDescriptorA(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
        return false;
    const std::string sddl = text;
    LocalFree(text);
    LocalFree(descriptor);
    for (const char* rights : {";FA;;;", ";0x1201bf;;;", ";0x1f01ff;;;"}) {
        if (sddl.find(rights + trustee + ")") != std::string::npos)
            return true;
    }
    return false;
}

// A folder that exists already is used only when it is this user's alone, as an entry is.
TEST_F(CacheFolderWindows, AnExistingFolderOthersMayChangeIsRefused) {
    const struct {
        const char* who;
        const wchar_t* sddl;
        const char* trustee;  // whom it lets change the folder
        bool accepted;
    } rows[] = {
        {"everyone may write", L"D:P(A;OICI;FA;;;WD)", "WD", false},
        {"the users may add files", L"D:P(A;OICI;0x1201bf;;;BU)", "BU", false},
        {"everyone may read", L"D:P(A;OICI;FR;;;WD)(A;OICI;FA;;;OW)", "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.who);
        fs::remove_all(m_folder);
        fs::create_directories(m_root);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(row.sddl, SDDL_REVISION_1,
                                                                         &descriptor, nullptr));
        SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
        ASSERT_TRUE(CreateDirectoryA(m_folder.c_str(), &attributes));
        LocalFree(descriptor);
        if (!row.accepted && !KeepsAccessFor(m_folder, row.trustee)) {
            std::printf("[ SKIPPED  ] %s: this system keeps no such access list\n", row.who);
            continue;
        }
        const std::string stored = ProbeCache::Store(m_folder, m_name, m_parts, Answered());
        if (row.accepted)
            EXPECT_EQ(stored, "");
        else
            EXPECT_THAT(stored, HasSubstr("may be changed by another user"));
    }
}

// Wine shows a folder's Unix mode as its access list, so the refusals above cannot be made
// through its file system: the decision itself, over access lists as Windows keeps them.
TEST(CacheFolderAccessList, OnlyTheUserTheSystemAndTheAdministratorsMayChangeTheFolder) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
    CloseHandle(token);
    char* sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid));
    const std::string me = sid;
    LocalFree(sid);

    const struct {
        const char* who;
        std::string sddl;
        const char* refusal;  // empty: accepted
    } rows[] = {
        {"the user alone", "D:P(A;OICI;FA;;;" + me + ")", ""},
        {"the user, the system and the administrators",
         "D:P(A;OICI;FA;;;" + me + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", ""},
        {"everyone may read", "D:P(A;OICI;FA;;;" + me + ")(A;OICI;FR;;;WD)", ""},
        {"everyone is denied", "D:P(D;OICI;FA;;;WD)(A;OICI;FA;;;" + me + ")", ""},
        {"everyone's entry only for what is made inside", "D:P(A;OICIIO;FA;;;WD)", ""},
        {"no entry: nobody may", "D:P", ""},
        {"everyone may write", "D:P(A;OICI;FA;;;" + me + ")(A;OICI;FA;;;WD)",
         "may be changed by another user"},
        {"the users may add files", "D:P(A;OICI;0x1201bf;;;BU)", "may be changed by another user"},
        {"everyone may re-permit it", "D:P(A;;WD;;;WD)", "may be changed by another user"},
        {"everyone may delete what it holds", "D:P(A;;DC;;;WD)", "may be changed by another user"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.who);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
            row.sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
        ASSERT_TRUE(present);
        const std::string why = ProbeCache::Files::AccessListRefusal(dacl, "the folder");
        LocalFree(descriptor);
        if (*row.refusal)
            EXPECT_EQ(why, std::string("the folder ") + row.refusal);
        else
            EXPECT_EQ(why, "");
    }
    EXPECT_EQ(ProbeCache::Files::AccessListRefusal(nullptr, "the folder"),
              "the folder has no access list: anyone may change it");
}

TEST_F(CacheFolderWindows, AnythingButAValidEntryIsIgnoredAndReplaced) {
    const std::string path = m_folder + "\\" + m_name;
    const struct {
        const char* entry;
        std::function<void()> make;
        const char* why;
    } rows[] = {
        {"not an entry", [&] { std::ofstream(path, std::ios::trunc) << "{\"format"; },
         "no valid entry"},
        {"another format",
         [&] { std::ofstream(path, std::ios::trunc) << "{\"format\":\"zentho-probe-cache 0\"}"; },
         "another format"},
        {"a folder", [&] { fs::create_directory(path); }, "cannot open"},
    };
    ASSERT_EQ(ProbeCache::Store(m_folder, "other.json", m_parts, Answered()), "");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.entry);
        fs::remove_all(path);
        row.make();
        const ProbeCache::Lookup lookup = ProbeCache::Load(m_folder, m_name, m_parts);
        EXPECT_FALSE(lookup.entry);
        EXPECT_THAT(lookup.why, HasSubstr(row.why));
        fs::remove_all(path);
        ASSERT_EQ(ProbeCache::Store(m_folder, m_name, m_parts, Answered()), "");
        EXPECT_TRUE(ProbeCache::Load(m_folder, m_name, m_parts).entry);
    }
}

TEST(ProbeFingerprintWindows, SeesSystem32VisibleDevicesAndNvprobe) {
    const std::string root = TempFolder("fingerprint");
    fs::create_directories(root);
    const std::string nvprobe = root + "\\nvprobe.exe";
    std::ofstream(nvprobe) << "nvprobe";
    const ScopedEnv unset("CUDA_VISIBLE_DEVICES");
    const Fingerprint::Parts base = Fingerprint::Compute(nvprobe);
    EXPECT_EQ(base, Fingerprint::Compute(nvprobe)) << "the same machine, the same fingerprint";
    EXPECT_EQ(PartValue(base, "CUDA_VISIBLE_DEVICES"), "unset");
    EXPECT_NE(PartValue(base, "boot"), "unknown");

    std::optional<ScopedEnv> visible;
    const struct {
        const char* change;
        std::function<void()> apply, undo;
        std::vector<std::string> changed;
    } rows[] = {
        {"CUDA_VISIBLE_DEVICES set empty",
         [&] { visible.emplace("CUDA_VISIBLE_DEVICES", ""); },
         [&] { visible.reset(); },
         {"CUDA_VISIBLE_DEVICES"}},
        {"CUDA_VISIBLE_DEVICES set",
         [&] { visible.emplace("CUDA_VISIBLE_DEVICES", "1"); },
         [&] { visible.reset(); },
         {"CUDA_VISIBLE_DEVICES"}},
        {"nvprobe rebuilt",
         [&] { std::ofstream(nvprobe, std::ios::app) << "!"; },
         [] {},
         {"nvprobe"}},
    };
    Fingerprint::Parts before = base;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.change);
        row.apply();
        EXPECT_EQ(Fingerprint::Differences(before, Fingerprint::Compute(nvprobe)), row.changed);
        row.undo();
        before = Fingerprint::Compute(nvprobe);
    }

    // A driver DLL installed into System32, then replaced by another build.
    const std::string dll = Zentho::Test::ProgramFolder() + "\\TestNvApiSystem32.dll";
    {
        Zentho::Test::PlacedLibrary placed(dll, Zentho::Test::SystemFolder(), "nvcuda.dll");
        const Fingerprint::Parts installed = Fingerprint::Compute(nvprobe);
        EXPECT_EQ(Fingerprint::Differences(before, installed),
                  std::vector<std::string>{"library nvcuda.dll"});
        EXPECT_THAT(PartValue(installed, "library nvcuda.dll"), HasSubstr("size="));
        { std::ofstream(placed.Path(), std::ios::app | std::ios::binary) << "rebuilt"; }
        EXPECT_EQ(Fingerprint::Differences(installed, Fingerprint::Compute(nvprobe)),
                  std::vector<std::string>{"library nvcuda.dll"});
    }
    fs::remove_all(root);
}

// The client names nvprobe "<its DLL's folder>/nvprobe.exe", nvprobe itself by the path the
// loader gives it: one file, so one entry and one identity, whatever the separators, the
// case or "..".
// A driver DLL nvprobe reported loaded is looked at again by a hit, by its path: its
// identity (volume, file index, size, write and change time) is what a rewrite moves.
TEST(ProbeFingerprintWindows, AFileNvprobeLoadedIsLookedAtAgain) {
    const std::string root = TempFolder("loaded");
    fs::create_directories(root);
    const std::string file = root + "\\nvcuda.dll";
    std::ofstream(file, std::ios::binary) << "cuda 535";
    const auto identity = Fingerprint::IdentityOfFile(file);
    ASSERT_TRUE(identity);
    const Fingerprint::Parts parts =
        Fingerprint::WithLoaded({}, {Fingerprint::Loaded("nvcuda.dll", file, *identity)});
    const auto changed = [&] {
        return Fingerprint::Differences(parts, Fingerprint::Recheck("C:\\no\\nvprobe.exe", parts));
    };
    EXPECT_THAT(changed(), ::testing::Not(::testing::Contains("file " + file)));
    EXPECT_THAT(changed(), ::testing::Not(::testing::Contains("loaded nvcuda.dll")));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "cuda 545";
    EXPECT_THAT(changed(), ::testing::Contains("file " + file));
    fs::remove_all(root);
}

TEST(ProbeCacheNamesWindows, OnePerNvprobeFileHoweverItsPathIsSpelt) {
    const std::string root = TempFolder("names");
    fs::create_directories(root + "\\sub");
    std::ofstream(root + "\\nvprobe.exe") << "nvprobe";
    std::ofstream(root + "\\other.exe") << "other";
    const ScopedEnv unset("CUDA_VISIBLE_DEVICES");
    const std::string name = ProbeCache::EntryName(root + "\\nvprobe.exe");
    const std::string identity = PartValue(Fingerprint::Compute(root + "\\nvprobe.exe"), "nvprobe");
    for (const std::string& spelt :
         {root + "/nvprobe.exe", root + "\\sub\\..\\nvprobe.exe", root + "\\NVPROBE.EXE"}) {
        SCOPED_TRACE(spelt);
        EXPECT_EQ(ProbeCache::EntryName(spelt), name);
        EXPECT_EQ(PartValue(Fingerprint::Compute(spelt), "nvprobe"), identity)
            << "the entry is found, and valid under the other's fingerprint";
    }
    EXPECT_NE(ProbeCache::EntryName(root + "\\other.exe"), name);
    EXPECT_NE(ProbeCache::EntryName(root + "\\missing.exe"), name);
    fs::remove_all(root);
}

// A variable the host set in the process block alone, where the driver and nvprobe read it,
// names the entry as it is in the fingerprint: the entry of that value, not the unset one.
TEST(ProbeCacheNamesWindows, AVariableSetOnlyInTheProcessBlockNamesTheEntry) {
    const std::string root = TempFolder("block");
    fs::create_directories(root);
    const std::string nvprobe = root + "\\nvprobe.exe";
    std::ofstream(nvprobe) << "nvprobe";
    const ScopedEnv unset("CUDA_VISIBLE_DEVICES");
    const std::string unsetName = ProbeCache::EntryName(nvprobe);
    std::string named;
    {
        const ScopedEnv visible("CUDA_VISIBLE_DEVICES", "1");
        named = ProbeCache::EntryName(nvprobe);
    }
    ASSERT_NE(named, unsetName);

    ASSERT_NE(SetEnvironmentVariableA("CUDA_VISIBLE_DEVICES", "1"), 0);
    ASSERT_EQ(std::getenv("CUDA_VISIBLE_DEVICES"), nullptr) << "the runtime's copy is unset";
    EXPECT_EQ(ProbeCache::EntryName(nvprobe), named);
    EXPECT_EQ(PartValue(Fingerprint::Compute(nvprobe), "CUDA_VISIBLE_DEVICES"), "=1");
    fs::remove_all(root);
}

// Through the client: a crash stored by the first call is the answer of the next, with no
// child (the stand-in would now fail instead), until the host asks to retry.
TEST(CachedProbeWindows, AStoredCrashIsReturnedWithoutAChildUntilTheHostRetries) {
    using Zentho::Proc::OutOfProcessProbe;
    using Status = OutOfProcessProbe::Status;
    const std::string root = TempFolder("client");
    Zentho::Proc::OutOfProcessProbeOptions options;
    options.nvprobePath = Zentho::Test::ProgramFolder() + "\\probe_client_standin.exe";
    options.cacheFolder = root + "\\cache";
    options.timeout = std::chrono::milliseconds(60000);

    std::optional<ScopedEnv> standIn;
    standIn.emplace("PROBE_CLIENT_STANDIN", "crash");
    ASSERT_FALSE(Zentho::Proc::ProbeOutOfProcess(options).cached) << "once is not kept";
    const OutOfProcessProbe first = Zentho::Proc::ProbeOutOfProcess(options);
    ASSERT_EQ(first.status, Status::Crashed) << first.message;
    EXPECT_FALSE(first.cached);

    standIn.emplace("PROBE_CLIENT_STANDIN", "fail");
    const OutOfProcessProbe stored = Zentho::Proc::ProbeOutOfProcess(options);
    EXPECT_EQ(stored.status, Status::Crashed) << "no child ran: it would have failed";
    EXPECT_TRUE(stored.cached);
    EXPECT_EQ(stored.message, first.message);
    EXPECT_EQ(stored.exceptionCode, first.exceptionCode);

    options.retryStoredFailure = true;
    const OutOfProcessProbe retried = Zentho::Proc::ProbeOutOfProcess(options);
    EXPECT_EQ(retried.status, Status::Failed) << retried.message;
    EXPECT_FALSE(retried.cached);
    fs::remove_all(root);
}

}  // namespace
