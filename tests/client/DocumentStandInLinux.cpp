// The stand-in on Linux: a script that prints the document's file.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "DocumentStandIn.h"

namespace Zentho::Test {

// Puts the document and a shell script that prints it into one folder under TMPDIR or /tmp. Path
// hands out the script, and the destructor deletes the folder with both.
struct DocumentStandIn::Files {
    std::string folder, program;
};

DocumentStandIn::DocumentStandIn(const std::string& document) : m_files(std::make_unique<Files>()) {
    const char* temporary = std::getenv("TMPDIR");
    // mkdtemp writes the folder's real name over the six X's in place, so the pattern is a mutable
    // string and is read after the call.
    std::string pattern = std::string(temporary ? temporary : "/tmp") + "/probe-standin.XXXXXX";
    m_files->folder = ::mkdtemp(pattern.data()) ? pattern : std::string("/tmp");
    const std::string text = m_files->folder + "/document.json";
    std::ofstream(text, std::ios::binary) << document;
    m_files->program = m_files->folder + "/nvprobe";
    // The unnamed stream closes as the statement ends, so the script is complete and no longer
    // open for writing when it is run.
    std::ofstream(m_files->program) << "#!/bin/sh\ncat '" << text << "'\n";
    ::chmod(m_files->program.c_str(), 0755);
}

DocumentStandIn::~DocumentStandIn() {
    std::error_code ignored;
    std::filesystem::remove_all(m_files->folder, ignored);
}

const std::string& DocumentStandIn::Path() const {
    return m_files->program;
}

}  // namespace Zentho::Test
