// Writing the lines of the failures file (a member of CSolrTransmitterPrivate; the file's other
// members are in SolrFailuresFile.cpp).
//
// One name is one line. A name with a line break (legal in a POSIX name) is written with its
// breaks as "\n" and "\r" and its backslashes doubled, so that it stays on its line; every other
// name is written exactly as it is. A line that holds "\n", "\r" or "\\" is therefore either such
// an escaped name or a name that holds those characters itself, and the file alone does not tell
// which: the error-level line written with each escaped name does.
//
// The file only ever ends at the end of a whole line: a write that fails part of the way through
// a line (a full disk) is cut back, so that no reader takes a part of a name for a name.
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/LogWriter.h"
#include "transmitter/SolrTransmitterPrivate.h"

namespace {

bool HasLineBreak(const std::string &strName) {
    return strName.find_first_of("\r\n") != std::string::npos;
}

// The one-line form of a name with a line break. The backslash is escaped as well, so that an
// escaped name's own "\n" (backslash, n) is not mistaken for one of its line breaks.
std::string EscapeLineBreaks(const std::string &strName) {
    std::string strEscaped;
    strEscaped.reserve(strName.size() + 8);
    for (const char ch : strName) {
        switch (ch) {
        case '\n':
            strEscaped += "\\n";
            break;
        case '\r':
            strEscaped += "\\r";
            break;
        case '\\':
            strEscaped += "\\\\";
            break;
        default:
            strEscaped += ch;
            break;
        }
    }
    return strEscaped;
}

} // namespace

void CSolrTransmitterPrivate::WriteLinesLocked(FILE *pFile,
                                               const std::vector<std::string> &vecItems) {
    // The stream's buffer holds nothing between two calls (each flushes its lines or drops what
    // it could not write), so the file's size is where these lines begin. Only a regular file
    // has a size to go by.
    const int nFd = fileno(pFile);
    struct stat status;
    const bool bRegular = fstat(nFd, &status) == 0 && S_ISREG(status.st_mode);
    const off_t llStart = bRegular ? status.st_size : 0;
    // Where each line ends, counted from llStart. An earlier line left unended gets its line
    // break first, so that these names stand on lines of their own.
    std::vector<off_t> vecEnds;
    vecEnds.reserve(vecItems.size());
    off_t llWritten = 0;
    const char *szFailed = nullptr;
    int nError = 0;
    m_bFailuresUnsynced = true;
    if (m_bUnendedLine) {
        if (fputc('\n', pFile) == EOF) {
            nError = errno;
            szFailed = "could not be written";
        }
        llWritten = 1;
    }
    for (size_t i = 0; i < vecItems.size() && szFailed == nullptr; ++i) {
        const std::string &strItem = vecItems[i];
        const bool bEscaped = HasLineBreak(strItem);
        const std::string strLine = bEscaped ? EscapeLineBreaks(strItem) : std::string();
        const std::string &strWritten = bEscaped ? strLine : strItem;
        if (bEscaped) {
            IDX_LOG_ERROR("A failed item's name holds a line break, it is listed in the solr "
                          "failures file with its line breaks and backslashes escaped, item=[%s]",
                          strWritten.c_str());
        }
        if (fprintf(pFile, "%s\n", strWritten.c_str()) < 0) {
            nError = errno;
            szFailed = "could not be written";
            IDX_LOG_ERROR("Error writing to solr failures file [%s], item=%s error=%d (%s)",
                          m_strFailuresPath.c_str(), strWritten.c_str(), nError, strerror(nError));
            break;
        }
        llWritten += static_cast<off_t>(strWritten.size() + 1);
        vecEnds.push_back(llWritten);
    }
    // The lines leave the process now: a host killed after this call keeps them. A full disk
    // usually shows here, since the lines above mostly filled the stream's buffer.
    if (szFailed == nullptr && fflush(pFile) != 0) {
        nError = errno;
        szFailed = "could not be flushed";
    }
    if (szFailed == nullptr) {
        m_bUnendedLine = false;
        return;
    }

    // What the stream still holds is dropped: written later, it would land after the cut below.
    __fpurge(pFile);
    clearerr(pFile);
    // Whatever part of the lines reached the file, it ends at its last whole line again: what
    // reached it of the line the write failed in is cut off, so that no reader ever takes a
    // part of a name for a name. Where the file's size cannot be known, nothing is cut and
    // none of the names counts as listed.
    size_t nWhole = 0;
    bool bLineCut = false;
    bool bUnended = m_bUnendedLine;
    if (bRegular && fstat(nFd, &status) == 0) {
        const off_t llReached = status.st_size - llStart;
        off_t llKeep = 0;
        if (m_bUnendedLine && llReached >= 1) {
            llKeep = 1;
            bUnended = false;
        }
        for (const off_t llEnd : vecEnds) {
            if (llEnd > llReached) {
                break;
            }
            llKeep = llEnd;
            ++nWhole;
        }
        if (llReached > llKeep && m_fnTruncate(nFd, llStart + llKeep) != 0) {
            const int nCutError = errno;
            IDX_LOG_ERROR("Failed to cut solr failures file [%s] back to its last whole line, at "
                          "%lld bytes, error=%d (%s): its last line may be cut",
                          m_strFailuresPath.c_str(), static_cast<long long>(llStart + llKeep),
                          nCutError, strerror(nCutError));
            bLineCut = true;
            bUnended = true;
        }
    }
    m_bUnendedLine = bUnended;
    // The next line goes to the end of the file (the position of a stream not in append mode).
    fseek(pFile, 0, SEEK_END);
    NoteListIncompleteLocked(szFailed, nError, vecItems.size() - nWhole, bLineCut);
}
