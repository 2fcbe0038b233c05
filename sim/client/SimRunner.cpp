// Child processes under gpusim, and the journal they leave.

#include "client/SimRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "core/Variables.h"

extern char** environ;

namespace GpuSim::Client {
namespace {

std::string TempPath(const std::string& stem) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/" + stem + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = ::mkstemp(buffer.data());
    if (fd < 0)
        throw std::runtime_error("cannot create a temporary file: " + pattern);
    ::close(fd);
    return buffer.data();
}

// Temporary profiles live until the test process ends.
struct TempFiles {
    std::mutex mutex;
    std::vector<std::string> paths;
    ~TempFiles() {
        for (const auto& path : paths) ::unlink(path.c_str());
    }
};
TempFiles& Temps() {
    static TempFiles files;
    return files;
}

// Reads a journal word or quoted text starting at pos.
std::string ReadValue(const std::string& line, size_t& pos) {
    std::string value;
    if (pos < line.size() && line[pos] == '"') {
        ++pos;
        while (pos < line.size() && line[pos] != '"') {
            if (line[pos] == '\\' && pos + 1 < line.size()) {
                ++pos;
                value += line[pos] == 'n' ? '\n' : line[pos];
            } else {
                value += line[pos];
            }
            ++pos;
        }
        ++pos;  // closing quote
        return value;
    }
    while (pos < line.size() && line[pos] != ' ') value += line[pos++];
    return value;
}

}  // namespace

std::vector<JournalEntry> SimResult::Calls(const std::string& call) const {
    std::vector<JournalEntry> out;
    for (const auto& entry : journal) {
        if (entry.call == call)
            out.push_back(entry);
    }
    return out;
}

std::vector<std::string> SimResult::Loads() const {
    std::vector<std::string> out;
    for (const auto& entry : Calls("load")) {
        auto it = entry.args.find("library");
        if (it != entry.args.end())
            out.push_back(it->second);
    }
    return out;
}

void ParseJournal(const std::string& text, SimResult& into) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        JournalEntry entry;
        entry.raw = line;
        size_t pos = 0;
        entry.thread = ReadValue(line, pos);
        ++pos;
        entry.call = ReadValue(line, pos);
        while (pos < line.size()) {
            while (pos < line.size() && line[pos] == ' ') ++pos;
            if (line.compare(pos, 3, "-> ") == 0) {
                pos += 3;
                entry.result = ReadValue(line, pos);
                break;
            }
            const size_t eq = line.find('=', pos);
            if (eq == std::string::npos)
                break;
            const std::string key = line.substr(pos, eq - pos);
            pos = eq + 1;
            entry.args[key] = ReadValue(line, pos);
        }
        if (entry.call == "atexit") {
            // Several processes may share a journal (a client's helper processes): add up.
            for (const char* key : {"contexts", "sessions", "decoders"}) {
                auto it = entry.args.find(key);
                if (it != entry.args.end())
                    into.aliveAtExit[key] += std::atol(it->second.c_str());
            }
            continue;
        }
        into.journal.push_back(std::move(entry));
    }
}

SimResult RunCommand(const std::vector<std::string>& command,
                     const std::map<std::string, std::string>& extraEnv) {
    SimResult result;
    int outPipe[2], errPipe[2];
    if (command.empty() || ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        result.err = "cannot start the command";
        return result;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        if (!extraEnv.count(key))
            env.push_back(entry);
    }
    for (const auto& [key, value] : extraEnv) env.push_back(key + "=" + value);

    // Everything the child needs is made before fork: a test may run threads, and after fork
    // only async-signal-safe calls are sound.
    std::vector<char*> argv, envp;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string failure = "cannot run " + command[0] + "\n";

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        ::execvpe(argv[0], argv.data(), envp.data());
        (void)!::write(2, failure.data(), failure.size());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status)     ? WEXITSTATUS(status)
                      : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                            : -1;
    return result;
}

SimResult RunUnderSim(const std::string& profile, const std::vector<std::string>& command,
                      const std::map<std::string, std::string>& extraEnv) {
    const std::string journal = TempPath("gpusim-journal");
    std::map<std::string, std::string> env = extraEnv;
    env[Variables::kJournal] = journal;
    std::vector<std::string> full = {ToolPath("gpusim"), "run", profile, "--"};
    full.insert(full.end(), command.begin(), command.end());
    SimResult result = RunCommand(full, env);
    std::ifstream in(journal);
    std::stringstream text;
    text << in.rdbuf();
    ParseJournal(text.str(), result);
    ::unlink(journal.c_str());
    return result;
}

nlohmann::json BundledProfile(const std::string& name) {
    // As the fakes see it: a profile that names a base has the base merged in.
    const SimResult show = RunCommand({ToolPath("gpusim"), "show", name});
    if (show.exitCode != 0)
        throw std::runtime_error("no bundled profile " + name + ": " + show.err);
    return nlohmann::json::parse(show.out);
}

std::string WriteTempProfile(const nlohmann::json& profile) {
    const std::string base = TempPath("gpusim-profile");
    const std::string path = base + ".json";
    ::rename(base.c_str(), path.c_str());
    std::ofstream(path) << profile.dump(2) << "\n";
    std::lock_guard<std::mutex> lock(Temps().mutex);
    Temps().paths.push_back(path);
    return path;
}

std::string ToolPath(const std::string& name) {
    return std::string(GPUSIM_CLIENT_BIN_DIR) + "/" + name;
}

std::string SimLibraryDir() {
    return std::string(GPUSIM_CLIENT_LIB_DIR) + "/gpusim";
}

}  // namespace GpuSim::Client
