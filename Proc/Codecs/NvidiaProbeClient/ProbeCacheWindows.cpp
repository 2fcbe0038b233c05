// The cache's files on Windows: folders and entries whose access list grants the current
// user alone (inherited by what the folder holds), owned by the user (or by the group an
// elevated process's files get), opened without following reparse points.

#include <windows.h>

#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "Proc/Codecs/NvidiaProbeClient/HandleWindows.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeCache.h"
#include "Proc/Codecs/NvidiaProbeClient/WideTextWindows.h"

namespace Zentho::Proc::ProbeCache::Files {
namespace {

using WindowsText::Widen;

std::string ErrorText(DWORD error) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length ? std::string(text, length) : "error " + std::to_string(error);
    if (text)
        LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return message;
}

// The process token's user, and its default owner (Administrators for an elevated process).
struct Identity {
    std::vector<unsigned char> user, owner;
};

Identity CurrentIdentity() {
    Identity identity;
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        return identity;
    Handle token(raw);
    for (auto [kind, into] :
         {std::make_pair(TokenUser, &identity.user), std::make_pair(TokenOwner, &identity.owner)}) {
        DWORD size = 0;
        GetTokenInformation(token.Get(), kind, nullptr, 0, &size);
        into->resize(size);
        if (size == 0 || !GetTokenInformation(token.Get(), kind, into->data(), size, &size))
            into->clear();
    }
    return identity;
}

PSID UserSid(const Identity& identity) {
    return identity.user.empty()
               ? nullptr
               : reinterpret_cast<const TOKEN_USER*>(identity.user.data())->User.Sid;
}

PSID OwnerSid(const Identity& identity) {
    return identity.owner.empty()
               ? nullptr
               : reinterpret_cast<const TOKEN_OWNER*>(identity.owner.data())->Owner;
}

// Security attributes whose protected access list grants the user alone, inherited by files
// and folders made inside.
class UserOnly {
public:
    UserOnly() {
        const Identity identity = CurrentIdentity();
        wchar_t* sid = nullptr;
        if (!UserSid(identity) || !ConvertSidToStringSidW(UserSid(identity), &sid))
            return;
        const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
        LocalFree(sid);
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                 &m_descriptor, nullptr)) {
            m_attributes.nLength = sizeof m_attributes;
            m_attributes.lpSecurityDescriptor = m_descriptor;
            m_attributes.bInheritHandle = FALSE;
        }
    }
    ~UserOnly() {
        if (m_descriptor)
            LocalFree(m_descriptor);
    }
    UserOnly(const UserOnly&) = delete;
    UserOnly& operator=(const UserOnly&) = delete;

    SECURITY_ATTRIBUTES* Attributes() { return m_descriptor ? &m_attributes : nullptr; }

private:
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;
    SECURITY_ATTRIBUTES m_attributes = {};
};

bool IsFolder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool OwnedByThisUser(HANDLE file) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    const Identity identity = CurrentIdentity();
    const bool own = owner && ((UserSid(identity) && EqualSid(owner, UserSid(identity))) ||
                               (OwnerSid(identity) && EqualSid(owner, OwnerSid(identity))));
    LocalFree(descriptor);
    return own;
}

// Who may change what an existing folder holds besides this user: the system and the
// administrators, who may anyway.
bool MayWriteBesidesUser(PSID sid, const Identity& identity) {
    if ((UserSid(identity) && EqualSid(sid, UserSid(identity))) ||
        (OwnerSid(identity) && EqualSid(sid, OwnerSid(identity))))
        return true;
    for (const WELL_KNOWN_SID_TYPE trusted : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
        if (IsWellKnownSid(sid, trusted))
            return true;
    }
    return false;
}

// The rights that let someone put a file in a folder, take one out, or change who may.
constexpr ACCESS_MASK kChangingRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                        DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                        GENERIC_ALL;

