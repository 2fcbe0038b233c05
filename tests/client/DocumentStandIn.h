#pragma once
// A stand-in nvprobe that prints a given document and exits with status 0, for the client's
// tests that are one source for both platforms: on Linux a shell script
// (DocumentStandInLinux.cpp), on Windows probe_client_standin.exe told through its
// environment (DocumentStandInWindows.cpp).

#include <memory>
#include <string>

namespace Zentho::Test {

class DocumentStandIn {
public:
    explicit DocumentStandIn(const std::string& document);
    ~DocumentStandIn();
    DocumentStandIn(const DocumentStandIn&) = delete;
    DocumentStandIn& operator=(const DocumentStandIn&) = delete;

    // The program to probe with.
    const std::string& Path() const;

    struct Files;

private:
    std::unique_ptr<Files> m_files;
};

}  // namespace Zentho::Test
