/*
 * Makes a uniquely named folder with mkdtemp under TMPDIR, or under /tmp when TMPDIR is unset or
 * empty. Files are written into it and the whole folder is removed recursively on destruction; two
 * free functions read a file back whole or line by line.
 */
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace idxtest {

TempDir::TempDir() {
    const char *szBase = getenv("TMPDIR");
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a writable
    // std::string passed through data().
    std::string strTemplate = std::string(szBase && *szBase ? szBase : "/tmp") + "/idxtest-XXXXXX";
    if (!mkdtemp(strTemplate.data())) {
        throw std::runtime_error("mkdtemp failed for " + strTemplate);
    }
    m_strPath = strTemplate;
}

TempDir::~TempDir() {
    // The error_code overload keeps remove_all from throwing out of the destructor; a failed
    // removal goes unreported.
    std::error_code ec;
    std::filesystem::remove_all(m_strPath, ec);
}

std::string TempDir::WriteFile(const std::string &strRelative,
                               const std::string &strContent) const {
    std::filesystem::path path = std::filesystem::path(m_strPath) / strRelative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << strContent;
    return path.string();
}

std::string ReadWholeFile(const std::string &strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::ostringstream text;
    // Streaming rdbuf copies every byte, and binary mode keeps line ends exactly as stored.
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> ReadLines(const std::string &strPath) {
    std::vector<std::string> vecLines;
    std::ifstream in(strPath, std::ios::binary);
    // getline drops each '\n', but binary mode keeps a '\r' that stands before it; a last line
    // with no newline is still returned.
    for (std::string strLine; std::getline(in, strLine);) {
        vecLines.push_back(strLine);
    }
    return vecLines;
}

} // namespace idxtest