// Why an existing folder is not this user's own (empty when it is): another owner, a
// reparse point, or an access list that lets another user change what it holds.
std::string NotPrivate(const std::wstring& folder, const std::string& shown) {
    HANDLE raw = CreateFileW(
        folder.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (raw == INVALID_HANDLE_VALUE)
        return "cannot open " + shown + ": " + ErrorText(GetLastError());
    Handle handle(raw);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle.Get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return shown + " is not a folder";
    if (!OwnedByThisUser(handle.Get()))
        return shown + " is owned by another user";
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle.Get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return "cannot read the access list of " + shown;
    std::string why = AccessListRefusal(dacl, shown);
    LocalFree(descriptor);
    return why;
}

// A name no other process can guess before it is made: 128 random bits.
std::string RandomSuffix() {
    unsigned char bytes[16];
    if (!BCRYPT_SUCCESS(
            BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0xf];
    }
    return text;
}

}  // namespace

std::string AccessListRefusal(const void* accessList, const std::string& shown) {
    PACL dacl = static_cast<PACL>(const_cast<void*>(accessList));
    if (!dacl)
        return shown + " has no access list: anyone may change it";
    const Identity identity = CurrentIdentity();
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&header)) ||
            header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
        PSID sid = const_cast<DWORD*>(&ace->SidStart);
        if ((ace->Mask & kChangingRights) && !MayWriteBesidesUser(sid, identity))
            return shown + " may be changed by another user";
    }
    return std::string();
}

std::string MakePrivateFolder(const std::string& folder) {
    if (folder.empty())
        return "no cache folder given";
    UserOnly userOnly;
    const std::wstring path = Widen(folder);
    for (size_t end = path.find_first_of(L"/\\", 1);; end = path.find_first_of(L"/\\", end + 1)) {
        const std::wstring partial = path.substr(0, end);
        // A drive ("C:") or a share's name is no folder to make; it exists or the next fails.
        if (!CreateDirectoryW(partial.c_str(), userOnly.Attributes()) &&
            GetLastError() != ERROR_ALREADY_EXISTS && end == std::wstring::npos)
            return "cannot create " + folder + ": " + ErrorText(GetLastError());
        if (end == std::wstring::npos)
            break;
    }
    if (!IsFolder(path))
        return folder + " is not a folder";
    return NotPrivate(path, folder);
}

std::optional<std::string> ReadOwnFile(const std::string& path, size_t limit, std::string& why) {
    HANDLE raw = CreateFileW(Widen(path).c_str(), GENERIC_READ | READ_CONTROL,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        why = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                  ? "no entry"
                  : "cannot open " + path + ": " + ErrorText(error);
        return std::nullopt;
    }
    Handle file(raw);
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(file.Get()) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(file.Get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        why = path + " is not a regular file";
        return std::nullopt;
    }
    if (!OwnedByThisUser(file.Get())) {
        why = path + " is owned by another user";
        return std::nullopt;
    }
    const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > limit) {
        why = path + " is too large for an entry";
        return std::nullopt;
    }
    std::string content;
    char buffer[16384];
    DWORD n = 0;
    while (ReadFile(file.Get(), buffer, sizeof buffer, &n, nullptr) && n > 0 &&
           content.size() <= limit)
        content.append(buffer, n);
    return content;
}

std::string WriteAtomically(const std::string& path, const std::string& content) {
    UserOnly userOnly;
    const std::string suffix = RandomSuffix();
    if (suffix.empty())
        return "cannot make a name for a file beside " + path;
    const std::string temporary = path + "." + suffix + ".tmp";
    const std::wstring wideTemporary = Widen(temporary);
    HANDLE raw =
        CreateFileW(wideTemporary.c_str(), GENERIC_WRITE, 0, userOnly.Attributes(), CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (raw == INVALID_HANDLE_VALUE)
        return "cannot create " + temporary + ": " + ErrorText(GetLastError());
    {
        Handle file(raw);
        size_t done = 0;
        while (done < content.size()) {
            DWORD n = 0;
            const DWORD chunk =
                static_cast<DWORD>(std::min<size_t>(content.size() - done, 1 << 20));
            if (!WriteFile(file.Get(), content.data() + done, chunk, &n, nullptr) || n == 0) {
                const DWORD error = GetLastError();
                file.Close();
                DeleteFileW(wideTemporary.c_str());
                return "cannot write " + temporary + ": " + ErrorText(error);
            }
            done += n;
        }
    }
    if (!MoveFileExW(wideTemporary.c_str(), Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD error = GetLastError();
        DeleteFileW(wideTemporary.c_str());
        return "cannot rename " + temporary + " to " + path + ": " + ErrorText(error);
    }
    return std::string();
}

}  // namespace Zentho::Proc::ProbeCache::Files
