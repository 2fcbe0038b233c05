// The stand-in on Windows: probe_client_standin.exe beside the test, answering with the
// document's file.

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include "DocumentStandIn.h"
#include "WindowsDriverFolders.h"
#include "support/ScopedEnv.h"

namespace Zentho::Test {

// Writes the document to a temporary file and passes its path to a ready-made executable through
// PROBE_CLIENT_DOCUMENT. The two variables are optional members because they can be set only once
// the path is known.
struct DocumentStandIn::Files {
    std::string document, program;
    std::optional<ScopedEnv> documentVariable, behaviour;
};

DocumentStandIn::DocumentStandIn(const std::string& document) : m_files(std::make_unique<Files>()) {
    char folder[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    static int count = 0;
    // The process id keeps test processes apart and the counter keeps objects within one process
    // apart: process 1234 names its first file zentho-standin-1234-1.json. GetTempPathA's folder
    // already ends in a backslash, so none is added.
    m_files->document = std::string(folder) + "zentho-standin-" +
                        std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count) +
                        ".json";
    std::ofstream(m_files->document, std::ios::binary) << document;
    m_files->documentVariable.emplace("PROBE_CLIENT_DOCUMENT", m_files->document);
    m_files->behaviour.emplace("PROBE_CLIENT_STANDIN", "answer");
    m_files->program = ProgramFolder() + "\\probe_client_standin.exe";
}

DocumentStandIn::~DocumentStandIn() {
    std::remove(m_files->document.c_str());
}

const std::string& DocumentStandIn::Path() const {
    return m_files->program;
}

}  // namespace Zentho::Test
